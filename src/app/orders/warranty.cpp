#include "app/orders/warranty.h"

#include "app/core/clock.h"
#include "app/store/data_version.h"

namespace zv::orders {
namespace {

// Dates are computed by the database, so that a delivery time it cannot read gives no end date and
// the order counts as awaiting delivery. ?1 is today, ?2 the LIKE pattern (when searching).
std::string warranty_rows_sql(bool searching) {
  // Only what a row shows: the lists hold every order with warranty days and are sorted whole, so
  // an order's other columns (its texts, checklist and warranty wording) would be carried through
  // the sort and read into each row for nothing.
  std::string sql = R"((SELECT o.id, o.os_number, o.service_requested, o.warranty_days,
        c.name AS client_name, c.phone, d.brand, d.model, d.imei,
        COALESCE(date(o.delivered_at), '') AS warranty_start,
        COALESCE(date(o.delivered_at, '+' || o.warranty_days || ' days'), '') AS warranty_end
      FROM service_orders o
      JOIN clients c ON c.id = o.client_id
      JOIN devices d ON d.id = o.device_id
      WHERE o.warranty_days > 0)";
  if (searching) {
    // LIKE keeps its wildcards on purpose: a % or _ typed in the search acts as one.
    sql += R"( AND (CAST(o.os_number AS TEXT) LIKE ?2 OR c.name LIKE ?2 OR c.phone LIKE ?2 OR c.cpf LIKE ?2
        OR c.email LIKE ?2 OR d.brand LIKE ?2 OR d.model LIKE ?2 OR d.imei LIKE ?2
        OR o.service_requested LIKE ?2))";
  }
  sql += ")";
  return sql;
}

void bind_common(SQLite::Statement& stmt, const std::string& query, const std::string& today) {
  stmt.bind(1, today);
  if (!query.empty()) stmt.bind(2, "%" + query + "%");
}

}  // namespace

WarrantyClass classify_warranty(std::optional<int64_t> days_remaining) {
  if (!days_remaining)
    return {"Aguardando entrega", "yellow", "O prazo começa quando o aparelho for entregue.", false};
  const int64_t n = *days_remaining;
  if (n < 0) return {"Vencida", "red", "Vencida há " + std::to_string(-n) + " dia(s).", true};
  if (n == 0) return {"Vence hoje", "orange", "Último dia da garantia.", false};
  if (n <= 10) return {"Vencendo em breve", "orange", "Restam " + std::to_string(n) + " dia(s).", false};
  return {"Ativa", "green", "Restam " + std::to_string(n) + " dia(s).", false};
}

void add_warranty_classification(store::json& row) {
  const auto it = row.find("days_remaining");
  std::optional<int64_t> days;
  if (it != row.end() && it->is_number_integer()) days = it->get<int64_t>();
  WarrantyClass w = classify_warranty(days);
  row["warranty_status"] = std::move(w.status);
  row["warranty_status_class"] = std::move(w.status_class);
  row["warranty_detail"] = std::move(w.detail);
}

SQLite::Statement warranty_list_query(SQLite::Database& db, WarrantyList list, const std::string& query,
                                      const std::string& today) {
  std::string sql = "SELECT w.*, CASE WHEN w.warranty_end = '' THEN NULL"
                    " ELSE CAST(julianday(w.warranty_end) - julianday(?1) AS INTEGER) END AS days_remaining"
                    " FROM " +
                    warranty_rows_sql(!query.empty()) + " w";
  if (list == WarrantyList::Running)
    sql += " WHERE w.warranty_end = '' OR w.warranty_end >= ?1"
           " ORDER BY w.warranty_end = '', w.warranty_end, w.os_number";
  else
    sql += " WHERE w.warranty_end <> '' AND w.warranty_end < ?1 ORDER BY w.warranty_end DESC, w.os_number DESC";
  SQLite::Statement stmt(db, sql);
  bind_common(stmt, query, today);
  return stmt;
}

WarrantyCounts warranty_counts(SQLite::Database& db, const std::string& query, const std::string& today) {
  if (query.empty()) return *shared_warranty_counts(db, today);
  return count_warranties(db, query, today);
}

std::shared_ptr<const WarrantyCounts> shared_warranty_counts(SQLite::Database& db, const std::string& today) {
  // Every order with warranty days, its end date computed and compared: kept while those orders stay
  // as they were, and for the day only (the day is its key, so the next day computes afresh).
  static store::SharedFigure<WarrantyCounts> shared({store::ORDER_COUNTS});
  return shared.get(today, core::now_timestamp(), [&] {
    return store::SharedFigure<WarrantyCounts>::Computed{count_warranties(db, "", today), ""};
  });
}

WarrantyCounts count_warranties(SQLite::Database& db, const std::string& query, const std::string& today) {
  SQLite::Statement stmt(db, "SELECT COALESCE(SUM(w.warranty_end = '' OR w.warranty_end >= ?1), 0),"
                             " COALESCE(SUM(w.warranty_end <> '' AND w.warranty_end < ?1), 0) FROM " +
                                 warranty_rows_sql(!query.empty()) + " w");
  bind_common(stmt, query, today);
  stmt.executeStep();
  return {stmt.getColumn(0).getInt64(), stmt.getColumn(1).getInt64()};
}

}  // namespace zv::orders
