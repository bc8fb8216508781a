#include "app/messages/queue.h"

#include "app/core/clock.h"
#include "app/store/db.h"
#include "app/store/settings.h"
#include "app/core/text.h"

#include <algorithm>

namespace zv::messages {
namespace {

constexpr const char* DUE_READY_COUNT = R"(
  SELECT COUNT(*) FROM service_orders o
    JOIN clients c ON c.id = o.client_id
    JOIN devices d ON d.id = o.device_id
  WHERE o.status = 'Pronto p/ Retirada'
    AND TRIM(COALESCE(c.phone, ''), ' ' || char(9, 10, 13)) <> ''
    AND NOT EXISTS (SELECT 1 FROM message_log m
                    WHERE m.order_id = o.id AND m.message_type = 'ready' AND m.status = 'Enviada'))";

constexpr const char* DUE_REVIEW_COUNT = R"(
  SELECT COUNT(*) FROM service_orders o
    JOIN clients c ON c.id = o.client_id
    JOIN devices d ON d.id = o.device_id
  WHERE o.status = 'Entregue'
    AND TRIM(COALESCE(c.phone, ''), ' ' || char(9, 10, 13)) <> ''
    AND datetime(COALESCE(NULLIF(o.delivered_at, ''), NULLIF(o.updated_at, ''))) <= datetime(?, ?)
    AND NOT EXISTS (SELECT 1 FROM message_log m
                    WHERE m.order_id = o.id AND m.message_type = 'review' AND m.status = 'Enviada'))";

}  // namespace

int64_t count_due_messages(SQLite::Database& db) {
  const store::Settings settings = store::get_settings(db);
  const int64_t delay = std::max<int64_t>(0, core::parse_int(store::setting_or(settings, "review_delay_days"), 3));
  const int64_t ready = static_cast<int64_t>(store::query_number(db, DUE_READY_COUNT));
  const std::string modifier = std::to_string(-delay) + " days";
  const int64_t review =
      static_cast<int64_t>(store::query_number(db, DUE_REVIEW_COUNT, core::now_timestamp(), modifier));
  return ready + review;
}

int64_t pending_message_count() {
  try {
    SQLite::Database db = store::get_db();
    return count_due_messages(db);
  } catch (const std::exception&) {
    return 0;  // the count is a hint in the top bar; a page must render without it
  }
}

}  // namespace zv::messages
