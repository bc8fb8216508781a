/*
 * Builds the intake checklist from a posted form, writes it as text for storage and reads a stored
 * one back into a short state for the pages; it also works out an order's ready and delivered
 * times. The answers follow CHECKLIST_ITEMS, while keys with a leading underscore describe the
 * checklist as a whole.
 */
#include "app/orders/checklist.h"

#include "app/core/statuses.h"
#include "app/core/text.h"
#include "app/orders/constants.h"

#include <algorithm>

namespace zv::orders {
namespace {

constexpr const char* NOT_TESTED = "Não testado";
constexpr const char* NO_REASON = "Motivo não informado";

// Invalid UTF-8 is written as the replacement character; the default handler would throw and the
// checklist could not be written.
std::string dump_value(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Numbers count as true unless zero, lists and objects unless empty, and null as false.
bool truth_of(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// A value that is not text is given as its JSON, so the number 12 reads "12".
std::string text_of(const json& checklist, const char* key) {
  const auto it = checklist.find(key);
  if (it == checklist.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return dump_value(*it);
}

bool empty_text(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

json build_checklist_payload(const PostedField& field) {
  const std::string mode = core::trim(field("checklist_mode").value_or(""));
  json checklist = json::object();
  if (mode == "not_performed") {
    const std::string reason = core::trim(field("checklist_reason").value_or(""));
    checklist["_performed"] = false;
    checklist["_reason"] = reason.empty() ? std::string(NO_REASON) : reason;
    checklist["_details"] = core::trim(field("checklist_reason_details").value_or(""));
    return checklist;
  }
  checklist["_performed"] = true;
  // Only an item that was not posted gets the default; one posted empty stays empty.
  for (const auto& [key, label] : CHECKLIST_ITEMS) {
    checklist[key] = field("check_" + key).value_or(NOT_TESTED);
  }
  return checklist;
}

std::string checklist_text(const json& checklist) {
  // nlohmann's object keeps keys sorted; the stored text keeps the checklist's own order.
  std::vector<std::string> keys;
  if (checklist.contains("_performed")) keys.push_back("_performed");
  for (const char* key : {"_reason", "_details"}) {
    if (checklist.contains(key)) keys.push_back(key);
  }
  for (const auto& [key, label] : CHECKLIST_ITEMS) {
    if (checklist.contains(key)) keys.push_back(key);
  }
  // Keys outside the known lists come last, in sorted order, so none is lost: "_performed", "tela"
  // and "zz" are written in that order.
  for (auto it = checklist.begin(); it != checklist.end(); ++it) {
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) keys.push_back(it.key());
  }
  std::string text = "{";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += ", ";
    text += dump_value(json(keys[i])) + ": " + dump_value(checklist.at(keys[i]));
  }
  return text + "}";
}

ChecklistState checklist_state(const std::optional<json>& checklist) {
  ChecklistState state;
  if (!checklist || !checklist->is_object()) return state;
  const auto performed = checklist->find("_performed");
  if (performed != checklist->end() && !performed->is_null()) {
    state.performed = truth_of(*performed);
  } else {
    // Without a usable "_performed", one item key is enough, whatever its answer. An empty object
    // stays not performed.
    for (const auto& [key, label] : CHECKLIST_ITEMS) {
      if (checklist->contains(key)) state.performed = true;
    }
  }
  state.reason = text_of(*checklist, "_reason");
  state.details = text_of(*checklist, "_details");
  return state;
}

StatusTimes status_timestamps(const std::string& status, const std::optional<std::string>& ready_at,
                              const std::optional<std::string>& delivered_at, const std::string& timestamp) {
  // Starts from the stored times, so coming back to a status keeps its first moment, and going
  // straight to delivered leaves ready_at as it was.
  StatusTimes times{ready_at, delivered_at};
  if (status == core::STATUS_READY && empty_text(ready_at)) times.ready_at = timestamp;
  if (status == core::STATUS_DELIVERED && empty_text(delivered_at)) times.delivered_at = timestamp;
  return times;
}

}  // namespace zv::orders
