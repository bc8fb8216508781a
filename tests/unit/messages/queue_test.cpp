// The due "ready" and "review" queues, the count on the same rules, and the record of a message sent.
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/messages/queue.h"
#include "app/messages/sending.h"
#include "app/messages/whatsapp.h"
#include "app/store/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::messages {
namespace {

// Order 148 is delivered at exactly this moment, the boundary case for a delay of 0.
constexpr const char* NOW = "2026-03-15T12:00:00";

// Orders in every situation the queue rules tell apart; comments give os_number and why.
constexpr const char* FIXTURE = R"(
  INSERT INTO clients (id, name, phone, created_at) VALUES
    (1, 'Ana Souza', '(11) 98765-4321', '2026-01-01T10:00:00'),
    (2, 'Bruno Lima', '  ', '2026-01-01T10:00:00'),
    (3, 'Carla Dias', 'sem telefone', '2026-01-01T10:00:00'),
    (4, 'Davi Rocha', '21 99999-0000', '2026-01-01T10:00:00'),
    (5, 'Elisa Reis', NULL, '2026-01-01T10:00:00');
  INSERT INTO devices (id, client_id, brand, model, created_at) VALUES
    (1, 1, 'Samsung', 'A12', '2026-01-01T10:00:00'), (2, 2, 'Apple', 'iPhone 11', '2026-01-01T10:00:00'),
    (3, 3, 'Motorola', 'G8', '2026-01-01T10:00:00'), (4, 4, '', '', '2026-01-01T10:00:00'),
    (5, 5, 'LG', 'K62', '2026-01-01T10:00:00');
  INSERT INTO service_orders (id, os_number, client_id, device_id, status, created_at, updated_at, ready_at, delivered_at) VALUES
    -- ready for pickup
    (1, 130, 1, 1, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-10T10:00:00', '2026-03-10T10:00:00', NULL),
    (2, 131, 2, 2, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-09T10:00:00', '2026-03-09T10:00:00', NULL),  -- blank phone
    (3, 132, 3, 3, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-09T10:00:00', '2026-03-09T10:00:00', NULL),  -- phone without digits
    (4, 129, 4, 4, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-10T10:00:00', '2026-03-10T10:00:00', NULL),  -- tie with 130
    (5, 133, 1, 1, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-08T00:00:00', '', NULL),                     -- by updated_at
    (6, 134, 1, 1, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-12T10:00:00', '2026-03-12T10:00:00', NULL),  -- sent before ready
    (7, 135, 4, 4, 'Pronto p/ Retirada', '2026-02-01T09:00:00', '2026-03-13T10:00:00', '2026-03-13T10:00:00', NULL),  -- re-entered
    (8, 136, 1, 1, 'Em Reparo', '2026-03-01T09:00:00', '2026-03-01T09:00:00', NULL, NULL),
    (9, 137, 1, 1, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-11T10:00:00', '2026-03-11T10:00:00', NULL),  -- only a review sent
    (10, 138, 5, 5, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-11T10:00:00', '2026-03-11T10:00:00', NULL), -- no phone at all
    -- delivered
    (20, 140, 1, 1, 'Entregue', '2026-03-01T09:00:00', '2026-03-12T12:00:00', NULL, '2026-03-12T12:00:00'),  -- exactly 3 days
    (21, 141, 1, 1, 'Entregue', '2026-03-01T09:00:00', '2026-03-12T12:00:01', NULL, '2026-03-12T12:00:01'),  -- a second short
    (22, 142, 2, 2, 'Entregue', '2026-02-01T09:00:00', '2026-03-01T09:00:00', NULL, '2026-03-01T09:00:00'),  -- blank phone
    (23, 143, 4, 4, 'Entregue', '2026-02-01T09:00:00', '2026-03-01T09:00:00', NULL, ''),                     -- by updated_at
    (24, 144, 1, 1, 'Entregue', '2026-02-01T09:00:00', '2026-03-02T09:00:00', NULL, '2026-03-02T09:00:00'),  -- review sent
    (25, 145, 1, 1, 'Entregue', '2026-02-01T09:00:00', '2026-03-01T09:00:00', NULL, '2026-03-01T09:00:00'),  -- tie with 143
    (26, 146, 1, 1, 'Entregue', '2026-02-01T09:00:00', '', NULL, ''),                                        -- no moment
    (27, 147, 3, 3, 'Entregue', '2026-02-01T09:00:00', '2026-03-05 10:00:00', NULL, '2026-03-05 10:00:00'),  -- SQLite's form
    (28, 148, 1, 1, 'Entregue', '2026-02-01T09:00:00', '2026-03-15T12:00:00', NULL, '2026-03-15T12:00:00'),  -- delivered now
    (29, 149, 1, 1, 'Cancelado', '2026-02-01T09:00:00', '2026-03-01T09:00:00', NULL, '2026-03-01T09:00:00');
  INSERT INTO message_log (order_id, message_type, message_text, status, sent_at, user_id) VALUES
    (6, 'ready', 'x', 'Enviada', '2026-03-01T10:00:00', NULL),
    (7, 'ready', 'x', 'Enviada', '2026-02-05T10:00:00', NULL),
    (9, 'review', 'x', 'Enviada', '2026-03-11T11:00:00', NULL),
    (24, 'review', 'x', 'Enviada', '2026-03-10T10:00:00', NULL),
    (20, 'ready', 'x', 'Enviada', '2026-03-09T10:00:00', NULL);
)";

// Each test gets a new application whose database holds the orders above. Calls take order ids
// while the expected lists hold os_numbers: id 1 is 130 and id 20 is 140.
class MessageQueue : public ::testing::Test {
 protected:
  MessageQueue() : db(app.db()) { db.exec(FIXTURE); }

  void set_delay(const std::string& value) { store::upsert_setting(db, "review_delay_days", value); }

  // Reads the delay from the stored settings at each call, so a change made by set_delay() shows
  // in the next list. The numbers keep the order in which the query returns them.
  std::vector<int64_t> queue_numbers(MessageType type) {
    SQLite::Statement stmt = due_queue_query(db, type, NOW, review_delay_days(store::get_settings(db)));
    std::vector<int64_t> numbers;
    while (stmt.executeStep()) numbers.push_back(stmt.getColumn("os_number").getInt64());
    return numbers;
  }

  // db is opened from app, so app is declared first and outlives it.
  test::TestApp app;
  SQLite::Database db;
};

// The longest waiting comes first: 133 since 8 March, 132 since the 9th, 129 and 130 since the
// 10th, 137 since the 11th. A phone that holds text without digits, as in 132, keeps its place
// here, although preparing its message is refused, while a blank or missing one drops out. 136 is
// still in repair.
TEST_F(MessageQueue, ReadyQueueRules) {
  // 133 waits since its update (no ready moment); 129 and 130 tie and go by number; 131 and 138 have
  // no phone; 134 and 135 had their ready message sent already; 137 only had a review sent.
  EXPECT_EQ(queue_numbers(MessageType::Ready), (std::vector<int64_t>{133, 132, 129, 130, 137}));
}

// An order is due once its delivery moment plus the delay is not after now. With 3 days the limit
// is 2026-03-12T12:00:00, which lets in 140 and keeps 141 out. next_due_at is the earliest moment
// a further order falls due: 141 plus 3 days is 2026-03-15T12:00:01, and with 30 days 143 and 145,
// dated 1 March at 09:00, give 31 March at 09:00. It is empty when no order is still waiting.
TEST_F(MessageQueue, ReviewQueueFollowsTheDelay) {
  struct Case {
    const char* stored_delay;  // nullptr: the setting is missing
    // What review_delay_days() makes of the stored text: text that is no number and a missing
    // setting give 3, a negative number gives 0, and blanks around a number are ignored.
    int64_t delay;
    std::vector<int64_t> numbers;
    std::string next_due_at;
  };
  // 143 and 145 tie (143 by its update); 147 is written with a space; 140 was delivered exactly the
  // delay before now; 141 a second later; 148 right now. 142 has a blank phone, 144 had its review,
  // 146 has no moment at all.
  const std::vector<Case> cases = {
      {"3", 3, {143, 145, 147, 140}, "2026-03-15T12:00:01"},
      {"abc", 3, {143, 145, 147, 140}, "2026-03-15T12:00:01"},
      {nullptr, 3, {143, 145, 147, 140}, "2026-03-15T12:00:01"},
      {"-5", 0, {143, 145, 147, 140, 141, 148}, ""},
      {"0", 0, {143, 145, 147, 140, 141, 148}, ""},
      {" 2 ", 2, {143, 145, 147, 140, 141}, "2026-03-17T12:00:00"},
      {"30", 30, {}, "2026-03-31T09:00:00"},
  };
  // The delay has no part in the ready queue, so its length, 5, is taken once for all cases.
  const int64_t ready = static_cast<int64_t>(queue_numbers(MessageType::Ready).size());
  for (const Case& c : cases) {
    if (c.stored_delay) set_delay(c.stored_delay);
    else db.exec("DELETE FROM app_settings WHERE setting_key = 'review_delay_days'");
    EXPECT_EQ(review_delay_days(store::get_settings(db)), c.delay) << c.stored_delay;
    EXPECT_EQ(queue_numbers(MessageType::Review), c.numbers) << c.stored_delay;
    // The count is the two queues' lengths, on the same rules.
    const DueMessages due = due_messages(db, NOW);
    EXPECT_EQ(due.count, ready + static_cast<int64_t>(c.numbers.size())) << c.stored_delay;
    EXPECT_EQ(due.next_due_at, c.next_due_at) << c.stored_delay;
  }
}

TEST_F(MessageQueue, RowsCarryTheOrderClientDeviceAndWaitingTime) {
  // The first row is order 5, whose empty ready_at makes updated_at the start of its wait.
  SQLite::Statement stmt = due_queue_query(db, MessageType::Ready, NOW, 3);
  ASSERT_TRUE(stmt.executeStep());
  const store::json first = store::row_to_json(stmt);
  EXPECT_EQ(first["id"], 5);
  EXPECT_EQ(first["os_number"], 133);
  EXPECT_EQ(first["status"], "Pronto p/ Retirada");
  EXPECT_EQ(first["created_at"], "2026-03-01T09:00:00");
  EXPECT_EQ(first["client_name"], "Ana Souza");
  EXPECT_EQ(first["phone"], "(11) 98765-4321");
  EXPECT_EQ(first["brand"], "Samsung");
  EXPECT_EQ(first["model"], "A12");
  EXPECT_EQ(first["queued_at"], "2026-03-08T00:00:00");
  // From 8 March 00:00 to 15 March 12:00 is seven and a half days; only whole days are counted.
  EXPECT_EQ(first["waiting_days"], 7);
}

// A recorded message takes its order out of the queue of the same type, however many rows are
// logged for it.
TEST_F(MessageQueue, SentMessagesLeaveTheQueueAndCountOnce) {
  const int64_t before = due_messages(db, NOW).count;
  record_customer_message(db, 1, MessageType::Ready, "Olá", 1, "2026-03-15T11:00:00");
  record_customer_message(db, 1, MessageType::Ready, "Olá", 1, "2026-03-15T11:00:01");  // sent twice at once
  record_customer_message(db, 20, MessageType::Review, "Avalie", 1, "2026-03-15T11:00:02");
  EXPECT_EQ(queue_numbers(MessageType::Ready), (std::vector<int64_t>{133, 132, 129, 137}));
  EXPECT_EQ(queue_numbers(MessageType::Review), (std::vector<int64_t>{143, 145, 147}));
  // Three rows were added but two orders left, 130 and 140, so the count falls from 9 to 7.
  EXPECT_EQ(due_messages(db, NOW).count, before - 2);
  // An order that leaves "Pronto p/ Retirada" and comes back does not return to the queue.
  db.exec("UPDATE service_orders SET status = 'Em Reparo' WHERE id = 1");
  // ready_at is now later than the logged message, and the message still counts as sent.
  db.exec("UPDATE service_orders SET status = 'Pronto p/ Retirada', ready_at = '2026-03-15T11:30:00' WHERE id = 1");
  EXPECT_EQ(queue_numbers(MessageType::Ready), (std::vector<int64_t>{133, 132, 129, 137}));
}

// The record is written as given, without holding it against the order: 132 is waiting for pickup
// and has no usable phone, yet a review message is logged for it.
TEST_F(MessageQueue, RecordWritesTheRowExactly) {
  const int64_t user = app.create_user("maria", "senha-maria-1", "Atendente");
  record_customer_message(db, 3, MessageType::Review, "Olá, Carla!\nAvalie", user, "2026-03-15T11:00:00");
  record_customer_message(db, 3, MessageType::Ready, "Pronto", std::nullopt, "2026-03-15T11:05:00");
  const store::json rows = store::query_rows(
      db, "SELECT order_id, message_type, message_text, status, sent_at, user_id FROM message_log WHERE order_id = 3 ORDER BY id");
  // In the raw string the line break escape stays two characters, and the JSON parser turns it
  // into the break that the C++ literal above already holds. The user's id is joined in because it
  // is only known at run time.
  EXPECT_EQ(rows, store::json::parse(R"([
    {"order_id": 3, "message_type": "review", "message_text": "Olá, Carla!\nAvalie", "status": "Enviada",
     "sent_at": "2026-03-15T11:00:00", "user_id": )" + std::to_string(user) + R"(},
    {"order_id": 3, "message_type": "ready", "message_text": "Pronto", "status": "Enviada",
     "sent_at": "2026-03-15T11:05:00", "user_id": null}])"));
}

// The refusal decides how much is filled in. Without a review link, text and chat link are both
// empty; without a usable phone the text is still there and only the chat link is empty. The
// review link matters for review messages alone, as the ready cases pass with an empty one.
TEST_F(MessageQueue, PreparesTheMessageOrRefuses) {
  store::upsert_setting(db, "company_name", "Loja X");
  store::upsert_setting(db, "ready_message_template", "Olá, {nome}! {aparelho} pronto, OS {os}.");
  store::upsert_setting(db, "review_message_template", "Avalie: {link_avaliacao}");
  struct Case {
    int64_t order_id;
    MessageType type;
    std::string review_url;
    SendRefusal refusal;
    std::string text;
    std::string url;
  };
  const std::string link = std::string(WHATSAPP_CLICK_TO_CHAT_URL);
  // Order numbers are padded to six digits, so 130 reads 000130. Order 4 has neither brand nor
  // model, so its device reads aparelho, and its 11-digit phone gains 55 in the link.
  const std::vector<Case> cases = {
      {1, MessageType::Ready, "", SendRefusal::None, "Olá, Ana Souza! Samsung A12 pronto, OS 000130.",
       link + "/5511987654321?text=Ol%C3%A1%2C%20Ana%20Souza%21%20Samsung%20A12%20pronto%2C%20OS%20000130."},
      // Any order can be messaged, whatever its status.
      {8, MessageType::Ready, "", SendRefusal::None, "Olá, Ana Souza! Samsung A12 pronto, OS 000136.",
       link + "/5511987654321?text=Ol%C3%A1%2C%20Ana%20Souza%21%20Samsung%20A12%20pronto%2C%20OS%20000136."},
      {4, MessageType::Ready, "", SendRefusal::None, "Olá, Davi Rocha! aparelho pronto, OS 000129.",
       link + "/5521999990000?text=Ol%C3%A1%2C%20Davi%20Rocha%21%20aparelho%20pronto%2C%20OS%20000129."},
      {3, MessageType::Ready, "", SendRefusal::NoUsablePhone, "Olá, Carla Dias! Motorola G8 pronto, OS 000132.", ""},
      {20, MessageType::Review, "   ", SendRefusal::NoReviewLink, "", ""},
      {20, MessageType::Review, "https://g.page/r/x", SendRefusal::None, "Avalie: https://g.page/r/x",
       link + "/5511987654321?text=Avalie%3A%20https%3A//g.page/r/x"},
      {22, MessageType::Review, "https://g.page/r/x", SendRefusal::NoUsablePhone, "Avalie: https://g.page/r/x", ""},
  };
  for (const Case& c : cases) {
    // Saved before each case, as the message is prepared from the stored settings; three spaces
    // count as no link.
    store::upsert_setting(db, "google_review_url", c.review_url);
    const PreparedMessage prepared = prepare_customer_message(db, c.order_id, c.type);
    EXPECT_EQ(prepared.refusal, c.refusal) << c.order_id;
    EXPECT_EQ(prepared.text, c.text) << c.order_id;
    EXPECT_EQ(prepared.whatsapp_url, c.url) << c.order_id;
  }
  EXPECT_THROW(prepare_customer_message(db, 999, MessageType::Ready), NotFound);
}

TEST_F(MessageQueue, HistoryAndSentToday) {
  record_customer_message(db, 1, MessageType::Ready, "Olá", std::nullopt, "2026-03-15T08:00:00");
  record_customer_message(db, 20, MessageType::Review, "Avalie", std::nullopt, "2026-03-15T07:00:00");
  // Date and time are parted by a space here: the row must still count for its day and sort below
  // 07:00.
  record_customer_message(db, 21, MessageType::Review, "Avalie", std::nullopt, "2026-03-15 06:00:00");
  for (int i = 0; i < 60; ++i) record_customer_message(db, 5, MessageType::Ready, "x", std::nullopt, "2026-03-14T10:00:00");
  // Newest first by sent_at, not by insertion: the sixty rows of the 14th are written last and
  // still come after the three of the 15th. Of the 68 rows in the log, 63 from here and 5 from the
  // fixture, the history returns 50.
  const store::json history = message_history(db);
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history[0]["sent_at"], "2026-03-15T08:00:00");
  EXPECT_EQ(history[0]["os_number"], 130);
  EXPECT_EQ(history[0]["client_name"], "Ana Souza");
  EXPECT_EQ(history[0]["brand"], "Samsung");
  EXPECT_EQ(history[1]["message_type"], "review");
  EXPECT_EQ(history[1]["phone"], "(11) 98765-4321");
  EXPECT_EQ(history[2]["os_number"], 141);
  EXPECT_EQ(messages_sent_on(db, "2026-03-15"), 3);
  // Repeats for one order count each time, and the 50-row limit of the history does not apply.
  EXPECT_EQ(messages_sent_on(db, "2026-03-14"), 60);
  EXPECT_EQ(messages_sent_on(db, "2026-03-13"), 0);
}

}  // namespace
}  // namespace zv::messages
