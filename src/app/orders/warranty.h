// Warranty tracking: every order with warranty days, running from its delivery date, split into
// running and expired warranties. The lists are read row by row (a shop may have tens of thousands).
#pragma once
#include "app/store/db.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zv::orders {

struct WarrantyClass {
  std::string status;        // "Aguardando entrega", "Vence hoje", "Vencendo em breve", "Ativa", "Vencida"
  std::string status_class;  // badge colour: "yellow", "orange", "green", "red"
  std::string detail;
  bool expired = false;
};

// The classification by days remaining (negative once expired); nothing: not delivered yet.
WarrantyClass classify_warranty(std::optional<int64_t> days_remaining);

// Adds warranty_status, warranty_status_class and warranty_detail to a row of the lists below,
// from its days_remaining (null while awaiting delivery).
void add_warranty_classification(store::json& row);

enum class WarrantyList { Running, Expired };

// The orders of one list with warranty_days above 0: the order's id, os_number, service_requested
// and warranty_days, the client's client_name and phone, the device's brand, model and imei, and
// warranty_start, warranty_end ("" without a readable delivery time) and days_remaining counted to
// `today` ("YYYY-MM-DD"). Running: by warranty_end,
// then number, those awaiting delivery last; expired: latest end first, then number descending.
// `query`, when not empty, must be contained (LIKE) in the number, the client's name, phone, cpf
// or e-mail, the device's brand, model or imei, or the service requested.
SQLite::Statement warranty_list_query(SQLite::Database& db, WarrantyList list, const std::string& query,
                                      const std::string& today);

struct WarrantyCounts {
  int64_t running = 0;
  int64_t expired = 0;
  bool operator==(const WarrantyCounts&) const = default;
};
// The sizes of both lists for `query` on `today`; without a search text, the shared counts below.
WarrantyCounts warranty_counts(SQLite::Database& db, const std::string& query, const std::string& today);

// The same counts, computed now.
WarrantyCounts count_warranties(SQLite::Database& db, const std::string& query, const std::string& today);

// The counts of every order on `today`, shared between requests for that day until an order is added
// or deleted or changes its client, device, warranty days or delivery time, or a client or device row
// goes; computed on `db` when not held.
std::shared_ptr<const WarrantyCounts> shared_warranty_counts(SQLite::Database& db, const std::string& today);

}  // namespace zv::orders
