/*
 * Works out which ready and review messages are due, and reads the log of sent ones. The count and
 * the queue both bind their SQL through bind_due_rule, so they follow one rule when given the same
 * time, delay and source. shared_due_messages keeps the count until the database changes or the
 * next message falls due, and pending_message_count turns its failures into 0.
 */
#include "app/messages/queue.h"

#include "app/core/clock.h"
#include "app/core/text.h"
#include "app/store/data_version.h"
#include "app/store/db.h"

#include <algorithm>

namespace zv::messages {
namespace {

// SQLite writes "YYYY-MM-DD HH:MM:SS"; the program's clock writes a "T" between date and time.
std::string as_local_timestamp(std::string sqlite_datetime) {
  // Index 10 follows the ten characters of the date. Without the "T" the text would not compare
  // correctly with the program's timestamps, since a space sorts before it.
  if (sqlite_datetime.size() > 10 && sqlite_datetime[10] == ' ') sqlite_datetime[10] = 'T';
  return sqlite_datetime;
}

}  // namespace

std::optional<MessageType> message_type_from(std::string_view word) {
  if (word == MESSAGE_READY) return MessageType::Ready;
  if (word == MESSAGE_REVIEW) return MessageType::Review;
  return std::nullopt;
}

// Every type other than Ready gets the review template, so a new type needs its own branch.
const char* message_template_key(MessageType type) {
  return type == MessageType::Ready ? "ready_message_template" : "review_message_template";
}

// A negative setting is raised to 0.
int64_t review_delay_days(const store::Settings& settings) {
  return std::max<int64_t>(0, core::parse_int(store::setting_or(settings, "review_delay_days"), 3));
}

DueMessages due_messages(SQLite::Database& db, const std::string& now, DueSource source) {
  const int64_t delay = review_delay_days(store::get_settings(db));
  DueMessages due;
  for (const MessageType type : {MessageType::Ready, MessageType::Review}) {
    SQLite::Statement figures(db, due_figures_sql(type, source));
    bind_due_rule(figures, type, now, delay);
    if (!figures.executeStep()) continue;
    (type == MessageType::Ready ? due.ready : due.review) = figures.getColumn(0).getInt64();
    if (!figures.getColumn(1).isNull()) {
      const std::string falls_due = as_local_timestamp(figures.getColumn(1).getString());
      // Both texts have the same form, so comparing them as text finds the earlier time; an empty
      // next_due_at means none has been found yet.
      if (due.next_due_at.empty() || falls_due < due.next_due_at) due.next_due_at = falls_due;
    }
  }
  due.count = due.ready + due.review;
  return due;
}

int64_t count_due_messages(SQLite::Database& db) { return due_messages(db, core::now_timestamp()).count; }

DueMessages shared_due_messages(const std::string& now) {
  static store::SharedFigure<DueMessages> shared;
  return *shared.get("", now, [&] {
    DueMessages due = due_messages(store::get_db(), now);
    // Copied before `due` is moved, because the braces below are evaluated left to right.
    std::string expires_at = due.next_due_at;
    return store::SharedFigure<DueMessages>::Computed{std::move(due), std::move(expires_at)};
  });
}

int64_t pending_message_count() {
  try {
    return shared_due_messages(core::now_timestamp()).count;
  } catch (const std::exception&) {
    return 0;  // the count is a hint in the top bar; a page must render without it
  }
}

// The statement comes back bound but not yet stepped, and the connection must outlive it.
SQLite::Statement due_queue_query(SQLite::Database& db, MessageType type, const std::string& now,
                                  int64_t review_delay, DueSource source) {
  SQLite::Statement stmt(db, due_queue_sql(type, source));
  bind_due_rule(stmt, type, now, review_delay);
  return stmt;
}

// The limit applies before the joins, so only the kept rows are looked up. Left joins retain
// messages whose order or client is gone, and the outer ORDER BY is needed because a join promises
// no order.
store::json message_history(SQLite::Database& db, int64_t limit) {
  return store::query_rows(db, R"(
    SELECT m.*, o.os_number AS os_number, o.client_id AS client_id, c.name AS client_name, c.phone AS phone,
           d.brand AS brand, d.model AS model, u.display_name AS user_name
    FROM (SELECT * FROM message_log ORDER BY sent_at DESC, id DESC LIMIT ?) m
      LEFT JOIN service_orders o ON o.id = m.order_id
      LEFT JOIN clients c ON c.id = o.client_id
      LEFT JOIN devices d ON d.id = o.device_id
      LEFT JOIN users u ON u.id = m.user_id
    ORDER BY m.sent_at DESC, m.id DESC)", limit);
}

int64_t messages_sent_on(SQLite::Database& db, const std::string& date) {
  // A range over the text keeps to the index on sent_at; "~" sorts after the "T" and the space that
  // may follow the date.
  return static_cast<int64_t>(
      store::query_number(db, "SELECT COUNT(*) FROM message_log WHERE sent_at >= ?1 AND sent_at < ?1 || '~'", date));
}

}  // namespace zv::messages
