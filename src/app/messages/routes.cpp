#include "app/messages/routes.h"

#include "app/access/route_table.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/messages/queue.h"
#include "app/messages/render.h"
#include "app/messages/sending.h"
#include "app/messages/whatsapp.h"
#include "app/store/db.h"
#include "app/store/settings.h"
#include "app/web/write_action.h"

namespace zv::messages {
namespace {

using json = store::json;

// Streams a queue's rows with their rendered text and whether the phone has a WhatsApp number, one
// row at a time. The link itself is made by the send action: the page never shows it.
tmpl::RowStream queue_stream(SQLite::Statement& stmt, const std::string& template_text, const store::Settings& settings) {
  return [next = store::row_stream(stmt), &template_text, &settings](json& row) {
    if (!next(row)) return false;
    const json& phone = row["phone"];
    row["has_whatsapp"] = !normalize_whatsapp_phone(phone.is_string() ? phone.get_ref<const std::string&>() : "").empty();
    row["message_text"] = render_customer_message(template_text, row, settings);
    return true;
  };
}

// A refusal of the send action, as JSON or as a notice and a redirect.
web::Response refuse(web::Request& request, bool as_json, const char* notice, const std::string& back_to) {
  if (as_json) return web::Response::json_body({{"ok", false}, {"message", notice}}, 400);
  web::flash(request, notice, "error");
  return web::redirect_to(back_to);
}

}  // namespace

web::Response messages(web::Request& request) {
  store::Connection db = store::get_db(store::Reads::whole_tables);
  const store::Settings settings = store::get_settings(db);
  const int64_t delay = review_delay_days(settings);
  const std::string now = core::now_timestamp();
  // The counts are the ones every page's top bar takes, usually computed already.
  const DueMessages due = shared_due_messages(now);
  json values = {{"active", "messages"},
                 {"history", message_history(db)},
                 {"settings_values", settings},
                 {"review_delay", delay},
                 {"sent_today", messages_sent_on(db, core::today())},
                 {"ready_count", due.ready},
                 {"review_count", due.review}};
  // A big shop has tens of thousands of reviews due: the queues are written one row at a time.
  const std::string ready_template = store::setting_or(settings, message_template_key(MessageType::Ready));
  const std::string review_template = store::setting_or(settings, message_template_key(MessageType::Review));
  SQLite::Statement ready = due_queue_query(db, MessageType::Ready, now, delay);
  SQLite::Statement review = due_queue_query(db, MessageType::Review, now, delay);
  tmpl::RowStreams streams;
  streams["ready_messages"] = queue_stream(ready, ready_template, settings);
  streams["review_messages"] = queue_stream(review, review_template, settings);
  return web::render(request, "messages.html", std::move(values), streams);
}

web::Response send_customer_message(web::Request& request) {
  const bool as_json = request.wants_json();
  const auto type = message_type_from(request.path_param("message_type"));
  if (!type) throw NotFound();
  const int64_t order_id = request.path_int("order_id");
  const auto user_id = web::signed_in_user_id(request);
  const web::WriteAnswers answers = {};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    const PreparedMessage message = prepare_customer_message(db, order_id, *type);
    // Refusals write nothing; the empty transaction commits harmlessly.
    if (message.refusal == SendRefusal::NoReviewLink) return refuse(request, as_json, NO_REVIEW_LINK_NOTICE, "settings");
    if (message.refusal == SendRefusal::NoUsablePhone) return refuse(request, as_json, NO_USABLE_PHONE_NOTICE, "messages");
    record_customer_message(db, order_id, *type, message.text, user_id, core::now_timestamp());
    if (as_json) return web::Response::json_body({{"ok", true}, {"whatsapp_url", message.whatsapp_url}});
    return web::Response::redirect(message.whatsapp_url);
  });
}

void register_message_routes(web::App& app) {
  access::handle(app, "messages", messages);
  access::handle(app, "send_customer_message", send_customer_message);
}

}  // namespace zv::messages
