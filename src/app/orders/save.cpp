#include "app/orders/save.h"

namespace zv::orders {

std::optional<json> load_order(SQLite::Database& db, int64_t order_id) {
  return store::query_row(db,
                          "SELECT o.*, c.name AS client_name, c.phone, c.cpf, c.email, d.device_type, d.brand,"
                          " d.model, d.imei, d.color, d.unlock_type, d.device_password, d.device_pattern"
                          " FROM service_orders o JOIN clients c ON c.id = o.client_id"
                          " JOIN devices d ON d.id = o.device_id WHERE o.id = ?",
                          order_id);
}

}  // namespace zv::orders
