// The quick-find: what one typed text finds among orders, sales, clients and products, a few hits
// of each kind. Names are compared without case or accents (fold_for_search); a typed % or _ is
// the character itself. Each kind stops at its first few hits: orders and sales are read by their
// number through its index, and the texts are matched in small derived lists kept until the
// database changes. Reads only.
#pragma once
#include "app/clients/directory.h"
#include "app/store/table_changes.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::search {

using json = nlohmann::json;

inline constexpr size_t HITS_PER_KIND = 6;
// Digits that match inside phones and documents, and inside IMEIs.
inline constexpr size_t MIN_PHONE_QUERY_DIGITS = clients::MIN_QUERY_DIGITS;
inline constexpr size_t MIN_IMEI_QUERY_DIGITS = 5;

// The areas the person may open; the others are not searched at all.
struct QuickFindAreas {
  bool orders = false;
  bool sales = false;
  bool clients = false;
  bool products = false;
};

// Texts of one list laid end to end, so that a search is one pass of memmem over them instead of
// a call per row.
class TextColumn {
 public:
  void add(std::string_view text);
  // Adds the rows of another column after these.
  void append(const TextColumn& other);
  size_t bytes() const { return buffer_.size(); }
  void reserve(size_t rows, size_t bytes) {
    starts_.reserve(rows);
    buffer_.reserve(bytes);
  }
  std::string_view row(size_t i) const;
  // Positions of the first `limit` rows holding `needle`, ascending; none for an empty needle.
  std::vector<uint32_t> first_rows_with(std::string_view needle, size_t limit) const;

 private:
  std::string buffer_;            // each row's text followed by a NUL
  std::vector<uint32_t> starts_;  // where each row's text begins
};

// The texts the quick-find matches, folded once, in three lists, each with a text column and a digits
// column row for row: the client directory's entries (name, phone, document, e-mail; in directory
// order), the devices (brand, model, IMEI; newest first) and the active products (name, SKU, brand,
// model, IMEI; in the stock list's order).
struct ClientFindList {
  std::shared_ptr<const clients::ClientDirectory> directory;  // what the entries point into
  std::vector<const clients::ClientEntry*> entries;
  TextColumn texts, digits;  // folded "name phone document e-mail"; phone and document digits
};
struct DeviceFindList {
  std::vector<int64_t> ids;
  TextColumn texts, digits;  // folded "brand model"; IMEI digits
  // As read, so that devices registered later can be put in front: the devices' change counters and
  // the highest id.
  store::TableChanges read_at;
  int64_t last_id = 0;
};
struct ProductFindList {
  struct Product {
    int64_t id = 0;
    std::string name, category, sku, imei;
  };
  std::vector<Product> products;
  TextColumn texts, digits;  // folded "name sku brand model imei"; IMEI digits
};
struct QuickFindLists {
  std::shared_ptr<const ClientFindList> clients;
  std::shared_ptr<const DeviceFindList> devices;
  std::shared_ptr<const ProductFindList> products;
};

// Builds the lists on the caller's connection, the clients' from a directory built on it.
QuickFindLists build_quick_find_lists(SQLite::Database& db, std::shared_ptr<const clients::ClientDirectory> directory);
// The lists shared between requests, each until its table changes: registering an order or selling
// changes none of them; new clients and devices are put into the lists as they were (only their
// texts are folded), changed or deleted ones make a list read afresh.
QuickFindLists shared_quick_find_lists();

// Hits as [{"kind": "order"|"sale"|"client"|"product", "id", "label", "detail"}] in that order, at
// most HITS_PER_KIND of each kind. Texts shorter than two characters find nothing.
json quick_find(SQLite::Database& db, const QuickFindLists& lists, const std::string& text,
                const QuickFindAreas& areas);

}  // namespace zv::search
