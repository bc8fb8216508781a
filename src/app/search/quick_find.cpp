#include "app/search/quick_find.h"

#include "app/core/clock.h"
#include "app/core/text.h"
#include "app/orders/items.h"
#include "app/sales/sale.h"
#include "app/search/folding.h"
#include "app/store/data_version.h"
#include "app/store/db.h"
#include "app/web/parsers.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <functional>
#include <map>
#include <optional>

namespace zv::search {
namespace {

// Matched clients whose orders are looked up, and matched devices; the orders shown are the newest
// of theirs. Enough to fill the few hits, few enough to stay an index lookup.
constexpr size_t ORDER_CLIENT_ENTRIES = 40;
constexpr size_t ORDER_DEVICES = 100;

std::string text_of(const json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t number_of(const json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// "a · b", leaving out the empty parts.
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& part : parts) {
    const std::string piece = core::trim(part);
    if (piece.empty()) continue;
    if (!out.empty()) out += " · ";
    out += piece;
  }
  return out;
}

// What the typed text is looked for as.
struct Wanted {
  std::string folded;             // the whole text, folded
  std::string digits;             // its digits
  std::optional<int64_t> number;  // an order or sale number: digits alone, after an optional "#"
};

Wanted read_wanted(const std::string& text) {
  Wanted wanted{.folded = fold_for_search(text),
                .digits = clients::normalize_client_digits(text),
                .number = std::nullopt};
  std::string_view bare = text;
  if (!bare.empty() && bare.front() == '#') bare.remove_prefix(1);
  const bool only_digits = !bare.empty() && bare.size() <= 18 &&
                           std::all_of(bare.begin(), bare.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (only_digits) wanted.number = core::parse_int(std::string(bare));
  return wanted;
}

// The first `limit` rows of a list whose text holds the folded text, or whose digits hold the
// typed digits (when there are at least `min_digits` of them), in list order.
std::vector<uint32_t> matching_rows(const TextColumn& texts, const TextColumn& digits, const Wanted& wanted,
                                    size_t min_digits, size_t limit) {
  std::vector<uint32_t> rows = texts.first_rows_with(wanted.folded, limit);
  if (wanted.digits.size() < min_digits) return rows;
  // The first rows of the union are among the first rows of each.
  const std::vector<uint32_t> by_digits = digits.first_rows_with(wanted.digits, limit);
  std::vector<uint32_t> both;
  std::set_union(rows.begin(), rows.end(), by_digits.begin(), by_digits.end(), std::back_inserter(both));
  if (both.size() > limit) both.resize(limit);
  return both;
}

constexpr const char* ORDER_HIT_SQL =
    "SELECT o.id, o.os_number, o.status, o.created_at, c.name AS client_name, c.phone, d.brand, d.model"
    " FROM service_orders o JOIN clients c ON c.id = o.client_id JOIN devices d ON d.id = o.device_id WHERE ";

struct OrderMoment {
  std::string created_at;
  int64_t id = 0;
  bool operator>(const OrderMoment& other) const {
    return created_at != other.created_at ? created_at > other.created_at : id > other.id;
  }
};

// The orders of the listed client or device rows, through the index on that column. Sorted here: an
// ORDER BY with a LIMIT lets the planner walk every order in date order instead, checking each.
void orders_of(SQLite::Database& db, const char* column, const std::vector<int64_t>& ids,
               std::vector<OrderMoment>& found) {
  if (ids.empty()) return;
  SQLite::Statement stmt(db, std::string("SELECT id, created_at FROM service_orders WHERE ") + column +
                                 " IN (SELECT value FROM json_each(?1))");
  stmt.bind(1, json(ids).dump());
  while (stmt.executeStep()) found.push_back({stmt.getColumn(1).getString(), stmt.getColumn(0).getInt64()});
}

void add_orders(SQLite::Database& db, const QuickFindLists& lists, const Wanted& wanted, json& hits) {
  std::vector<int64_t> shown;  // order ids, in the order shown
  if (wanted.number) {
    SQLite::Statement numbered(db, "SELECT id FROM service_orders WHERE os_number = ?");
    numbered.bind(1, *wanted.number);
    if (numbered.executeStep()) shown.push_back(numbered.getColumn(0).getInt64());  // that order first
  }

  std::vector<int64_t> client_ids;
  for (const uint32_t row : matching_rows(lists.clients->texts, lists.clients->digits, wanted, MIN_PHONE_QUERY_DIGITS,
                                          ORDER_CLIENT_ENTRIES)) {
    const clients::ClientEntry& entry = *lists.clients->entries[row];
    client_ids.insert(client_ids.end(), entry.ids.begin(), entry.ids.end());
  }
  std::vector<int64_t> device_ids;
  for (const uint32_t row :
       matching_rows(lists.devices->texts, lists.devices->digits, wanted, MIN_IMEI_QUERY_DIGITS, ORDER_DEVICES))
    device_ids.push_back(lists.devices->ids[row]);
  std::vector<OrderMoment> found;
  orders_of(db, "client_id", client_ids, found);
  orders_of(db, "device_id", device_ids, found);
  std::sort(found.begin(), found.end(), std::greater<>());
  for (const OrderMoment& order : found) {
    if (shown.size() >= HITS_PER_KIND) break;
    if (std::find(shown.begin(), shown.end(), order.id) == shown.end()) shown.push_back(order.id);
  }
  if (shown.empty()) return;

  SQLite::Statement rows(db, std::string(ORDER_HIT_SQL) + "o.id IN (SELECT value FROM json_each(?1))");
  rows.bind(1, json(shown).dump());
  std::map<int64_t, json> by_id;
  for (json& row : store::rows_of(rows)) {
    const int64_t id = number_of(row, "id");  // read before the move: the assignment moves first
    by_id[id] = std::move(row);
  }
  for (const int64_t id : shown) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) continue;
    const json& row = it->second;
    hits.push_back({{"kind", "order"},
                    {"id", id},
                    {"label", joined({"OS " + orders::order_number_text(number_of(row, "os_number")),
                                      text_of(row, "client_name")})},
                    {"detail", joined({text_of(row, "brand") + " " + text_of(row, "model"), text_of(row, "status"),
                                       text_of(row, "phone")})}});
  }
}

void add_sales(SQLite::Database& db, const Wanted& wanted, json& hits) {
  if (!wanted.number) return;
  const json rows = store::query_rows(
      db, "SELECT id, sale_number, client_name, total, status, created_at FROM sales WHERE sale_number = ?",
      *wanted.number);
  for (const json& row : rows) {
    hits.push_back({{"kind", "sale"},
                    {"id", row["id"]},
                    {"label", joined({"Venda #" + sales::sale_number_text(number_of(row, "sale_number")),
                                      text_of(row, "client_name")})},
                    {"detail", joined({web::brdate_filter(row["created_at"]), web::brl_filter(row["total"]),
                                       text_of(row, "status")})}});
  }
}

void add_clients(const ClientFindList& list, const Wanted& wanted, json& hits) {
  for (const uint32_t row : matching_rows(list.texts, list.digits, wanted, MIN_PHONE_QUERY_DIGITS, HITS_PER_KIND)) {
    const clients::ClientEntry& entry = *list.entries[row];
    hits.push_back({{"kind", "client"},
                    {"id", entry.id},
                    {"label", entry.name},
                    {"detail", joined({entry.phone, entry.cpf})}});
  }
}

// The quantities in stock of some products, read now: they change with every sale, the list is kept.
std::map<int64_t, int64_t> quantities_of(SQLite::Database& db, const std::vector<int64_t>& ids) {
  std::map<int64_t, int64_t> quantities;
  SQLite::Statement stmt(db, "SELECT id, quantity FROM stock_items WHERE id IN (SELECT value FROM json_each(?1))");
  stmt.bind(1, json(ids).dump());
  while (stmt.executeStep()) quantities[stmt.getColumn(0).getInt64()] = stmt.getColumn(1).getInt64();
  return quantities;
}

void add_products(SQLite::Database& db, const ProductFindList& list, const Wanted& wanted, json& hits) {
  const std::vector<uint32_t> rows =
      matching_rows(list.texts, list.digits, wanted, MIN_IMEI_QUERY_DIGITS, HITS_PER_KIND);
  std::vector<int64_t> ids;
  for (const uint32_t row : rows) ids.push_back(list.products[row].id);
  const std::map<int64_t, int64_t> quantities = quantities_of(db, ids);
  for (const uint32_t row : rows) {
    const ProductFindList::Product& product = list.products[row];
    const auto quantity = quantities.find(product.id);
    if (quantity == quantities.end()) continue;  // deleted since
    hits.push_back({{"kind", "product"},
                    {"id", product.id},
                    {"label", product.name.empty() ? std::string("(sem nome)") : product.name},
                    {"detail", joined({product.category, product.sku.empty() ? "" : "Cód. " + product.sku,
                                       product.imei.empty() ? "" : "IMEI " + product.imei,
                                       std::to_string(quantity->second) + " em estoque"})}});
  }
}

std::string column_text(SQLite::Statement& stmt, int column) {
  const SQLite::Column value = stmt.getColumn(column);
  return value.isNull() ? std::string() : value.getString();
}

}  // namespace

void TextColumn::add(std::string_view text) {
  starts_.push_back(static_cast<uint32_t>(buffer_.size()));
  buffer_.append(text);
  buffer_.push_back('\0');
}

void TextColumn::append(const TextColumn& other) {
  const auto offset = static_cast<uint32_t>(buffer_.size());
  buffer_.append(other.buffer_);
  starts_.reserve(starts_.size() + other.starts_.size());
  for (const uint32_t start : other.starts_) starts_.push_back(offset + start);
}

std::string_view TextColumn::row(size_t i) const {
  const size_t end = (i + 1 < starts_.size() ? starts_[i + 1] : buffer_.size()) - 1;  // before its NUL
  return std::string_view(buffer_).substr(starts_[i], end - starts_[i]);
}

std::vector<uint32_t> TextColumn::first_rows_with(std::string_view needle, size_t limit) const {
  std::vector<uint32_t> rows;
  // A NUL typed in the text could match across two rows.
  if (needle.empty() || needle.find('\0') != std::string_view::npos) return rows;
  size_t from = 0;
  while (rows.size() < limit && from < buffer_.size()) {
    const void* at = memmem(buffer_.data() + from, buffer_.size() - from, needle.data(), needle.size());
    if (!at) break;
    const auto offset = static_cast<uint32_t>(static_cast<const char*>(at) - buffer_.data());
    const auto row = static_cast<uint32_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin() - 1);
    rows.push_back(row);
    from = row + 1 < starts_.size() ? starts_[row + 1] : buffer_.size();  // one hit per row
  }
  return rows;
}

namespace {

// The clients' list in the directory's order. Entries the list before also held keep their folded
// texts: a directory brought up to date after new client rows shares every entry they left alone,
// in the same order, with the few entries they joined taken out and the new ones put in.
ClientFindList build_client_list(std::shared_ptr<const clients::ClientDirectory> directory,
                                 const ClientFindList* before = nullptr) {
  // Entries taken out come in short runs; an entry not found a few places ahead is taken as new
  // (folded again: right in any case, only slower).
  constexpr size_t LOOK_AHEAD = 16;
  const size_t before_size = before ? before->entries.size() : 0;
  size_t next = 0;  // the first entry of `before` not yet met
  const auto kept_row = [&](const clients::ClientEntry* entry) -> std::optional<size_t> {
    for (size_t at = next; at < before_size && at < next + LOOK_AHEAD; ++at) {
      if (before->entries[at] != entry) continue;
      next = at + 1;
      return at;
    }
    return std::nullopt;
  };
  ClientFindList list;
  list.directory = std::move(directory);
  list.entries.reserve(list.directory->size());
  if (before) {
    // A little more than before: the new entries' texts.
    list.texts.reserve(list.directory->size(), before->texts.bytes() + before->texts.bytes() / 64);
    list.digits.reserve(list.directory->size(), before->digits.bytes() + before->digits.bytes() / 64);
  }
  for (const clients::ClientEntry& entry : *list.directory) {
    list.entries.push_back(&entry);
    if (const std::optional<size_t> row = kept_row(&entry)) {
      list.texts.add(before->texts.row(*row));
      list.digits.add(before->digits.row(*row));
      continue;
    }
    list.texts.add(fold_for_search(entry.name + " " + entry.phone + " " + entry.cpf + " " + entry.email));
    list.digits.add(clients::normalize_client_digits(entry.phone) + " " + clients::normalize_client_digits(entry.cpf));
  }
  return list;
}

constexpr const char* DEVICE_TEXTS_SQL = "SELECT id, brand, model, imei FROM devices ORDER BY id DESC";
constexpr const char* NEWER_DEVICE_TEXTS_SQL = "SELECT id, brand, model, imei FROM devices WHERE id > ? ORDER BY id DESC";

// The devices a statement answers, newest first.
DeviceFindList read_devices(SQLite::Statement& devices) {
  DeviceFindList list;
  while (devices.executeStep()) {
    list.ids.push_back(devices.getColumn(0).getInt64());
    list.texts.add(fold_for_search(column_text(devices, 1) + " " + column_text(devices, 2)));
    list.digits.add(clients::normalize_client_digits(column_text(devices, 3)));
  }
  return list;
}

const std::vector<std::string> DEVICES_TABLE = {"devices"};

// Every device, with what follows newer ones; read in one read transaction when `db` is in none.
DeviceFindList build_device_list(SQLite::Database& db) {
  std::optional<SQLite::Transaction> snapshot;
  if (sqlite3_get_autocommit(db.getHandle())) snapshot.emplace(db, SQLite::TransactionBehavior::DEFERRED);
  const store::TableChanges read_at = store::read_table_changes(db, DEVICES_TABLE);
  SQLite::Statement devices(db, DEVICE_TEXTS_SQL);
  DeviceFindList list = read_devices(devices);
  list.read_at = read_at;
  list.last_id = list.ids.empty() ? 0 : list.ids.front();
  return list;
}

// The list with the devices registered since it was read in front, or nothing when devices were
// changed or deleted since (or registered under an id below the highest one read).
std::optional<DeviceFindList> with_newer_devices(SQLite::Database& db, const DeviceFindList& before) {
  SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
  const store::TableChanges now = store::read_table_changes(db, DEVICES_TABLE);
  if (!now.only_inserts_since(before.read_at)) return std::nullopt;
  SQLite::Statement newer(db, NEWER_DEVICE_TEXTS_SQL);
  newer.bind(1, before.last_id);
  DeviceFindList list = read_devices(newer);
  // Every inserted device has a higher id than those read before.
  if (static_cast<int64_t>(list.ids.size()) != now.inserted_since(before.read_at, 0)) return std::nullopt;
  list.read_at = now;
  list.last_id = list.ids.empty() ? before.last_id : list.ids.front();
  list.ids.insert(list.ids.end(), before.ids.begin(), before.ids.end());
  list.texts.append(before.texts);
  list.digits.append(before.digits);
  return list;
}

ProductFindList build_product_list(SQLite::Database& db) {
  ProductFindList list;
  // The stock list's order, so that the first hits are those the list shows first.
  SQLite::Statement products(db,
                             "SELECT id, name, sku, brand, model, imei, category FROM stock_items"
                             " WHERE active = 1 ORDER BY category, name");
  while (products.executeStep()) {
    ProductFindList::Product& product = list.products.emplace_back();
    product.id = products.getColumn(0).getInt64();
    product.name = column_text(products, 1);
    product.sku = column_text(products, 2);
    product.imei = column_text(products, 5);
    product.category = column_text(products, 6);
    list.texts.add(fold_for_search(product.name + " " + product.sku + " " + column_text(products, 3) + " " +
                                   column_text(products, 4) + " " + product.imei));
    list.digits.add(clients::normalize_client_digits(product.imei));
  }
  return list;
}

}  // namespace

QuickFindLists build_quick_find_lists(SQLite::Database& db, std::shared_ptr<const clients::ClientDirectory> directory) {
  return {std::make_shared<const ClientFindList>(build_client_list(std::move(directory))),
          std::make_shared<const DeviceFindList>(build_device_list(db)),
          std::make_shared<const ProductFindList>(build_product_list(db))};
}

QuickFindLists shared_quick_find_lists() {
  static store::SharedFigure<ClientFindList> clients({"clients"});
  static store::SharedFigure<DeviceFindList> devices(DEVICES_TABLE);
  static store::SharedFigure<ProductFindList> products({"stock_items"});
  const std::string now = core::now_timestamp();
  QuickFindLists lists;
  lists.clients = clients.get_or_update("", now, [](const std::shared_ptr<const ClientFindList>& before) {
    return store::SharedFigure<ClientFindList>::Computed{build_client_list(clients::shared_client_groups(), before.get()),
                                                         ""};
  });
  lists.devices = devices.get_or_update("", now, [](const std::shared_ptr<const DeviceFindList>& before) {
    store::Connection db = store::get_db();
    std::optional<DeviceFindList> list = before ? with_newer_devices(db, *before) : std::nullopt;
    return store::SharedFigure<DeviceFindList>::Computed{list ? std::move(*list) : build_device_list(db), ""};
  });
  lists.products = products.get("", now, [] {
    store::Connection db = store::get_db();
    return store::SharedFigure<ProductFindList>::Computed{build_product_list(db), ""};
  });
  return lists;
}

json quick_find(SQLite::Database& db, const QuickFindLists& lists, const std::string& text,
                const QuickFindAreas& areas) {
  json hits = json::array();
  const std::string trimmed = core::trim(text);
  if (core::character_count(trimmed) < 2) return hits;
  const Wanted wanted = read_wanted(trimmed);
  if (areas.orders) add_orders(db, lists, wanted, hits);
  if (areas.sales) add_sales(db, wanted, hits);
  if (areas.clients) add_clients(*lists.clients, wanted, hits);
  if (areas.products) add_products(db, *lists.products, wanted, hits);
  return hits;
}

}  // namespace zv::search
