#include "app/orders/listing.h"

#include "app/core/errors.h"
#include "app/core/statuses.h"
#include "app/core/clock.h"
#include "app/orders/items.h"
#include "app/store/data_version.h"

#include <vector>

namespace zv::orders {
namespace {

// The search over the order list's nine values; LIKE keeps its wildcards on purpose, so a % or _
// typed in the search acts as one. `p` is the placeholder of the pattern.
std::string search_clause(const std::string& p) {
  return "(CAST(o.os_number AS TEXT) LIKE " + p + " OR c.name LIKE " + p + " OR c.phone LIKE " + p +
         " OR c.cpf LIKE " + p + " OR d.brand LIKE " + p + " OR d.model LIKE " + p + " OR d.imei LIKE " + p +
         " OR o.service_requested LIKE " + p + " OR o.reported_issue LIKE " + p + ")";
}

constexpr const char* ORDER_JOINS =
    " FROM service_orders o JOIN clients c ON c.id = o.client_id JOIN devices d ON d.id = o.device_id";

}  // namespace

SQLite::Statement order_list_query(SQLite::Database& db, const OrderListFilters& filters) {
  // Only what a row shows: the list reads every order, and an order's other columns (its texts,
  // checklist and warranty wording) would be read and dropped tens of thousands of times.
  std::string sql = std::string(
                        "SELECT o.id, o.os_number, o.status, o.created_at, o.expected_date, o.quote_value,"
                        " c.name AS client_name, c.phone, d.brand, d.model") +
                    ORDER_JOINS;
  std::vector<std::string> texts;
  std::vector<std::string> conditions;
  if (!filters.status.empty()) {
    texts.push_back(filters.status);
    conditions.push_back("o.status = ?" + std::to_string(texts.size()));
  }
  if (!filters.query.empty()) {
    texts.push_back("%" + filters.query + "%");
    conditions.push_back(search_clause("?" + std::to_string(texts.size())));
  }
  for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  sql += " ORDER BY o.created_at DESC, o.id DESC";
  SQLite::Statement stmt(db, sql);
  for (size_t i = 0; i < texts.size(); ++i) stmt.bind(static_cast<int>(i + 1), texts[i]);
  return stmt;
}

store::json order_status_counts(SQLite::Database& db, const std::string& query) {
  if (query.empty()) return *shared_order_status_counts(db);
  return count_orders_by_status(db, query);
}

std::shared_ptr<const store::json> shared_order_status_counts(SQLite::Database& db) {
  // A GROUP BY over every order joined to its client and device: on a big shop the costliest part of
  // the list's page, while the orders rarely change between two requests.
  static store::SharedFigure<store::json> shared({store::ORDER_COUNTS});
  return shared.get("", core::now_timestamp(),
                    [&] { return store::SharedFigure<store::json>::Computed{count_orders_by_status(db, ""), ""}; });
}

store::json count_orders_by_status(SQLite::Database& db, const std::string& query) {
  std::string sql = std::string("SELECT o.status, COUNT(*)") + ORDER_JOINS;
  if (!query.empty()) sql += " WHERE " + search_clause("?1");
  sql += " GROUP BY o.status";
  SQLite::Statement stmt(db, sql);
  if (!query.empty()) stmt.bind(1, "%" + query + "%");
  store::json counts = store::json::object();
  int64_t all = 0;
  while (stmt.executeStep()) {
    const int64_t n = stmt.getColumn(1).getInt64();
    counts[stmt.getColumn(0).getString()] = n;
    all += n;
  }
  counts[""] = all;
  return counts;
}

store::json order_photo_rows(SQLite::Database& db, int64_t order_id) {
  return store::query_rows(db, "SELECT * FROM order_photos WHERE order_id = ? ORDER BY id", order_id);
}

store::json order_item_rows(SQLite::Database& db, int64_t order_id) {
  return store::query_rows(db,
                           "SELECT i.*, s.sku, s.category FROM order_items i"
                           " LEFT JOIN stock_items s ON s.id = i.stock_item_id WHERE i.order_id = ? ORDER BY i.id",
                           order_id);
}

std::optional<std::string> latest_ready_message_at(SQLite::Database& db, int64_t order_id) {
  SQLite::Statement stmt(db,
                         "SELECT MAX(sent_at) FROM message_log WHERE order_id = ? AND message_type = ?"
                         " AND status = ?");
  stmt.bind(1, order_id);
  stmt.bind(2, "ready");
  stmt.bind(3, core::MESSAGE_SENT);
  if (!stmt.executeStep() || stmt.getColumn(0).isNull()) return std::nullopt;
  return stmt.getColumn(0).getString();
}

DeletedOrder delete_order_rows(SQLite::Database& db, int64_t order_id, const std::string& timestamp,
                               std::optional<int64_t> user_id) {
  const auto order =
      store::query_row(db, "SELECT os_number, client_id, device_id FROM service_orders WHERE id = ?", order_id);
  if (!order) throw NotFound();
  DeletedOrder deleted;
  deleted.os_number = (*order)["os_number"].get<int64_t>();
  const int64_t client_id = (*order)["client_id"].get<int64_t>();
  const int64_t device_id = (*order)["device_id"].get<int64_t>();

  release_order_items(db, order_id, timestamp, /*keep_rows=*/false, /*include_consumed=*/false, user_id);
  sync_order_cash_movement(db, order_id, deleted.os_number, 0.0, "", core::STATUS_CANCELLED, timestamp, user_id);
  // Photo rows and message records go with the order (their references cascade).
  store::execute(db, "DELETE FROM service_orders WHERE id = ?", order_id);
  deleted.device_removed =
      store::execute(db,
                     "DELETE FROM devices WHERE id = ?1 AND NOT EXISTS"
                     " (SELECT 1 FROM service_orders WHERE device_id = ?1)",
                     device_id) > 0;
  deleted.client_removed =
      store::execute(db,
                     "DELETE FROM clients WHERE id = ?1"
                     " AND NOT EXISTS (SELECT 1 FROM service_orders WHERE client_id = ?1)"
                     " AND NOT EXISTS (SELECT 1 FROM devices WHERE client_id = ?1)",
                     client_id) > 0;
  return deleted;
}

}  // namespace zv::orders
