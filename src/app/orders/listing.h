// The order list and what the detail page and the deletion read and do beside load_order.
#pragma once
#include "app/store/db.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zv::orders {

struct OrderListFilters {
  std::string status;  // exact status; empty: every status
  std::string query;   // trimmed search text; empty: no search
};

// Every order passing the filters, newest first: the order's id, os_number, status, created_at,
// expected_date and quote_value, the client's client_name and phone and the device's brand and model; the search is a LIKE containment in the number as plain digits, the
// client's name, phone and cpf, the device's brand, model and imei, the service requested and the
// reported issue. Read row by row: the list has no limit.
SQLite::Statement order_list_query(SQLite::Database& db, const OrderListFilters& filters);

// The orders matching the search text alone, counted by status: {"<status>": n, ...}, plus "" for all.
// Without a search text, the shared counts below.
store::json order_status_counts(SQLite::Database& db, const std::string& query);

// The same counts, computed now.
store::json count_orders_by_status(SQLite::Database& db, const std::string& query);

// The counts of every order, shared between requests until an order is added or deleted or changes
// its status, client or device, or a client or device row goes; computed on `db` when not held.
std::shared_ptr<const store::json> shared_order_status_counts(SQLite::Database& db);

// The order's photo rows by id, and its lines whatever their status with their product's sku and
// category, by line id.
store::json order_photo_rows(SQLite::Database& db, int64_t order_id);
store::json order_item_rows(SQLite::Database& db, int64_t order_id);

// The sent_at of the order's latest recorded "ready" message, or nothing.
std::optional<std::string> latest_ready_message_at(SQLite::Database& db, int64_t order_id);

struct DeletedOrder {
  int64_t os_number = 0;
  bool device_removed = false;
  bool client_removed = false;
};

// Deletes the order inside the caller's immediate transaction: reserved lines go back to stock
// (consumed ones stay consumed), its payment row is voided, then the order, its device when no
// other order uses it and its client row when nothing else refers to it. Throws NotFound for an
// unknown id. The order's folder is the caller's to remove after the commit.
DeletedOrder delete_order_rows(SQLite::Database& db, int64_t order_id, const std::string& timestamp,
                               std::optional<int64_t> user_id);

}  // namespace zv::orders
