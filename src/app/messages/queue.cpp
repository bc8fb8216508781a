#include "app/messages/queue.h"

#include "app/core/clock.h"
#include "app/core/text.h"
#include "app/store/data_version.h"
#include "app/store/db.h"
#include "app/store/settings.h"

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

// Delivered orders with a phone and no review sent yet: how many have waited the delay (?1 is now,
// ?2 "-N days"), and when the first of the others will have (?3 "+N days"). An order with neither
// timestamp is never due.
constexpr const char* DUE_REVIEW_FIGURES = R"(
  SELECT SUM(w.delivered <= w.cutoff),
         datetime(MIN(CASE WHEN w.delivered > w.cutoff THEN w.delivered END), ?3)
  FROM (SELECT datetime(COALESCE(NULLIF(o.delivered_at, ''), NULLIF(o.updated_at, ''))) AS delivered,
               datetime(?1, ?2) AS cutoff
        FROM service_orders o
          JOIN clients c ON c.id = o.client_id
          JOIN devices d ON d.id = o.device_id
        WHERE o.status = 'Entregue'
          AND TRIM(COALESCE(c.phone, ''), ' ' || char(9, 10, 13)) <> ''
          AND NOT EXISTS (SELECT 1 FROM message_log m
                          WHERE m.order_id = o.id AND m.message_type = 'review' AND m.status = 'Enviada')) w)";

// SQLite writes "YYYY-MM-DD HH:MM:SS"; the program's clock writes a "T" between date and time.
std::string as_local_timestamp(std::string sqlite_datetime) {
  if (sqlite_datetime.size() > 10 && sqlite_datetime[10] == ' ') sqlite_datetime[10] = 'T';
  return sqlite_datetime;
}

}  // namespace

DueMessages due_messages(SQLite::Database& db, const std::string& now) {
  const store::Settings settings = store::get_settings(db);
  const int64_t delay = std::max<int64_t>(0, core::parse_int(store::setting_or(settings, "review_delay_days"), 3));
  DueMessages due;
  due.count = static_cast<int64_t>(store::query_number(db, DUE_READY_COUNT));
  SQLite::Statement review(db, DUE_REVIEW_FIGURES);
  review.bind(1, now);
  review.bind(2, std::to_string(-delay) + " days");
  review.bind(3, "+" + std::to_string(delay) + " days");
  if (review.executeStep()) {
    if (!review.getColumn(0).isNull()) due.count += review.getColumn(0).getInt64();
    if (!review.getColumn(1).isNull()) due.next_due_at = as_local_timestamp(review.getColumn(1).getString());
  }
  return due;
}

int64_t count_due_messages(SQLite::Database& db) { return due_messages(db, core::now_timestamp()).count; }

int64_t pending_message_count() {
  static store::SharedFigure<int64_t> shared;
  const std::string now = core::now_timestamp();
  try {
    return *shared.get("", now, [&] {
      SQLite::Database db = store::get_db();
      DueMessages due = due_messages(db, now);
      return store::SharedFigure<int64_t>::Computed{due.count, std::move(due.next_due_at)};
    });
  } catch (const std::exception&) {
    return 0;  // the count is a hint in the top bar; a page must render without it
  }
}

}  // namespace zv::messages
