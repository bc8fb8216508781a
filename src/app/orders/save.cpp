/*
 * Reads an order joined with its client and device, and turns form values into what the order
 * stores. A new order's warranty text is checked strictly and can throw UserError, while an edit
 * falls back to a default instead. Accessories go to one comma-joined text and back. Status
 * moments come from status_timestamps, with a fresh moment when an edit enters the ready or
 * delivered status.
 */
#include "app/orders/save.h"

#include "app/core/errors.h"
#include "app/core/statuses.h"
#include "app/core/text.h"
#include "app/orders/checklist.h"

#include <algorithm>

namespace zv::orders {

std::optional<json> load_order(SQLite::Database& db, int64_t order_id) {
  return store::query_row(db,
                          "SELECT o.*, c.name AS client_name, c.phone, c.cpf, c.email, d.device_type, d.brand,"
                          " d.model, d.imei, d.color, d.unlock_type, d.device_password, d.device_pattern"
                          " FROM service_orders o JOIN clients c ON c.id = o.client_id"
                          " JOIN devices d ON d.id = o.device_id WHERE o.id = ?",
                          order_id);
}

namespace {

constexpr int64_t DEFAULT_WARRANTY_DAYS = 90;

// "-5", "+12", " 30 ": an optional sign and digits between blanks.
std::optional<int64_t> strict_whole(const std::string& text) {
  const std::string t = core::trim(text);
  size_t start = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // A lone sign or blank text has no digits left and is refused. The limit of 12 digits keeps
  // std::stoll below from overflowing and throwing.
  if (t.size() == start || t.size() - start > 12) return std::nullopt;
  for (size_t i = start; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  return std::stoll(t);
}

}  // namespace

int64_t new_order_warranty_days(const std::optional<std::string>& posted) {
  // A missing field counts like a blank one, so only text that is present and not a whole number
  // reaches the error.
  if (!posted || core::trim(*posted).empty()) return DEFAULT_WARRANTY_DAYS;
  const std::optional<int64_t> days = strict_whole(*posted);
  if (!days) throw UserError("Os dias de garantia precisam ser um número inteiro.");
  return *days;
}

int64_t edited_warranty_days(const std::optional<std::string>& posted) {
  // A negative number is raised to 0, whereas new_order_warranty_days keeps it.
  return std::max<int64_t>(0, core::parse_int(posted, DEFAULT_WARRANTY_DAYS));
}

std::string accessories_text(const std::vector<std::string>& posted) {
  std::string text;
  for (size_t i = 0; i < posted.size(); ++i) {
    if (i > 0) text += ", ";
    text += posted[i];
  }
  return text;
}

std::vector<std::string> accessory_values(const std::optional<std::string>& stored) {
  std::vector<std::string> values;
  if (!stored) return values;
  size_t start = 0;
  // The bound includes size() because a trailing comma leaves start there; the last, empty piece
  // is then dropped. "Capa,, Chip," gives "Capa" and "Chip".
  while (start <= stored->size()) {
    const size_t comma = stored->find(',', start);
    const size_t end = comma == std::string::npos ? stored->size() : comma;
    std::string piece = core::trim(std::string_view(*stored).substr(start, end - start));
    if (!piece.empty()) values.push_back(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return values;
}

StatusTimes edited_status_timestamps(const std::string& posted_status, const std::string& stored_status,
                                     const std::optional<std::string>& ready_at,
                                     const std::optional<std::string>& delivered_at, const std::string& timestamp) {
  StatusTimes times = status_timestamps(posted_status, ready_at, delivered_at, timestamp);
  // Only a change of status restarts the moment; saving an order that is already ready keeps what
  // status_timestamps returned.
  if (posted_status == core::STATUS_READY && stored_status != core::STATUS_READY) times.ready_at = timestamp;
  if (posted_status == core::STATUS_DELIVERED && stored_status != core::STATUS_DELIVERED) times.delivered_at = timestamp;
  return times;
}

}  // namespace zv::orders
