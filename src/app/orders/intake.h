// The two saves behind the order form: a new order and an edit. Each runs inside the caller's
// immediate transaction, writes client, device, order, lines, payment row and files in a fixed order,
// and never commits; any failure leaves the caller to roll everything back.
#pragma once
#include "app/orders/attachments.h"
#include "app/orders/items.h"
#include "app/store/settings.h"
#include "app/store/staged_files.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::orders {

// What the order form posts, read before the transaction (the same form for new and edit).
struct OrderForm {
  std::string client_name;
  std::string phone;
  std::string cpf;
  std::string email;
  int64_t existing_client_id = 0;  // new orders only
  std::string device_type = "Celular";
  std::string brand;
  std::string model;
  std::string imei;
  std::string color;
  std::string unlock_type = UNLOCK_PASSWORD;
  std::string device_password;
  std::string device_pattern;
  json checklist = json::object();  // as build_checklist_payload gives it
  std::vector<std::string> accessories;
  std::string accessories_notes;
  std::string reported_issue;
  std::string service_requested;
  std::string parts_needed;
  std::string seal_number;
  std::string warranty_notes;
  std::string expected_date;
  std::string status = "Recebido";
  std::optional<std::string> warranty_days;  // as posted; each save reads it its own way
  std::string warranty_covered_text;
  std::string warranty_not_covered_text;
  std::string technician_name;
  std::string order_items_json = "[]";
  TotalsInput totals;  // quote_value (the service price), discount percent, amount paid, method
  std::string client_signature;      // PNG data URL or empty
  std::string technician_signature;  // PNG data URL or empty
  std::vector<int64_t> delete_photos;  // edits only
};

// Who saves, when, and what they may do; read outside the transaction.
struct SaveContext {
  std::string timestamp;
  std::optional<int64_t> user_id;
  std::string user_display_name;
  bool may_discount = false;            // sales.discount
  bool may_view_device_access = true;   // orders.view_device_access
  std::filesystem::path upload_dir;
};

// How far a new-order save got; filled as it goes, so that a failed attempt can still tell the
// number it had reserved and the folder it created.
struct NewOrderAttempt {
  std::optional<int64_t> os_number;
  std::optional<std::filesystem::path> created_folder;
};

struct SavedOrder {
  int64_t id = 0;
  int64_t os_number = 0;
  std::string status;
  std::string previous_status;  // the stored status before an edit; empty for a new order
};

// The sequence key and floor of order numbers: the first order is 125.
inline constexpr const char* ORDER_SEQUENCE = "os";
inline constexpr int64_t ORDER_NUMBER_FLOOR = 124;

// Saves a new order: number, client (chosen, found in the directory or new), device, order row,
// lines, totals, payment row, photos and signatures (staged in `files`), activity log.
// Throws UserError for what the attendant can correct.
SavedOrder save_new_order(SQLite::Database& db, const OrderForm& form, const store::Settings& settings,
                          const std::vector<PreparedPhoto>& photos, const SaveContext& context,
                          store::StagedFiles& files, NewOrderAttempt& attempt);

// Saves an edit of an existing order (NotFound when it is gone). Only the order's own client and
// device rows change. A user without `may_view_device_access` never saw the stored password or
// pattern: when the unlock type is unchanged and the field comes back empty, the stored value stays.
SavedOrder save_edited_order(SQLite::Database& db, int64_t order_id, const OrderForm& form,
                             const std::vector<PreparedPhoto>& photos, const SaveContext& context,
                             store::StagedFiles& files);

// Removes the folder a failed new-order save created, when nothing else is in it; the order id
// it was named after is free again after the rollback.
void remove_abandoned_folder(const NewOrderAttempt& attempt) noexcept;

}  // namespace zv::orders
