// Reading and writing a service order with its client and device.
#pragma once
#include "app/store/db.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::orders {

using store::json;

// Every column of the order plus its client's client_name, phone, cpf, email and its device's
// device_type, brand, model, imei, color, unlock_type, device_password, device_pattern; nothing
// when the order, its client or its device is missing.
std::optional<json> load_order(SQLite::Database& db, int64_t order_id);

// Warranty days of a new order: a whole number as posted (negative kept), empty text 90; any
// other text throws UserError.
int64_t new_order_warranty_days(const std::optional<std::string>& posted);
// Warranty days of an edit: unreadable text 90, at least 0.
int64_t edited_warranty_days(const std::optional<std::string>& posted);

// The accessories as stored: every posted value in posted order, joined with ", ".
std::string accessories_text(const std::vector<std::string>& posted);
// The stored accessories as the form shows them: split on commas, trimmed, empty pieces dropped.
std::vector<std::string> accessory_values(const std::optional<std::string>& stored);

struct StatusTimes;
// The ready and delivered moments of an edit: as status_timestamps from the stored values, and
// entering "Pronto p/ Retirada" or "Entregue" from another status sets its moment again.
StatusTimes edited_status_timestamps(const std::string& posted_status, const std::string& stored_status,
                                     const std::optional<std::string>& ready_at,
                                     const std::optional<std::string>& delivered_at, const std::string& timestamp);

}  // namespace zv::orders
