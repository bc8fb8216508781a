#include "app/messages/queue.h"

#include "app/core/clock.h"
#include "app/core/statuses.h"
#include "app/core/text.h"
#include "app/store/data_version.h"

#include <algorithm>

namespace zv::messages {
namespace {

// What makes a message of one type due, as SQL over the orders with their client and device.
struct DueRule {
  const char* order_status;
  const char* message_type;
  // The moment the entry has waited since, oldest first in the queue.
  const char* waiting_since;
  // Whether the entry is due, over the column queued_at; binds :now and :delay ("-3 days").
  const char* due;
};

// The review moment goes through datetime() so that timestamps with a "T" or a space compare
// alike, to the second; an order with neither timestamp has none and is never due.
constexpr DueRule READY_RULE = {core::STATUS_READY, MESSAGE_READY, "COALESCE(NULLIF(o.ready_at, ''), o.updated_at)",
                                "1"};
constexpr DueRule REVIEW_RULE = {core::STATUS_DELIVERED, MESSAGE_REVIEW,
                                 "datetime(COALESCE(NULLIF(o.delivered_at, ''), NULLIF(o.updated_at, '')))",
                                 "queued_at <= datetime(:now, :delay)"};

const DueRule& rule_of(MessageType type) { return type == MessageType::Ready ? READY_RULE : REVIEW_RULE; }

// The orders waiting for a message of the rule's type, due or not yet: in the rule's status, with a
// phone that is not blank, and without a message of that type already sent (whenever it was sent, so
// an order that re-enters the status does not come back). Binds :status, :type and :sent.
constexpr const char* WAITING_ORDERS = R"(
    WHERE o.status = :status
      AND TRIM(COALESCE(c.phone, ''), ' ' || char(9, 10, 13)) <> ''
      AND NOT EXISTS (SELECT 1 FROM message_log m
                      WHERE m.order_id = o.id AND m.message_type = :type AND m.status = :sent))";

// The waiting orders with the columns a list shows, or (for counting) only their moment: the count
// runs after every commit and reads no more than it needs.
enum class Columns { ForList, ForCount };

std::string waiting_orders_sql(const DueRule& rule, Columns columns) {
  if (columns == Columns::ForCount)
    return std::string("SELECT ") + rule.waiting_since +
           " AS queued_at FROM service_orders o JOIN clients c ON c.id = o.client_id" + WAITING_ORDERS;
  // The order's own columns an entry and its text use, not all of them: a queue may list tens of
  // thousands of orders, and their long texts would be read and dropped.
  return std::string("SELECT o.id, o.os_number, o.client_id, o.device_id, o.status, o.created_at, o.updated_at, "
                     "o.ready_at, o.delivered_at, c.name AS client_name, c.phone AS phone, d.brand AS brand, "
                     "d.model AS model, ") +
         rule.waiting_since +
         " AS queued_at FROM service_orders o JOIN clients c ON c.id = o.client_id"
         " LEFT JOIN devices d ON d.id = o.device_id" +
         WAITING_ORDERS;
}

// How many are due, and when the first of the others falls due (binds :ahead, "+3 days").
std::string figures_sql(const DueRule& rule) {
  return std::string("SELECT COUNT(CASE WHEN ") + rule.due + " THEN 1 END), datetime(MIN(CASE WHEN NOT (" +
         rule.due + ") THEN queued_at END), :ahead) FROM (" + waiting_orders_sql(rule, Columns::ForCount) + ")";
}

std::string queue_sql(const DueRule& rule) {
  return "SELECT *, CAST(julianday(:now) - julianday(queued_at) AS INTEGER) AS waiting_days FROM (" +
         waiting_orders_sql(rule, Columns::ForList) + ") WHERE " + rule.due + " ORDER BY queued_at, os_number";
}

void bind_if_named(SQLite::Statement& stmt, const char* name, const std::string& value) {
  if (const int index = stmt.getIndex(name); index > 0) stmt.bind(index, value);
}

void bind_rule(SQLite::Statement& stmt, const DueRule& rule, const std::string& now, int64_t review_delay) {
  stmt.bind(":status", rule.order_status);
  stmt.bind(":type", rule.message_type);
  stmt.bind(":sent", core::MESSAGE_SENT);
  bind_if_named(stmt, ":now", now);
  bind_if_named(stmt, ":delay", std::to_string(-review_delay) + " days");
  bind_if_named(stmt, ":ahead", "+" + std::to_string(review_delay) + " days");
}

// SQLite writes "YYYY-MM-DD HH:MM:SS"; the program's clock writes a "T" between date and time.
std::string as_local_timestamp(std::string sqlite_datetime) {
  if (sqlite_datetime.size() > 10 && sqlite_datetime[10] == ' ') sqlite_datetime[10] = 'T';
  return sqlite_datetime;
}

}  // namespace

std::optional<MessageType> message_type_from(std::string_view word) {
  if (word == MESSAGE_READY) return MessageType::Ready;
  if (word == MESSAGE_REVIEW) return MessageType::Review;
  return std::nullopt;
}

const char* message_type_word(MessageType type) { return rule_of(type).message_type; }

const char* message_template_key(MessageType type) {
  return type == MessageType::Ready ? "ready_message_template" : "review_message_template";
}

std::string due_figures_sql(MessageType type) { return figures_sql(rule_of(type)); }

std::string due_queue_sql(MessageType type) { return queue_sql(rule_of(type)); }

void bind_due_rule(SQLite::Statement& stmt, MessageType type, const std::string& now, int64_t review_delay) {
  bind_rule(stmt, rule_of(type), now, review_delay);
}

int64_t review_delay_days(const store::Settings& settings) {
  return std::max<int64_t>(0, core::parse_int(store::setting_or(settings, "review_delay_days"), 3));
}

DueMessages due_messages(SQLite::Database& db, const std::string& now) {
  const int64_t delay = review_delay_days(store::get_settings(db));
  DueMessages due;
  for (const DueRule* rule : {&READY_RULE, &REVIEW_RULE}) {
    SQLite::Statement figures(db, figures_sql(*rule));
    bind_rule(figures, *rule, now, delay);
    if (!figures.executeStep()) continue;
    (rule == &READY_RULE ? due.ready : due.review) = figures.getColumn(0).getInt64();
    if (!figures.getColumn(1).isNull()) {
      const std::string falls_due = as_local_timestamp(figures.getColumn(1).getString());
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
    SQLite::Database db = store::get_db();
    DueMessages due = due_messages(db, now);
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

SQLite::Statement due_queue_query(SQLite::Database& db, MessageType type, const std::string& now,
                                  int64_t review_delay) {
  const DueRule& rule = rule_of(type);
  SQLite::Statement stmt(db, queue_sql(rule));
  bind_rule(stmt, rule, now, review_delay);
  return stmt;
}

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
