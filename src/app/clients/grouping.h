// The grouping behind the client directory, shared by its full build (directory.cpp) and by the
// shared groups that follow new client rows (shared_groups.cpp). Not for other subsystems.
#pragma once
#include "app/clients/directory.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv::clients::grouping {

enum Field { Name, Phone, Cpf, Email, Address, Notes, TextCount };

// Client rows in ascending id. Their texts are moved into the entries afterwards, so each value is
// copied out of SQLite once.
struct ClientRows {
  struct Row {
    int64_t id = 0;
    std::string text[TextCount];
  };
  std::vector<Row> rows;

  std::string_view field(const Row& row, int f) const { return row.text[f]; }
  // The position of the row with this id (which must be there).
  uint32_t position_of(int64_t id) const;
};

// The rows a query answers, with the columns of CLIENT_ROWS_SQL; `argument`, when given, is bound
// to its one parameter.
ClientRows read_client_rows(SQLite::Database& db, const char* sql,
                            const std::optional<std::string>& argument = std::nullopt);

// The first row id seen per digit key (a document's or a phone's digits). Keys of up to 17 digits
// are packed into one integer (value and length, so that leading zeros still count) in an
// open-addressing table, which copies as one block; longer ones are kept as text.
class KeyRegistry {
 public:
  KeyRegistry(size_t min_digits, size_t expected);

  // The row id registered under the key of `text`; when the key is new, registers `row_id` under it
  // and answers nothing. Texts with fewer digits than the minimum have no key.
  std::optional<int64_t> first_or_add(std::string_view text, int64_t row_id);

 private:
  struct Slot {
    uint64_t key;
    int64_t row_id;
  };
  void grow();

  size_t min_digits_;
  size_t used_ = 0;
  std::vector<Slot> slots_;
  std::unordered_map<std::string, int64_t> long_keys_;
};

// Entries in directory order, without activity, and the registries of the rows' keys.
struct Grouped {
  std::vector<ClientEntry> entries;
  KeyRegistry documents;
  KeyRegistry phones;
};

// Groups the rows (every row of each group must be there); their texts are moved out.
Grouped group_rows(ClientRows& data);

ClientDirectory share_entries(std::vector<ClientEntry>&& entries);

// The key an entry is sorted by in the directory (then by its id).
std::string sort_key(const ClientEntry& entry);

}  // namespace zv::clients::grouping
