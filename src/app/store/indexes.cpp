#include "app/store/indexes.h"

namespace zv::store {

const std::vector<std::pair<std::string, std::string>>& query_indexes() {
  static const std::vector<std::pair<std::string, std::string>> indexes = {
      // Whether an order's message was already sent: probed once per queued order on every page.
      {"idx_message_log_order",
       "CREATE INDEX IF NOT EXISTS idx_message_log_order ON message_log(order_id, message_type, status)"},
      // The latest messages sent, and those of one day.
      {"idx_message_log_sent", "CREATE INDEX IF NOT EXISTS idx_message_log_sent ON message_log(sent_at)"},
      // Orders by status (message queues, dashboard counts), by day and month, by client, by device.
      {"idx_orders_status", "CREATE INDEX IF NOT EXISTS idx_orders_status ON service_orders(status)"},
      // The due-message count after every commit: the orders of a status with what decides whether
      // they are due, read from the index alone.
      {"idx_orders_status_due",
       "CREATE INDEX IF NOT EXISTS idx_orders_status_due ON service_orders(status, client_id, ready_at, delivered_at, "
       "updated_at)"},
      {"idx_orders_created", "CREATE INDEX IF NOT EXISTS idx_orders_created ON service_orders(created_at)"},
      // A month's or a week's orders counted, summed and grouped by status from the index alone.
      {"idx_orders_month",
       "CREATE INDEX IF NOT EXISTS idx_orders_month ON service_orders(created_at, status, quote_value)"},
      {"idx_orders_client",
       "CREATE INDEX IF NOT EXISTS idx_orders_client ON service_orders(client_id, created_at)"},
      {"idx_orders_device",
       "CREATE INDEX IF NOT EXISTS idx_orders_device ON service_orders(device_id, created_at)"},
      {"idx_devices_client", "CREATE INDEX IF NOT EXISTS idx_devices_client ON devices(client_id)"},
      // An order's parts and photos, read on every save and order page.
      {"idx_order_items_order", "CREATE INDEX IF NOT EXISTS idx_order_items_order ON order_items(order_id)"},
      {"idx_order_photos_order", "CREATE INDEX IF NOT EXISTS idx_order_photos_order ON order_photos(order_id)"},
      // The latest stock movements.
      {"idx_stock_movements_created",
       "CREATE INDEX IF NOT EXISTS idx_stock_movements_created ON stock_movements(created_at)"},
      // The catalogue in display order, and the few products at or below their minimum.
      {"idx_stock_items_listing",
       "CREATE INDEX IF NOT EXISTS idx_stock_items_listing ON stock_items(active, category, name)"},
      {"idx_stock_items_low",
       "CREATE INDEX IF NOT EXISTS idx_stock_items_low ON stock_items(quantity, name) "
       "WHERE quantity <= minimum_quantity"},
      // The stock by category: every active product's category and quantity, from the index alone.
      {"idx_stock_items_category",
       "CREATE INDEX IF NOT EXISTS idx_stock_items_category ON stock_items(active, category, quantity)"},
      // Sales of a day or a month, and their lines.
      {"idx_sales_created", "CREATE INDEX IF NOT EXISTS idx_sales_created ON sales(created_at)"},
      {"idx_sales_month",
       "CREATE INDEX IF NOT EXISTS idx_sales_month ON sales(created_at, status, total, discount)"},
      {"idx_sale_items_sale", "CREATE INDEX IF NOT EXISTS idx_sale_items_sale ON sale_items(sale_id)"},
      // The cash book's newest live rows, and its few voided rows by when they were voided.
      {"idx_cash_created", "CREATE INDEX IF NOT EXISTS idx_cash_created ON cash_movements(created_at)"},
      {"idx_cash_voided",
       "CREATE INDEX IF NOT EXISTS idx_cash_voided ON cash_movements(deleted_at) "
       "WHERE deleted_at IS NOT NULL AND deleted_at <> ''"},
      // The newest activity-log entries.
      {"idx_audit_log_created", "CREATE INDEX IF NOT EXISTS idx_audit_log_created ON audit_log(created_at)"},
  };
  return indexes;
}

void ensure_query_indexes(SQLite::Database& db) {
  for (const auto& [name, sql] : query_indexes()) db.exec(sql);
}

}  // namespace zv::store
