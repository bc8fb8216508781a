// The messages page and the send action over HTTP: JSON or page answers by the Accept header, the
// refusals, the 404s, the row written and two sends at once.
#include "app/core/clock.h"
#include "app/core/text.h"
#include "app/messages/whatsapp.h"
#include "app/store/db.h"
#include "app/store/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace zv::messages {
namespace {

using json = nlohmann::json;

constexpr const char* PASSWORD = "senha-do-teste";
// The fixture pins the clock to this moment, so sent_at in the log rows and the date in the
// history can be compared as exact text.
constexpr const char* NOW = "2026-03-15T12:00:00";

// Runs a server with three seeded orders. Order 1 is ready and its client has a usable phone,
// order 2 is ready but its client's phone has no digits, and order 3 is delivered and waits for a
// review message. One user may view and send, the other may only view. No review link is stored,
// so a test that needs one sets it.
class MessagesHttp : public ::testing::Test {
 protected:
  MessagesHttp() {
    core::pin_clock(NOW);
    sender_id = server.app().create_user("atendente", PASSWORD, "Atendente", {"messages.view", "messages.send"});
    viewer_id = server.app().create_user("olhador", PASSWORD, "Atendente", {"messages.view"});
    EXPECT_EQ(sender.login("atendente", PASSWORD)->status, 302);
    EXPECT_EQ(viewer.login("olhador", PASSWORD)->status, 302);
    // A local connection, closed when the constructor ends, so the tests don't inherit an open
    // one.
    SQLite::Database conn = db();
    conn.exec(R"(
      INSERT INTO clients (id, name, phone, created_at) VALUES
        (1, 'Ana Souza', '(11) 98765-4321', '2026-01-01T10:00:00'), (2, 'Carla Dias', 'não tem', '2026-01-01T10:00:00');
      INSERT INTO devices (id, client_id, brand, model, created_at) VALUES
        (1, 1, 'Samsung', 'A12', '2026-01-01T10:00:00'), (2, 2, 'Motorola', 'G8', '2026-01-01T10:00:00');
      INSERT INTO service_orders (id, os_number, client_id, device_id, status, created_at, updated_at, ready_at, delivered_at) VALUES
        (1, 125, 1, 1, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-10T10:00:00', '2026-03-10T10:00:00', NULL),
        (2, 126, 2, 2, 'Pronto p/ Retirada', '2026-03-01T09:00:00', '2026-03-11T10:00:00', '2026-03-11T10:00:00', NULL),
        (3, 127, 1, 1, 'Entregue', '2026-03-01T09:00:00', '2026-03-05T10:00:00', NULL, '2026-03-05T10:00:00');)");
    store::upsert_setting(conn, "company_name", "Loja X");
  }
  // The pinned time would otherwise outlive this test and reach later ones in the same process.
  ~MessagesHttp() override { core::pin_clock(std::nullopt); }

  SQLite::Database db() { return server.app().db(); }

  // Opens a fresh connection on each call, so it sees what the server has committed so far.
  // Ordering by id gives the rows in the order they were written.
  json log_rows() {
    SQLite::Database conn = db();
    return store::query_rows(conn, "SELECT order_id, message_type, message_text, status, sent_at, user_id FROM message_log ORDER BY id");
  }

  json last_notice(test::TestClient& client) { return test::last_notice(client, server.app().paths()); }

  // The server must stay declared before the two clients: members are built in this order, and the
  // clients' initialisers ask it for its port.
  test::TestServer server;
  int64_t sender_id = 0;
  int64_t viewer_id = 0;
  test::TestClient sender{server.port()};
  test::TestClient viewer{server.port()};
};

// Put together from the seeded rows: the client's name, the company name set in the fixture, brand
// and model, and order number 125 padded to six digits.
const std::string READY_TEXT =
    "Olá, Ana Souza! Aqui é da Loja X. Seu Samsung A12, da OS #000125, está pronto para retirada. Aguardamos você!";

TEST_F(MessagesHttp, AnswersJsonOnlyWhenJsonIsPreferred) {
  const std::string link = whatsapp_url("(11) 98765-4321", READY_TEXT);
  struct Case {
    const char* accept;  // nullptr: no Accept header
    bool json;
  };
  const std::vector<Case> cases = {{"application/json", true},
                                   {"text/html, application/json;q=0.9", false},
                                   {nullptr, false},
                                   {"text/html;q=0.5, application/json", true},
                                   {"*/*", false}};
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (c.accept) headers.emplace("Accept", c.accept);
    auto answer = sender.post("/mensagens/1/ready/enviar", {}, headers);
    // The answer is empty when the request itself failed, and the lines below dereference it.
    ASSERT_TRUE(answer) << (c.accept ? c.accept : "none");
    if (c.json) {
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(json::parse(answer->body), (json{{"ok", true}, {"whatsapp_url", link}}));
    } else {
      EXPECT_EQ(answer->status, 302) << (c.accept ? c.accept : "none");
      // The client library hands the Location header out decoded.
      EXPECT_EQ(answer->get_header_value("Location"), core::percent_decode(link, false));
    }
  }
  // One row per send, whichever way it answered: the text exactly as put into the link.
  const json rows = log_rows();
  // All five requests go to the same order and each leaves its own row, so sending a message again
  // is neither refused nor merged with the earlier one.
  ASSERT_EQ(rows.size(), cases.size());
  for (const json& row : rows)
    EXPECT_EQ(row, (json{{"order_id", 1}, {"message_type", "ready"}, {"message_text", READY_TEXT},
                         {"status", "Enviada"}, {"sent_at", NOW}, {"user_id", sender_id}}));
}

TEST_F(MessagesHttp, RefusesWithoutReviewLinkOrUsablePhone) {
  struct Case {
    const char* what;
    std::string path;
    std::string review_url;
    const char* message;
    std::string page_location;
  };
  // Order 3 belongs to the client with a good phone, so the link is the only thing missing there.
  // A link made of blanks counts as missing. The last case has a link, which leaves the phone as
  // the reason. The page answer leads to the place where the user can act: the settings for the
  // link, the messages page for the phone.
  const std::vector<Case> cases = {
      {"review without link", "/mensagens/3/review/enviar", "", "Cadastre primeiro o link de avaliação do Google em Configurações.",
       "/configuracoes"},
      {"review with a blank link", "/mensagens/3/review/enviar", "   ",
       "Cadastre primeiro o link de avaliação do Google em Configurações.", "/configuracoes"},
      {"phone without digits", "/mensagens/2/ready/enviar", "", "O cliente não possui um telefone válido para WhatsApp.",
       "/mensagens"},
      {"review to a phone without digits", "/mensagens/2/review/enviar", "https://g.page/r/x",
       "O cliente não possui um telefone válido para WhatsApp.", "/mensagens"},
  };
  for (const Case& c : cases) {
    {
      // The inner block closes this connection before the requests are made.
      SQLite::Database conn = db();
      store::upsert_setting(conn, "google_review_url", c.review_url);
    }
    auto as_json = sender.post(c.path, {}, {{"Accept", "application/json"}});
    EXPECT_EQ(as_json->status, 400) << c.what;
    EXPECT_EQ(json::parse(as_json->body), (json{{"ok", false}, {"message", c.message}})) << c.what;
    auto as_page = sender.post(c.path, {});
    EXPECT_EQ(as_page->status, 302) << c.what;
    EXPECT_EQ(as_page->get_header_value("Location"), c.page_location) << c.what;
    // A page answer can't carry the text in a redirect, so the message travels as a notice of the
    // kind "error", with the same words as the JSON answer.
    EXPECT_EQ(last_notice(sender), (json{"error", c.message})) << c.what;
  }
  // Eight refused requests, two per case, must leave no trace in the history.
  EXPECT_EQ(log_rows().size(), 0u);
}

TEST_F(MessagesHttp, UnknownTypeOrOrderIsNotFound) {
  // Types are matched exactly, so READY is unknown although ready exists. The review request for
  // order 999 is made with no link stored and still answers 404, so the missing order is reported
  // ahead of the missing link.
  for (const char* path : {"/mensagens/1/aviso/enviar", "/mensagens/999/ready/enviar", "/mensagens/999/review/enviar",
                           "/mensagens/1/READY/enviar"}) {
    EXPECT_EQ(sender.post(path, {}, {{"Accept", "application/json"}})->status, 404) << path;
    EXPECT_EQ(sender.post(path, {})->status, 404) << path;
  }
  EXPECT_EQ(log_rows().size(), 0u);
}

TEST_F(MessagesHttp, SendingNeedsItsPermission) {
  auto refused = viewer.post("/mensagens/1/ready/enviar", {}, {{"Accept", "application/json"}});
  EXPECT_EQ(refused->status, 302);
  // A successful page send also answers 302, so the status alone would not show a refusal. rfind
  // with position 0 tests whether the address starts with the WhatsApp link.
  EXPECT_EQ(refused->get_header_value("Location").rfind("https://wa.me", 0), std::string::npos);
  EXPECT_EQ(log_rows().size(), 0u);
  auto page = viewer.get("/mensagens");
  EXPECT_EQ(page->status, 200);
  // A user without the permission can still read the page, but it offers no send button.
  EXPECT_EQ(page->body.find("Enviar pelo WhatsApp"), std::string::npos);
}

TEST_F(MessagesHttp, TwoSendsAtOnceAreBothRecorded) {
  // A second client with its own login, so the two threads don't share one connection or cookie.
  test::TestClient second(server.port());
  ASSERT_EQ(second.login("atendente", PASSWORD)->status, 302);
  int statuses[2] = {0, 0};
  // Each thread writes its own element of statuses, and the values are read only after both joins,
  // so no lock is needed.
  std::thread a([&] { statuses[0] = sender.post("/mensagens/1/ready/enviar", {}, {{"Accept", "application/json"}})->status; });
  std::thread b([&] { statuses[1] = second.post("/mensagens/1/ready/enviar", {}, {{"Accept", "application/json"}})->status; });
  a.join();
  b.join();
  EXPECT_EQ(statuses[0], 200);
  EXPECT_EQ(statuses[1], 200);
  // Two rows show that neither write was lost or turned away because the database was busy with
  // the other.
  EXPECT_EQ(log_rows().size(), 2u);
}

TEST_F(MessagesHttp, PageShowsBothQueuesAndTheHistory) {
  auto page = sender.get("/mensagens");
  ASSERT_EQ(page->status, 200);
  // Refers into the first answer. After page is assigned again further down, the checks go through
  // page->body and html must not be used.
  const std::string& html = page->body;
  EXPECT_NE(html.find("Olá, Ana Souza! Aqui é da Loja X. Seu Samsung A12, da OS #000125"), std::string::npos);
  EXPECT_NE(html.find("action=\"/mensagens/1/ready/enviar\""), std::string::npos);
  // Carla's phone has no digits: listed with the reason and a way to her page, without a button.
  EXPECT_NE(html.find("O telefone “não tem” não tem um número válido."), std::string::npos);
  // For a find that must fail, EXPECT_EQ with npos is the right way round. The checks for text
  // that must be present use EXPECT_NE.
  EXPECT_EQ(html.find("action=\"/mensagens/2/ready/enviar\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/clientes/2\""), std::string::npos);
  // The review link is missing: said at the top, with the way to the settings for those who may go.
  EXPECT_NE(html.find("O link de avaliação do Google não está cadastrado"), std::string::npos);
  // The sender has no access to the settings and is told to ask an administrator. The
  // administrator, logged in next, gets the link to the settings instead.
  EXPECT_NE(html.find("Peça a quem administra o sistema"), std::string::npos);
  test::TestClient admin(server.port());
  ASSERT_EQ(admin.login(test::ADMIN_USERNAME, test::ADMIN_PASSWORD)->status, 302);
  EXPECT_NE(admin.get("/mensagens")->body.find("<a href=\"/configuracoes\">Cadastrar o link em Configurações</a>"),
            std::string::npos);
  EXPECT_NE(html.find("Nenhuma mensagem enviada ainda."), std::string::npos);
  // The top bar counts 2 ready and 1 review.
  EXPECT_NE(html.find("3 mensagens pendentes"), std::string::npos);

  {
    SQLite::Database conn = db();
    store::upsert_setting(conn, "google_review_url", "https://g.page/r/loja");
  }
  // Sending for order 1 should take it out of the ready queue and add the first history row. The
  // checks below look at both effects.
  ASSERT_EQ(sender.post("/mensagens/1/ready/enviar", {}, {{"Accept", "application/json"}})->status, 200);
  page = sender.get("/mensagens");
  EXPECT_EQ(page->body.find("O link de avaliação do Google não está cadastrado"), std::string::npos);
  EXPECT_EQ(page->body.find("action=\"/mensagens/1/ready/enviar\""), std::string::npos);
  EXPECT_NE(page->body.find("action=\"/mensagens/3/review/enviar\""), std::string::npos);
  // From 3 down to 2: order 2 still counts although its phone is unusable, and order 3 waits for
  // its review message, which has a button now that the link exists.
  EXPECT_NE(page->body.find("2 mensagens pendentes"), std::string::npos);
  // The pinned time 2026-03-15T12:00:00 in the page's day-first format.
  EXPECT_NE(page->body.find("15/03/2026 12:00"), std::string::npos);  // the history row
  EXPECT_NE(page->body.find("data-sent-today>1<"), std::string::npos);
}

}  // namespace
}  // namespace zv::messages
