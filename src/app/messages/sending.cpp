/*
 * Preparing a message reads the order and the settings and yields either a refusal or a text with
 * its link; recording one inserts its log row. The caller checks the refusal in between. Both use
 * the caller's connection, so they can share its transaction.
 */
#include "app/messages/sending.h"

#include "app/core/errors.h"
#include "app/core/statuses.h"
#include "app/core/text.h"
#include "app/messages/render.h"
#include "app/messages/whatsapp.h"
#include "app/store/settings.h"

namespace zv::messages {

// The left joins keep an order whose client or device row is gone; its joined fields are then
// null.
std::optional<store::json> message_order(SQLite::Database& db, int64_t order_id) {
  return store::query_row(db, R"(
    SELECT o.*, c.name AS client_name, c.phone AS phone, d.brand AS brand, d.model AS model
    FROM service_orders o
      LEFT JOIN clients c ON c.id = o.client_id
      LEFT JOIN devices d ON d.id = o.device_id
    WHERE o.id = ?)", order_id);
}

PreparedMessage prepare_customer_message(SQLite::Database& db, int64_t order_id, MessageType type) {
  const std::optional<store::json> order = message_order(db, order_id);
  if (!order) throw NotFound();
  const store::Settings settings = store::get_settings(db);
  PreparedMessage prepared;
  // Checked before rendering, so this refusal leaves the text empty, while the phone refusal below
  // still carries the rendered text.
  if (type == MessageType::Review && core::trim(store::setting_or(settings, "google_review_url")).empty()) {
    prepared.refusal = SendRefusal::NoReviewLink;
    return prepared;
  }
  prepared.text = render_customer_message(store::setting_or(settings, message_template_key(type)), *order, settings);
  const auto phone = order->find("phone");
  prepared.whatsapp_url =
      whatsapp_url(phone != order->end() && phone->is_string() ? phone->get<std::string>() : "", prepared.text);
  if (prepared.whatsapp_url.empty()) prepared.refusal = SendRefusal::NoUsablePhone;
  return prepared;
}

void record_customer_message(SQLite::Database& db, int64_t order_id, MessageType type, const std::string& text,
                             std::optional<int64_t> user_id, const std::string& sent_at) {
  SQLite::Statement insert(db, R"(INSERT INTO message_log (order_id, message_type, message_text, status, sent_at, user_id)
                                  VALUES (?, ?, ?, ?, ?, ?))");
  insert.bind(1, order_id);
  insert.bind(2, message_type_word(type));
  insert.bind(3, text);
  // The waiting rule looks for this status together with the type word, so the insert takes the
  // order out of that type's queue through the log trigger.
  insert.bind(4, core::MESSAGE_SENT);
  insert.bind(5, sent_at);
  store::bind_optional(insert, 6, user_id);
  insert.exec();
}

}  // namespace zv::messages
