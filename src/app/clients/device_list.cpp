#include "app/clients/device_list.h"

namespace zv::clients {
namespace {

constexpr const char* DEVICE_JOINS = " FROM devices d LEFT JOIN clients c ON c.id = d.client_id";
constexpr const char* DEVICE_SEARCH =
    " WHERE c.name LIKE ?1 OR c.phone LIKE ?1 OR d.brand LIKE ?1 OR d.model LIKE ?1 OR d.imei LIKE ?1";

}  // namespace

SQLite::Statement device_list_query(SQLite::Database& db, const std::string& q) {
  // Grouping the join with every order costs less than counting each device's orders in a
  // subquery, and sorting the result less than walking an index on created_at: devices are not
  // stored in the order they were registered, and each step of such a walk reads another page.
  std::string sql = std::string(
                        "SELECT d.device_type, d.brand, d.model, d.imei, d.color, d.unlock_type, d.device_password,"
                        " d.device_pattern, d.client_id, c.name AS client_name, c.phone AS phone,"
                        " COUNT(so.id) AS order_count, MAX(so.created_at) AS last_service") +
                    DEVICE_JOINS + " LEFT JOIN service_orders so ON so.device_id = d.id";
  if (!q.empty()) sql += DEVICE_SEARCH;
  sql += " GROUP BY d.id ORDER BY d.created_at DESC, d.id DESC";
  SQLite::Statement stmt(db, sql);
  if (!q.empty()) stmt.bind(1, "%" + q + "%");
  return stmt;
}

int64_t device_list_count(SQLite::Database& db, const std::string& q) {
  std::string sql = std::string("SELECT COUNT(*)") + DEVICE_JOINS;
  if (!q.empty()) sql += DEVICE_SEARCH;
  SQLite::Statement stmt(db, sql);
  if (!q.empty()) stmt.bind(1, "%" + q + "%");
  stmt.executeStep();
  return stmt.getColumn(0).getInt64();
}

}  // namespace zv::clients
