// The device list: every device that came through the shop, with its owner, how many orders it had
// and when it was last serviced. Works on the caller's open connection.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>

namespace zv::clients {

// The devices matching `q` (a LIKE containment in the owner's name and phone and the device's brand,
// model and IMEI; empty: every device), newest registration first, each with device_type, brand,
// model, imei, color, unlock_type, device_password, device_pattern, client_id, the owner's
// client_name and phone, order_count and last_service (the latest order's created_at, or null).
// Read row by row: the list has no limit.
SQLite::Statement device_list_query(SQLite::Database& db, const std::string& q);

// How many rows device_list_query answers for `q`.
int64_t device_list_count(SQLite::Database& db, const std::string& q);

}  // namespace zv::clients
