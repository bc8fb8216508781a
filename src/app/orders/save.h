// Reading and writing a service order with its client and device.
#pragma once
#include "app/store/db.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>

namespace zv::orders {

using store::json;

// Every column of the order plus its client's client_name, phone, cpf, email and its device's
// device_type, brand, model, imei, color, unlock_type, device_password, device_pattern; nothing
// when the order, its client or its device is missing.
std::optional<json> load_order(SQLite::Database& db, int64_t order_id);

}  // namespace zv::orders
