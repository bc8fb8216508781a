// The table of orders waiting for a customer message, kept by triggers in the file: after every kind
// of write, made by this process or by another one straight into the file, the table, the due count
// and both queues equal what the rule computes over the orders, clients and message log. Start-up
// fills the table of a file that lacks it and mends one written without the triggers.
#include "app/core/clock.h"
#include "app/messages/queue.h"
#include "app/store/init_db.h"
#include "support/test_support.h"

#include "other_process.h"

#include <gtest/gtest.h>

namespace zv::messages {
namespace {

constexpr const char* NOW = "2026-03-15T16:20:00";

constexpr const char* FIXTURE = R"(
  INSERT INTO clients (id, name, phone, created_at) VALUES
    (1, 'Ana Souza', '(11) 98765-4321', '2026-01-02T10:00:00'),
    (2, 'Bruno Lima', '21 99999-0000', '2026-01-03T10:00:00'),
    (3, 'Carla', '  ', '2026-01-04T10:00:00'),
    (4, 'Davi', NULL, '2026-01-05T10:00:00'),
    (5, 'Elisa', '31 3333-4444', '2026-01-06T10:00:00');
  INSERT INTO devices (id, client_id, brand, model, created_at) VALUES
    (1, 1, 'Samsung', 'A12', '2026-01-02T10:00:00'), (2, 2, 'Apple', 'iPhone 11', '2026-01-03T10:00:00'),
    (3, 3, 'LG', 'K62', '2026-01-04T10:00:00'), (4, 4, 'Moto', 'G8', '2026-01-05T10:00:00'),
    (5, 5, 'Xiaomi', 'Note 9', '2026-01-06T10:00:00');
  INSERT INTO service_orders (id, os_number, client_id, device_id, status, created_at, updated_at, ready_at, delivered_at) VALUES
    (1, 101, 1, 1, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-14T09:00:00', '2026-03-14T09:00:00', NULL),
    (2, 102, 2, 2, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-13T09:00:00', '', NULL),
    (3, 103, 3, 3, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-13T09:00:00', '2026-03-13T09:00:00', NULL),
    (4, 104, 1, 1, 'Entregue', '2026-03-01T09:00:00', '2026-03-10T09:00:00', NULL, '2026-03-10T09:00:00'),
    (5, 105, 2, 2, 'Entregue', '2026-03-01T09:00:00', '2026-03-14T09:00:00', NULL, '2026-03-14 09:00:00'),
    (6, 106, 4, 4, 'Entregue', '2026-03-01T09:00:00', '2026-03-02T09:00:00', NULL, '2026-03-02T09:00:00'),
    (7, 107, 5, 5, 'Em Reparo', '2026-03-01T09:00:00', '2026-03-01T09:00:00', NULL, NULL),
    (8, 108, 5, 5, 'Entregue', '2026-02-01T09:00:00', '2026-02-10T09:00:00', NULL, ''),
    (9, 109, 1, 1, 'Entregue', '2026-02-01T09:00:00', '', NULL, '');
  INSERT INTO message_log (id, order_id, message_type, message_text, status, sent_at) VALUES
    (1, 8, 'ready', 'x', 'Enviada', '2026-02-09T09:00:00'),
    (2, 4, 'review', 'x', 'Falhou', '2026-03-14T09:00:00');
)";

// Every kind of write the rule reads, in sequence; each starts from the state the ones before left.
const std::vector<std::pair<std::string, std::string>> WRITES = {
    {"new order ready for pickup",
     "INSERT INTO service_orders (id, os_number, client_id, device_id, status, created_at, updated_at, ready_at) "
     "VALUES (10, 110, 5, 5, 'Pronto p/ Retirada', '2026-03-15T10:00:00', '2026-03-15T10:00:00', '2026-03-15T10:00:00')"},
    {"new order received", "INSERT INTO service_orders (id, os_number, client_id, device_id, status, created_at, "
                           "updated_at) VALUES (11, 111, 1, 1, 'Recebido', '2026-03-15T11:00:00', '2026-03-15T11:00:00')"},
    {"status into ready", "UPDATE service_orders SET status = 'Pronto p/ Retirada', ready_at = '2026-03-15T12:00:00', "
                          "updated_at = '2026-03-15T12:00:00' WHERE id = 7"},
    {"status out of ready", "UPDATE service_orders SET status = 'Em Reparo' WHERE id = 2"},
    {"delivered", "UPDATE service_orders SET status = 'Entregue', delivered_at = '2026-03-15T13:00:00' WHERE id = 1"},
    {"delivered moment moved back", "UPDATE service_orders SET delivered_at = '2026-03-01T08:00:00' WHERE id = 1"},
    {"delivered moment blanked", "UPDATE service_orders SET delivered_at = '' WHERE id = 5"},
    {"updated moment alone", "UPDATE service_orders SET updated_at = '2026-03-05 07:30:00' WHERE id = 5"},
    {"ready moment edited", "UPDATE service_orders SET ready_at = '2026-03-01T07:00:00' WHERE id = 10"},
    {"delivered back to ready", "UPDATE service_orders SET status = 'Pronto p/ Retirada' WHERE id = 4"},
    {"order moved to a client without phone", "UPDATE service_orders SET client_id = 3 WHERE id = 10"},
    {"client phone set", "UPDATE clients SET phone = '11 91234-5678' WHERE id = 3"},
    {"client phone blanked", "UPDATE clients SET phone = ' ' || char(9) WHERE id = 2"},
    {"client phone changed", "UPDATE clients SET phone = '0055 11 97777-0000' WHERE id = 1"},
    {"client without phone gets one", "UPDATE clients SET phone = '31 98888-1111' WHERE id = 4"},
    {"ready message sent", "INSERT INTO message_log (id, order_id, message_type, message_text, status, sent_at) "
                           "VALUES (3, 10, 'ready', 'x', 'Enviada', '2026-03-15T14:00:00')"},
    {"review message failed", "INSERT INTO message_log (id, order_id, message_type, message_text, status, sent_at) "
                              "VALUES (4, 6, 'review', 'x', 'Falhou', '2026-03-15T14:00:00')"},
    {"failed message marked sent", "UPDATE message_log SET status = 'Enviada' WHERE id = 4"},
    {"message moved to another order", "UPDATE message_log SET order_id = 1, message_type = 'review' WHERE id = 3"},
    {"message row deleted", "DELETE FROM message_log WHERE id = 4"},
    {"many orders at once", "UPDATE service_orders SET status = 'Entregue', delivered_at = '2026-03-11T10:00:00' "
                            "WHERE status = 'Pronto p/ Retirada'"},
    {"order deleted with its messages", "DELETE FROM service_orders WHERE id = 1"},
    {"order renumbered", "UPDATE service_orders SET id = 20 WHERE id = 5"},
    {"client deleted while its orders remain",
     "PRAGMA foreign_keys = OFF; DELETE FROM clients WHERE id = 5; PRAGMA foreign_keys = ON"},
    {"client of those orders registered again",
     "INSERT INTO clients (id, name, phone, created_at) VALUES (5, 'Elisa', '31 3333-4444', '2026-03-15T15:00:00')"},
    {"client deleted without orders",
     "INSERT INTO clients (id, name, phone, created_at) VALUES (6, 'F', '1', '2026-03-15T15:00:00'); "
     "DELETE FROM clients WHERE id = 6"},
};

store::json rows_of(SQLite::Database& db, const std::string& sql) { return store::query_rows(db, sql); }

store::json queue_rows(SQLite::Database& db, MessageType type, const std::string& now, DueSource source) {
  SQLite::Statement stmt = due_queue_query(db, type, now, review_delay_days(store::get_settings(db)), source);
  store::json rows = store::json::array();
  while (stmt.executeStep()) rows.push_back(store::row_to_json(stmt));
  return rows;
}

class MessageWaits : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    core::pin_clock(NOW);
    SQLite::Database db = app.db();
    db.exec(FIXTURE);
  }
  void TearDown() override { core::pin_clock(std::nullopt); }

  void write(const std::string& sql) {
    if (GetParam()) {
      test::write_from_another_process(app.paths().db_path.string(), sql);
    } else {
      SQLite::Database db = app.db();
      db.exec(sql);
    }
  }

  // The table holds exactly what a rebuild from the rule writes; the count and the queues read from
  // it equal those computed by the rule, now and ten days on; the shared count too.
  void expect_table_follows_rule(const std::string& after) {
    SQLite::Database db = app.db();
    const std::string table_sql = "SELECT * FROM message_waits ORDER BY message_type, order_id";
    const store::json kept = rows_of(db, table_sql);
    db.exec("SAVEPOINT rebuild");
    rebuild_message_waits(db);
    const store::json rebuilt = rows_of(db, table_sql);
    db.exec("ROLLBACK TO rebuild; RELEASE rebuild");
    EXPECT_EQ(kept, rebuilt) << after;
    for (const char* now : {NOW, "2026-03-25T16:20:00"}) {
      const DueMessages waits = due_messages(db, now, DueSource::Waits);
      const DueMessages rule = due_messages(db, now, DueSource::Rule);
      EXPECT_EQ(waits.ready, rule.ready) << after << " at " << now;
      EXPECT_EQ(waits.review, rule.review) << after << " at " << now;
      EXPECT_EQ(waits.next_due_at, rule.next_due_at) << after << " at " << now;
      for (const MessageType type : {MessageType::Ready, MessageType::Review})
        EXPECT_EQ(queue_rows(db, type, now, DueSource::Waits), queue_rows(db, type, now, DueSource::Rule))
            << after << " at " << now << ", " << message_type_word(type);
    }
    EXPECT_EQ(pending_message_count(), due_messages(db, NOW, DueSource::Rule).count) << after;
  }

  test::TestApp app;
};

TEST_P(MessageWaits, FollowTheRuleAfterEveryKindOfWrite) {
  expect_table_follows_rule("the fixture");
  {
    SQLite::Database db = app.db();
    // The fixture has entries of both kinds, due and not yet due.
    EXPECT_EQ(due_messages(db, NOW).ready, 2);
    EXPECT_EQ(due_messages(db, NOW).review, 2);
    // Order 9 waits for a review with no moment at all: listed in the table, never due.
    EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM message_waits"), 6);
  }
  for (const auto& [kind, sql] : WRITES) {
    write(sql);
    expect_table_follows_rule(kind);
  }
}

INSTANTIATE_TEST_SUITE_P(Writers, MessageWaits, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "AnotherProcess" : "ThisProcess"; });

// Start-up fills the table from the rule when the file may hold rows the triggers did not keep: no
// table (a file of an older version, or an archive made by one), rows written while the triggers were
// missing, counts that disagree with the rows, a rule or trigger of an earlier version.
TEST(MessageWaitsAtStart, AreRebuiltFromTheRule) {
  core::pin_clock(NOW);
  test::TestApp app;
  struct Case {
    std::string name;
    std::string before;  // what the file looks like before the start
  };
  std::string drop_triggers;
  for (const auto& [name, sql] : message_wait_triggers()) drop_triggers += "DROP TRIGGER " + name + ";";
  const std::vector<Case> cases = {
      {"file without the table", drop_triggers + "DROP TABLE message_waits;"},
      {"rows written without the triggers", drop_triggers},
      {"counts that are plainly wrong", "UPDATE message_wait_counts SET waiting = waiting + 7;"},
      {"a rule of an earlier version",
       "DROP VIEW message_wait_rule; CREATE VIEW message_wait_rule AS SELECT 'ready' AS message_type, 0 AS order_id, "
       "0 AS client_id, '' AS waiting_since WHERE 0;"},
      {"a trigger of an earlier rule",
       "DROP TRIGGER message_waits_log_insert; CREATE TRIGGER message_waits_log_insert AFTER INSERT ON message_log "
       "BEGIN SELECT 1; END;"},
  };
  int64_t message_id = 10;
  for (const Case& c : cases) {
    {
      SQLite::Database db = app.db();
      db.exec("DELETE FROM message_log; DELETE FROM service_orders; DELETE FROM devices; DELETE FROM clients;");
      db.exec(c.before);
      db.exec(FIXTURE);
    }
    store::init_db();
    SQLite::Database db = app.db();
    const store::json rows = rows_of(db, "SELECT * FROM message_waits ORDER BY message_type, order_id");
    db.exec("SAVEPOINT rebuild");
    rebuild_message_waits(db);
    EXPECT_EQ(rows, rows_of(db, "SELECT * FROM message_waits ORDER BY message_type, order_id")) << c.name;
    db.exec("ROLLBACK TO rebuild; RELEASE rebuild");
    EXPECT_FALSE(rows.empty()) << c.name;
    for (const auto& [name, sql] : message_wait_triggers()) {
      const auto row = store::query_row(db, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", name);
      ASSERT_TRUE(row) << c.name << ": " << name;
      const std::string stored = (*row)["sql"];
      EXPECT_EQ("CREATE TRIGGER IF NOT EXISTS " + stored.substr(std::string("CREATE TRIGGER ").size()), sql)
          << c.name << ": " << name;
    }
    // The triggers work again: a message sent takes its order out.
    const int64_t before = due_messages(db, NOW).count;
    store::execute(db, "INSERT INTO message_log (id, order_id, message_type, message_text, sent_at) VALUES (?, 2, "
                       "'ready', 'x', '2026-03-15T16:00:00')",
                   message_id++);
    EXPECT_EQ(due_messages(db, NOW).count, before - 1) << c.name;
    EXPECT_EQ(due_messages(db, NOW).count, due_messages(db, NOW, DueSource::Rule).count) << c.name;
  }
  core::pin_clock(std::nullopt);
}

}  // namespace
}  // namespace zv::messages
