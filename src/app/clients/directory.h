// The client directory: client rows grouped on the fly into one entry per customer (rows sharing a
// document or a phone, directly or through a chain), the lookups over it, and the queries behind the
// client and device pages. Every function works on the caller's open connection and never commits.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::clients {

using json = nlohmann::json;

inline constexpr const char* UNNAMED_CLIENT = "Cliente sem nome";
inline constexpr size_t MIN_DOCUMENT_DIGITS = 11;  // a CPF has 11 digits, a CNPJ 14
inline constexpr size_t MIN_PHONE_DIGITS = 8;
inline constexpr size_t MIN_QUERY_DIGITS = 3;      // fewer digits match through the text only
inline constexpr size_t SEARCH_LIMIT = 8;

// The ASCII digits of a text, in order.
std::string normalize_client_digits(std::string_view text);
// Trimmed, fully Unicode lower-cased ("Á" -> "á"), inner whitespace runs reduced to one blank.
std::string normalize_client_name(std::string_view text);

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view text);
// Removes Unicode whitespace at both ends.
std::string unicode_trim(std::string_view text);
// Number of code points of UTF-8 text.

// One customer: the rows of one group, with each field taken from the oldest row that has it, and
// the activity of all its rows (in a directory built with it; zero and empty in the groups alone).
struct ClientEntry {
  int64_t id = 0;             // lowest row id; pages address the entry by it
  std::vector<int64_t> ids;   // every row id, ascending
  std::string name;
  std::string phone;
  std::string cpf;
  std::string email;
  std::string address;
  std::string notes;
  int64_t order_count = 0;
  int64_t device_count = 0;
  std::optional<std::string> last_order_at;

  bool contains(int64_t row_id) const;
};

// Every entry in directory order. Entries are shared, never changed: a directory brought up to date
// after new client rows shares every entry those rows left alone with the one it came from.
class ClientDirectory {
 public:
  using Entries = std::vector<std::shared_ptr<const ClientEntry>>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = ClientEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const ClientEntry*;
    using reference = const ClientEntry&;
    explicit const_iterator(Entries::const_iterator at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    Entries::const_iterator at_;
  };

  ClientDirectory() = default;
  explicit ClientDirectory(Entries entries) : entries_(std::move(entries)) {}

  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const ClientEntry& operator[](size_t i) const { return *entries_[i]; }
  const ClientEntry& front() const { return *entries_.front(); }
  const Entries& entries() const { return entries_; }

 private:
  Entries entries_;
};

// The queries the directory is built from: the client rows (ascending id), and the orders (count,
// latest creation) and devices (count) per client row.
extern const char* const CLIENT_ROWS_SQL;
extern const char* const CLIENT_ORDER_ACTIVITY_SQL;
extern const char* const CLIENT_DEVICE_ACTIVITY_SQL;

// Every entry, sorted by name key in code-point order; equal keys keep ascending id.
ClientDirectory build_client_directory(SQLite::Database& db);
// The same entries without their activity: read from the clients alone.
ClientDirectory build_client_groups(SQLite::Database& db);
// Both built on a connection of their own and shared between requests: the directory until the
// clients, orders or devices change, the groups until the clients change (so that the searches which
// need no activity outlive the registering of orders). Writers that must see their own uncommitted
// rows build them on their connection instead.
std::shared_ptr<const ClientDirectory> shared_client_directory();
std::shared_ptr<const ClientDirectory> shared_client_groups();
// How many orders the client rows have.
int64_t count_client_orders(SQLite::Database& db, const std::vector<int64_t>& ids);
// The entry holding the row id, if any (without activity).
std::optional<ClientEntry> get_client_group(SQLite::Database& db, int64_t client_id);
// The first entry matching a new registration: by document alone, or by phone with the same name
// (or with no name given).
std::optional<int64_t> find_existing_client_id(SQLite::Database& db, std::string_view cpf, std::string_view phone,
                                               std::optional<std::string_view> name);
// The first other entry (sharing no row with `own_ids`) that already has the document or the phone.
std::optional<ClientEntry> find_client_edit_conflict(SQLite::Database& db, const std::vector<int64_t>& own_ids,
                                                     std::string_view cpf, std::string_view phone);

// The entry lookups over a directory already built, for a handler that needs more than one of them;
// the answers point into `directory`.
const ClientEntry* find_client_group(const ClientDirectory& directory, int64_t client_id);
const ClientEntry* find_client_edit_conflict(const ClientDirectory& directory, const std::vector<int64_t>& own_ids,
                                             std::string_view cpf, std::string_view phone);

// Matching of the search endpoint: up to `limit` entries in directory order. `q` is used trimmed
// and lower-cased; fewer than two characters match nothing.
std::vector<const ClientEntry*> search_client_directory(const ClientDirectory& directory, std::string_view q,
                                                        size_t limit = SEARCH_LIMIT);
// The filter of the client list: `q` in the joined text, or its digits (3 or more) in the phone
// digits followed directly by the document digits.
bool matches_list_filter(const ClientEntry& entry, std::string_view q);

json entry_to_json(const ClientEntry& entry);

// "Olá, <name>! Aqui é da <company>." and its WhatsApp link (empty text when the phone has no digits).
std::string client_greeting(std::string_view name, std::string_view company_name);
std::string client_whatsapp_url(const ClientEntry& entry, std::string_view company_name);

// The same links for every row of a list, for one company: the greeting's parts around the client's
// name are encoded once, so that each row encodes only its name.
class ClientWhatsAppLinks {
 public:
  explicit ClientWhatsAppLinks(std::string_view company_name);
  // Writes client_whatsapp_url(entry, company_name) into `url`, reusing its buffer.
  void write(const ClientEntry& entry, std::string& url) const;

 private:
  std::string encoded_head_;  // the greeting before the name
  std::string encoded_tail_;  // after it
};

// The six editable values of a client, trimmed.
struct ClientFields {
  std::string name;
  std::string phone;
  std::string cpf;
  std::string email;
  std::string address;
  std::string notes;
};

// Inserts a client row; answers its id.
int64_t insert_client(SQLite::Database& db, const ClientFields& fields, const std::string& now);
// Writes the values into every row of the entry; answers the number of rows written.
int update_client_rows(SQLite::Database& db, const std::vector<int64_t>& ids, const ClientFields& fields);
// The activity-log details of an edit.
std::string client_update_details(const ClientFields& fields);

// Every order of the rows, newest first, with the device's type, brand, model, IMEI and colour.
json client_orders(SQLite::Database& db, const std::vector<int64_t>& ids);
// Counts and totals of those orders.
json client_order_stats(const json& orders);

}  // namespace zv::clients
