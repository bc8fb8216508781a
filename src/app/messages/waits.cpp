#include "app/messages/waits.h"

#include "app/core/statuses.h"
#include "app/store/schema_objects.h"

#include <optional>

namespace zv::messages {
namespace {

// What makes an order wait for a message of one type, and when the message is due.
struct DueRule {
  const char* order_status;
  const char* message_type;
  // The moment the entry has waited since, over the order `o`; oldest first in the queue.
  const char* waiting_since;
  // Whether the entry is due only once its moment lies the review delay before now (else at once).
  bool waits_for_delay;
};

// The review moment goes through datetime() so that timestamps with a "T" or a space compare
// alike, to the second; an order with neither timestamp has none and is never due.
constexpr DueRule READY_RULE = {core::STATUS_READY, MESSAGE_READY, "COALESCE(NULLIF(o.ready_at, ''), o.updated_at)",
                                false};
constexpr DueRule REVIEW_RULE = {core::STATUS_DELIVERED, MESSAGE_REVIEW,
                                 "datetime(COALESCE(NULLIF(o.delivered_at, ''), NULLIF(o.updated_at, '')))", true};
constexpr const DueRule* RULES[] = {&READY_RULE, &REVIEW_RULE};

const DueRule& rule_of(MessageType type) { return type == MessageType::Ready ? READY_RULE : REVIEW_RULE; }

// The words the rule compares with, as SQL: named parameters in the statements the program runs,
// quoted literals in the triggers (which cannot bind parameters).
struct RuleWords {
  std::string status;
  std::string type;
  std::string sent;
};

const RuleWords BOUND_WORDS = {":status", ":type", ":sent"};

std::string sql_literal(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

RuleWords literal_words(const DueRule& rule) {
  return {sql_literal(rule.order_status), sql_literal(rule.message_type), sql_literal(core::MESSAGE_SENT)};
}

constexpr const char* ORDERS_WITH_CLIENT = " FROM service_orders o JOIN clients c ON c.id = o.client_id";

// The orders waiting for a message of the rule's type, due or not yet: in the rule's status, with a
// phone that is not blank, and without a message of that type already sent (whenever it was sent, so
// an order that re-enters the status does not come back).
std::string waiting_condition(const RuleWords& words) {
  return " WHERE o.status = " + words.status +
         " AND TRIM(COALESCE(c.phone, ''), ' ' || char(9, 10, 13)) <> ''"
         " AND NOT EXISTS (SELECT 1 FROM message_log m WHERE m.order_id = o.id AND m.message_type = " +
         words.type + " AND m.status = " + words.sent + ")";
}

// Whether an entry waiting since `moment` is due now (binds :now and :delay), and whether it falls
// due later.
std::string due_condition(const DueRule& rule, const std::string& moment) {
  return rule.waits_for_delay ? moment + " <= datetime(:now, :delay)" : "1";
}
std::string later_condition(const DueRule& rule, const std::string& moment) {
  return rule.waits_for_delay ? moment + " > datetime(:now, :delay)" : "0";
}

// The order's own columns an entry and its text use, not all of them: a queue may list tens of
// thousands of orders, and their long texts would be read and dropped.
constexpr const char* LIST_COLUMNS =
    "o.id, o.os_number, o.client_id, o.device_id, o.status, o.created_at, o.updated_at, o.ready_at, o.delivered_at, "
    "c.name AS client_name, c.phone AS phone, d.brand AS brand, d.model AS model";

std::string figures_from_rule(const DueRule& rule) {
  return "SELECT COUNT(CASE WHEN " + due_condition(rule, "queued_at") + " THEN 1 END), datetime(MIN(CASE WHEN " +
         later_condition(rule, "queued_at") + " THEN queued_at END), :ahead) FROM (SELECT " + rule.waiting_since +
         " AS queued_at" + ORDERS_WITH_CLIENT + waiting_condition(BOUND_WORDS) + ")";
}

std::string queue_from_rule(const DueRule& rule) {
  return "SELECT *, CAST(julianday(:now) - julianday(queued_at) AS INTEGER) AS waiting_days FROM (SELECT " +
         std::string(LIST_COLUMNS) + ", " + rule.waiting_since + " AS queued_at" + ORDERS_WITH_CLIENT +
         " LEFT JOIN devices d ON d.id = o.device_id" + waiting_condition(BOUND_WORDS) + ") WHERE " +
         due_condition(rule, "queued_at") + " ORDER BY queued_at, os_number";
}

// Over the table the figures read a few pages whatever the size of the shop: the number waiting (kept
// by the counting triggers) less those not due yet (the few delivered within the delay, and those
// without any moment), and the earliest of those.
std::string figures_from_waits(const DueRule& rule) {
  const std::string waiting =
      "(SELECT COALESCE(SUM(waiting), 0) FROM message_wait_counts WHERE message_type = :type)";
  if (!rule.waits_for_delay) return "SELECT " + waiting + ", NULL";
  const std::string later = later_condition(rule, "waiting_since");
  return "SELECT " + waiting +
         " - (SELECT COUNT(*) FROM message_waits WHERE message_type = :type AND waiting_since IS NULL)"
         " - (SELECT COUNT(*) FROM message_waits WHERE message_type = :type AND " + later +
         "), (SELECT datetime(MIN(waiting_since), :ahead) FROM message_waits WHERE message_type = :type AND " + later +
         ")";
}

std::string queue_from_waits(const DueRule& rule) {
  return "SELECT " + std::string(LIST_COLUMNS) +
         ", w.waiting_since AS queued_at, CAST(julianday(:now) - julianday(w.waiting_since) AS INTEGER) AS "
         "waiting_days FROM message_waits w JOIN service_orders o ON o.id = w.order_id JOIN clients c ON c.id = "
         "o.client_id LEFT JOIN devices d ON d.id = o.device_id WHERE w.message_type = :type AND " +
         due_condition(rule, "w.waiting_since") + " ORDER BY w.waiting_since, o.os_number";
}

// The rule in the file, for the triggers and the rebuild: every waiting order of every type with its
// client and moment. A condition on order_id or client_id reaches each arm, so an order is looked up
// by its key.
std::string rule_view_definition() {
  std::string select;
  for (const DueRule* rule : RULES) {
    const RuleWords words = literal_words(*rule);
    if (!select.empty()) select += " UNION ALL ";
    select += "SELECT " + words.type + " AS message_type, o.id AS order_id, o.client_id AS client_id, " +
              rule->waiting_since + " AS waiting_since" + ORDERS_WITH_CLIENT + waiting_condition(words);
  }
  return "message_wait_rule AS " + select;
}

// The waiting orders the rule finds among those `scope` names (a condition over the view's columns;
// empty: all), as rows of the table.
std::string insert_waits_sql(const std::string& scope) {
  return "INSERT INTO message_waits (message_type, order_id, waiting_since) SELECT message_type, order_id, "
         "waiting_since FROM message_wait_rule" +
         (scope.empty() ? std::string() : " WHERE " + scope);
}

// The message types as a list of SQL literals: a key lookup per type in the table's primary key.
std::string type_list() {
  std::string list;
  for (const DueRule* rule : RULES) list += (list.empty() ? "" : ", ") + sql_literal(rule->message_type);
  return list;
}

void bind_if_named(SQLite::Statement& stmt, const char* name, const std::string& value) {
  if (const int index = stmt.getIndex(name); index > 0) stmt.bind(index, value);
}

void bind_words(SQLite::Statement& stmt, const DueRule& rule) {
  bind_if_named(stmt, ":status", rule.order_status);
  bind_if_named(stmt, ":type", rule.message_type);
  bind_if_named(stmt, ":sent", core::MESSAGE_SENT);
}

constexpr const char* TABLE_SQL = R"(CREATE TABLE IF NOT EXISTS message_waits (
    message_type TEXT NOT NULL,
    order_id INTEGER NOT NULL,
    waiting_since TEXT,
    PRIMARY KEY (message_type, order_id)
) WITHOUT ROWID)";
constexpr const char* INDEX_SQL =
    "CREATE INDEX IF NOT EXISTS idx_message_waits_since ON message_waits(message_type, waiting_since)";
// How many orders wait for each type, kept with the table by the two counting triggers below.
constexpr const char* COUNTS_SQL = R"(CREATE TABLE IF NOT EXISTS message_wait_counts (
    message_type TEXT PRIMARY KEY,
    waiting INTEGER NOT NULL
) WITHOUT ROWID)";

// The orders a write touches: given by id, or all orders of the given clients.
enum class Scope { Orders, ClientsOrders };

struct TriggerSpec {
  const char* name;
  const char* event;
  Scope scope;
  const char* id;            // the id the write leaves, from NEW or OLD
  const char* old_id = "";   // for an update, the id before it (it may differ)
};

// Every write that can change what the rule reads: an order's status, client or moments; a message
// logged, changed or removed; a client's phone, or the client itself.
constexpr TriggerSpec TRIGGERS[] = {
    {"message_waits_order_insert", "AFTER INSERT ON service_orders", Scope::Orders, "NEW.id"},
    {"message_waits_order_update",
     "AFTER UPDATE OF id, status, client_id, ready_at, delivered_at, updated_at ON service_orders", Scope::Orders,
     "NEW.id", "OLD.id"},
    {"message_waits_order_delete", "AFTER DELETE ON service_orders", Scope::Orders, "OLD.id"},
    {"message_waits_log_insert", "AFTER INSERT ON message_log", Scope::Orders, "NEW.order_id"},
    {"message_waits_log_update", "AFTER UPDATE OF order_id, message_type, status ON message_log", Scope::Orders,
     "NEW.order_id", "OLD.order_id"},
    {"message_waits_log_delete", "AFTER DELETE ON message_log", Scope::Orders, "OLD.order_id"},
    {"message_waits_client_insert", "AFTER INSERT ON clients", Scope::ClientsOrders, "NEW.id"},
    {"message_waits_client_update", "AFTER UPDATE OF id, phone ON clients", Scope::ClientsOrders, "NEW.id", "OLD.id"},
    {"message_waits_client_delete", "AFTER DELETE ON clients", Scope::ClientsOrders, "OLD.id"},
};

// The trigger from its name on, as SQLite keeps it in sqlite_master after "CREATE TRIGGER ". Each id
// is recomputed by its own statement, compared by equality: the planner then looks the order (or the
// client's orders) up by key, where a list of ids would let it walk every order of the status.
std::string trigger_definition(const TriggerSpec& trigger) {
  const bool two_ids = *trigger.old_id != '\0';
  const std::string ids = two_ids ? std::string(trigger.id) + ", " + trigger.old_id : trigger.id;
  const std::string orders =
      trigger.scope == Scope::Orders ? ids : "SELECT id FROM service_orders WHERE client_id IN (" + ids + ")";
  const std::string column = trigger.scope == Scope::Orders ? "order_id = " : "client_id = ";
  std::string body = "  DELETE FROM message_waits WHERE message_type IN (" + type_list() + ") AND order_id IN (" +
                     orders + ");\n";
  body += "  " + insert_waits_sql(column + trigger.id) + ";\n";
  if (two_ids)
    body += "  " + insert_waits_sql(column + trigger.old_id + " AND " + trigger.old_id + " <> " + trigger.id) + ";\n";
  return std::string(trigger.name) + " " + trigger.event + " BEGIN\n" + body + "END";
}

// The counts follow the table's rows.
const std::vector<std::pair<std::string, std::string>> COUNT_TRIGGERS = {
    {"message_waits_count_insert",
     "message_waits_count_insert AFTER INSERT ON message_waits BEGIN\n"
     "  INSERT INTO message_wait_counts (message_type, waiting) VALUES (NEW.message_type, 1)\n"
     "    ON CONFLICT (message_type) DO UPDATE SET waiting = waiting + 1;\n"
     "END"},
    {"message_waits_count_delete",
     "message_waits_count_delete AFTER DELETE ON message_waits BEGIN\n"
     "  UPDATE message_wait_counts SET waiting = waiting - 1 WHERE message_type = OLD.message_type;\n"
     "END"},
    {"message_waits_count_update",
     "message_waits_count_update AFTER UPDATE OF message_type ON message_waits BEGIN\n"
     "  UPDATE message_wait_counts SET waiting = waiting - 1 WHERE message_type = OLD.message_type;\n"
     "  INSERT INTO message_wait_counts (message_type, waiting) VALUES (NEW.message_type, 1)\n"
     "    ON CONFLICT (message_type) DO UPDATE SET waiting = waiting + 1;\n"
     "END"},
};

// (name, definition from the name on) of every trigger, in creation order.
const std::vector<std::pair<std::string, std::string>>& trigger_definitions() {
  static const std::vector<std::pair<std::string, std::string>> definitions = [] {
    std::vector<std::pair<std::string, std::string>> made;
    for (const TriggerSpec& trigger : TRIGGERS) made.emplace_back(trigger.name, trigger_definition(trigger));
    for (const auto& counting : COUNT_TRIGGERS) made.push_back(counting);
    return made;
  }();
  return definitions;
}

}  // namespace

const char* message_type_word(MessageType type) { return rule_of(type).message_type; }

std::string due_figures_sql(MessageType type, DueSource source) {
  return source == DueSource::Waits ? figures_from_waits(rule_of(type)) : figures_from_rule(rule_of(type));
}

std::string due_queue_sql(MessageType type, DueSource source) {
  return source == DueSource::Waits ? queue_from_waits(rule_of(type)) : queue_from_rule(rule_of(type));
}

void bind_due_rule(SQLite::Statement& stmt, MessageType type, const std::string& now, int64_t review_delay) {
  bind_words(stmt, rule_of(type));
  bind_if_named(stmt, ":now", now);
  bind_if_named(stmt, ":delay", std::to_string(-review_delay) + " days");
  bind_if_named(stmt, ":ahead", "+" + std::to_string(review_delay) + " days");
}

const std::vector<std::pair<std::string, std::string>>& message_wait_triggers() {
  static const std::vector<std::pair<std::string, std::string>> triggers = [] {
    std::vector<std::pair<std::string, std::string>> made;
    for (const auto& [name, definition] : trigger_definitions())
      made.emplace_back(name, "CREATE TRIGGER IF NOT EXISTS " + definition);
    return made;
  }();
  return triggers;
}

void rebuild_message_waits(SQLite::Database& db) {
  db.exec("DELETE FROM message_waits");
  db.exec(insert_waits_sql(""));
  // The counting triggers followed every row; counted afresh all the same, so that counts a file
  // brought from elsewhere come out right too.
  db.exec("DELETE FROM message_wait_counts");
  db.exec("INSERT INTO message_wait_counts (message_type, waiting) SELECT message_type, COUNT(*) FROM message_waits "
          "GROUP BY message_type");
}

void prepare_message_waits(SQLite::Database& db) {
  // Start-up, before any request: the tables, the rule, the triggers and the rows change together or
  // not at all.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // Rows the triggers did not keep can only come from a time without them, or without this rule: a
  // file of an older version or an archive made by one (no tables), writes while a trigger was
  // missing, an earlier rule. The refill reads every order; a start that finds all in place skips it.
  bool refill = !store::stored_sql(db, "table", "message_waits") || !store::stored_sql(db, "table", "message_wait_counts");
  db.exec(TABLE_SQL);
  db.exec(INDEX_SQL);
  db.exec(COUNTS_SQL);
  refill = store::create_or_replace(db, "VIEW", "message_wait_rule", rule_view_definition()) || refill;
  for (const auto& [name, definition] : trigger_definitions())
    refill = store::create_or_replace(db, "TRIGGER", name, definition) || refill;
  // Counts that disagree with the rows (a hand edit, say); both counts read pages, not rows.
  refill = refill || db.execAndGet("SELECT (SELECT COUNT(*) FROM message_waits) <> "
                                   "(SELECT COALESCE(SUM(waiting), 0) FROM message_wait_counts)")
                             .getInt() != 0;
  if (refill) rebuild_message_waits(db);
  transaction.commit();
}

}  // namespace zv::messages
