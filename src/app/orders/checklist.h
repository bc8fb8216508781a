// The intake checklist as stored in service_orders.checklist_json, and the moments an order
// became ready and was delivered.
#pragma once
#include "app/store/db.h"

#include <functional>
#include <optional>
#include <string>

namespace zv::orders {

using store::json;

// A posted field by name, or nothing when it was not posted.
using PostedField = std::function<std::optional<std::string>(const std::string& name)>;

// The checklist object from the form: "not_performed" mode gives
// {"_performed": false, "_reason": ..., "_details": ...}; any other mode gives "_performed": true
// and one answer per checklist item in order ("Não testado" for an item not posted).
json build_checklist_payload(const PostedField& field);

// The stored text of a checklist object: keys in their order, non-ASCII as is, a blank after each
// comma and colon.
std::string checklist_text(const json& checklist);

struct ChecklistState {
  bool performed = false;
  std::string reason;
  std::string details;
};

// Reads a stored checklist: "_performed" when present and not null, else whether any item was
// answered; reason and details empty when missing.
ChecklistState checklist_state(const std::optional<json>& checklist);

struct StatusTimes {
  std::optional<std::string> ready_at;
  std::optional<std::string> delivered_at;
};

// Entering "Pronto p/ Retirada" sets ready_at when empty, entering "Entregue" sets delivered_at
// when empty; neither is ever cleared.
StatusTimes status_timestamps(const std::string& status, const std::optional<std::string>& ready_at,
                              const std::optional<std::string>& delivered_at, const std::string& timestamp);

}  // namespace zv::orders
