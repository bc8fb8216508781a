// The client and device pages and the client search, through the real HTTP server: answers,
// notices, permissions checked by the handlers, and what ends up in the database.
#include "support/test_support.h"

#include "app/core/clock.h"
#include "app/store/db.h"
#include "app/store/settings.h"
#include "app/web/parsers.h"

#include <gtest/gtest.h>

namespace zv::test {
namespace {

using nlohmann::json;

// One password serves all accounts made by user_with, which creates the user and logs in with it
// straight away.
constexpr const char* PASSWORD = "senha-cliente-1";

// Every test gets its own fixture object, so it starts with a fresh server, an administrator
// already signed in and counters at their initial values. The add_* helpers insert rows straight
// into the database. That lets a test set up states the registration form would refuse to create,
// such as two rows with the same phone. Requests then go through HTTP, and count() or a direct
// query checks what was stored. Several tests rely on ids being handed out from 1 in insertion
// order.
class ClientPages : public ::testing::Test {
 protected:
  // The port is read from server here, which works because server is declared before client. The
  // clock is pinned before the login, so what the handlers stamp during a test is
  // 2026-03-02T14:30:00.
  ClientPages() : client(server.port()) {
    core::pin_clock("2026-03-02T14:30:00");
    EXPECT_EQ(client.login(ADMIN_USERNAME, ADMIN_PASSWORD)->status, 302);
  }
  // The pin is not part of the fixture object, so it has to be released here or the next test in
  // the process would inherit it.
  ~ClientPages() override { core::pin_clock(std::nullopt); }

  // Phone and document are stored exactly as given, formatted or not. The tests depend on that to
  // show that comparison works on the digits.
  int64_t add_client(const std::string& name, const std::string& phone, const std::string& cpf,
                     const std::string& email = "") {
    SQLite::Database db = server.app().db();
    store::execute(db, "INSERT INTO clients (name, phone, cpf, email, created_at) VALUES (?, ?, ?, ?, '2026-01-01T08:00:00')",
                   name, phone, cpf, email);
    // SQLite keeps the last rowid per connection, so it must be read from the same db that ran the
    // insert.
    return db.getLastInsertRowid();
  }

  // Type, IMEI, colour and unlock type are the same for every device, so only owner, brand, model,
  // password and date can tell two devices apart.
  int64_t add_device(int64_t client_id, const std::string& brand, const std::string& model,
                     const std::string& password = "", const std::string& created_at = "2026-01-01T08:00:00") {
    SQLite::Database db = server.app().db();
    store::execute(db,
                   "INSERT INTO devices (client_id, device_type, brand, model, imei, color, unlock_type, device_password, created_at) "
                   "VALUES (?, 'Celular', ?, ?, '356000000000001', 'Preto', 'Senha/PIN', ?, ?)",
                   client_id, brand, model, password, created_at);
    return db.getLastInsertRowid();
  }

  // Order numbers are taken from next_os in call order: the first order of a test is 125, shown on
  // pages as #000125, and the second is 126. updated_at gets the same moment as created_at.
  int64_t add_order(int64_t client_id, int64_t device_id, const std::string& status, double quote,
                    const std::string& created_at) {
    SQLite::Database db = server.app().db();
    store::execute(db,
                   "INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, reported_issue, "
                   "created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'Tela quebrada', ?, ?)",
                   next_os++, client_id, device_id, status, quote, created_at, created_at);
    return db.getLastInsertRowid();
  }

  // A signed-in client for a user holding exactly these keys.
  TestClient user_with(const std::vector<std::string>& keys) {
    // The counter makes usuario1, usuario2 and so on, so one test can create several users without
    // a name clash.
    const std::string name = "usuario" + std::to_string(++users);
    server.app().create_user(name, PASSWORD, "Personalizado", keys);
    // A separate TestClient carries this login, which leaves the fixture's client signed in as the
    // administrator.
    TestClient other(server.port());
    EXPECT_EQ(other.login(name, PASSWORD)->status, 302);
    return other;
  }

  // The newest queued notice as [category, text] (redirects are not followed, so notices pile up).
  json last_notice(const TestClient& c) { return test::last_notice(c, server.app().paths()); }

  // The SQL must yield a single number. It comes back as a double, which holds the small counts
  // compared here exactly.
  double count(const std::string& sql) {
    SQLite::Database db = server.app().db();
    return store::query_number(db, sql);
  }

  static std::string location(const httplib::Result& r) { return r->get_header_value("Location"); }

  // Keep server above client: members are built in declaration order and destroyed in reverse, so
  // the port exists when client is built and the server outlives it.
  TestServer server;
  TestClient client;
  int64_t next_os = 125;
  int users = 0;
};

// Four rows give three entries. The first two phones both reduce to the digits 11987654321 and are
// merged, the blank row stands alone under a placeholder name, and Bruno shares nothing with the
// others.
TEST_F(ClientPages, ListShowsGroupedEntriesAndFilters) {
  add_client("Maria Souza", "(11) 98765-4321", "529.982.247-25");
  add_client("Maria S.", "11987654321", "");
  add_client("", "", "");
  add_client("Bruno Lima", "21 3333-4444", "111.222.333-44", "bruno@exemplo.com");

  auto all = client.get("/clientes");
  ASSERT_EQ(all->status, 200);
  EXPECT_NE(all->body.find("Maria Souza"), std::string::npos);
  EXPECT_EQ(all->body.find("Maria S.<"), std::string::npos);  // grouped under the oldest row's name
  EXPECT_NE(all->body.find("2 cadastros"), std::string::npos);
  EXPECT_NE(all->body.find("Cliente sem nome"), std::string::npos);
  // The link uses the phone's digits with 55 put in front, and the text is the percent-encoded
  // form of "Olá, Maria Souza!".
  EXPECT_NE(all->body.find("https://wa.me/5511987654321?text=Ol%C3%A1%2C%20Maria%20Souza%21"), std::string::npos);
  EXPECT_EQ(all->body.find("name=\"cpf\""), std::string::npos);  // the form opens with novo=1

  struct Case {
    std::string q;
    std::vector<std::string> present, absent;
  };
  // Each query must keep one entry and drop the other. For 44111, Bruno's phone digits 2133334444
  // followed by his document digits 11122233344 read ...4444111..., so the match spans the two
  // fields. The upper-case e-mail query shows that case is ignored.
  const std::vector<Case> cases = {
      {"maria", {"Maria Souza"}, {"Bruno Lima"}},
      {"4321", {"Maria Souza"}, {"Bruno Lima"}},                 // formatted phone, digits in a row
      {"44111", {"Bruno Lima"}, {"Maria Souza"}},                // phone end + document start
      {"EXEMPLO.COM", {"Bruno Lima"}, {"Maria Souza"}},
      {"ninguém", {"Nenhum cliente encontrado"}, {"Maria Souza", "Bruno Lima"}},
  };
  for (const Case& c : cases) {
    // Encoding is needed because "ninguém" holds a non-ASCII letter, which cannot stand raw in a
    // URL.
    auto r = client.get("/clientes?q=" + web::percent_encode(c.q));
    ASSERT_EQ(r->status, 200) << c.q;
    for (const auto& text : c.present) EXPECT_NE(r->body.find(text), std::string::npos) << c.q << ": " << text;
    for (const auto& text : c.absent) EXPECT_EQ(r->body.find(text), std::string::npos) << c.q << ": " << text;
  }
  auto with_form = client.get("/clientes?novo=1");
  EXPECT_NE(with_form->body.find("name=\"cpf\""), std::string::npos);
}

// The rows are created in a fixed order, Maria 1, Ana 2, Pedro 3 and the blank one 4, and the
// expected Location values follow from it. A new step that adds a client would shift the later
// ids.
TEST_F(ClientPages, RegistrationCreatesOrOpensTheExistingEntry) {
  const int64_t maria = add_client("Maria Souza", "(11) 98765-4321", "529.982.247-25");

  auto created = client.post("/clientes", {{"name", "  Ana Lima "}, {"phone", "(11) 91111-2222"}, {"cpf", ""},
                                           {"email", "ana@x.com"}, {"address", "Rua A, 10"}, {"notes", "Prefere WhatsApp"}});
  ASSERT_EQ(created->status, 302);
  EXPECT_EQ(location(created), "/clientes/2");
  EXPECT_EQ(last_notice(client), json::parse(R"(["success", "Cliente cadastrado com sucesso."])"));
  SQLite::Database db = server.app().db();
  auto row = store::query_row(db, "SELECT * FROM clients WHERE id = 2");
  ASSERT_TRUE(row);
  // The name was sent with spaces on both sides and is stored trimmed.
  EXPECT_EQ((*row)["name"], "Ana Lima");
  EXPECT_EQ((*row)["notes"], "Prefere WhatsApp");
  EXPECT_EQ((*row)["is_demo"], 0);
  // This is the pinned time, so the handler takes its timestamp from the core clock.
  EXPECT_EQ((*row)["created_at"], "2026-03-02T14:30:00");
  // Registration leaves no audit record, unlike an edit, which writes a client_update entry.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'client%'"), 0);

  // The same document under any name opens the existing entry and writes nothing.
  auto same_document = client.post("/clientes", {{"name", "Outro Nome"}, {"cpf", "52998224725"}});
  // 52998224725 is Maria's 529.982.247-25 without punctuation, so the match is made on digits.
  ASSERT_EQ(same_document->status, 302);
  EXPECT_EQ(location(same_document), "/clientes/" + std::to_string(maria));
  EXPECT_EQ(last_notice(client), json::parse(R"(["info", "Este cliente já está cadastrado. O histórico existente foi aberto."])"));
  // Redirects are not followed automatically, so the target is fetched by hand. The page must show
  // the queued notice and keep the stored name, not the "Outro Nome" just typed.
  auto opened = client.get(location(same_document));
  EXPECT_NE(opened->body.find("Este cliente já está cadastrado. O histórico existente foi aberto."), std::string::npos);
  EXPECT_NE(opened->body.find("<h1>Maria Souza</h1>"), std::string::npos);
  // Still two rows, Maria and Ana: the repeated document added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 2);

  // A shared household phone with another name is a new row, shown inside the existing entry.
  auto household = client.post("/clientes", {{"name", "Pedro Souza"}, {"phone", "11987654321"}});
  ASSERT_EQ(household->status, 302);
  EXPECT_EQ(location(household), "/clientes/3");
  auto page = client.get("/clientes/3");
  ASSERT_EQ(page->status, 200);
  // The redirect named Pedro's own row 3, but the heading comes from row 1, the oldest row sharing
  // the digits 11987654321.
  EXPECT_NE(page->body.find("<h1>Maria Souza</h1>"), std::string::npos);

  // Every field empty still registers a row, listed as "Cliente sem nome".
  auto empty = client.post("/clientes", {{"name", ""}, {"phone", ""}, {"cpf", ""}});
  ASSERT_EQ(empty->status, 302);
  // A new id shows that blank fields are not treated as a match: Ana's row has an empty document
  // too, yet this blank one does not open her entry.
  EXPECT_EQ(location(empty), "/clientes/4");
  EXPECT_NE(client.get("/clientes")->body.find("Cliente sem nome"), std::string::npos);
}

// Each user holds only the listed keys, so a status can be traced to one permission. Where a write
// is refused, a count on the table confirms that nothing was stored.
TEST_F(ClientPages, HandlersCheckTheirOwnPermissions) {
  const int64_t id = add_client("Maria", "11987654321", "");

  TestClient create_only = user_with({"clients.create"});
  // clients.create alone is not enough: the handler answers 403, and the count below still finds
  // only Maria.
  EXPECT_EQ(create_only.post("/clientes", {{"name", "Novo"}, {"cpf", "52998224725"}})->status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 1);

  TestClient no_view = user_with({"orders.view"});
  EXPECT_EQ(no_view.get("/clientes/" + std::to_string(id))->status, 403);
  // orders.view does not open the search, although orders.create and orders.edit do, as the loop
  // below shows.
  EXPECT_EQ(no_view.get("/api/clientes/buscar?q=ma")->status, 403);

  TestClient viewer = user_with({"clients.view"});
  EXPECT_EQ(viewer.get("/clientes/" + std::to_string(id))->status, 200);
  auto edit = viewer.post("/clientes/" + std::to_string(id) + "/editar", {{"name", "Trocado"}});
  EXPECT_EQ(edit->status, 302);  // the check before every page sends the user to their first page
  EXPECT_EQ(location(edit), "/clientes");
  // The redirect alone would not prove a refusal, since a successful edit also answers 302. The
  // missing name does.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE name = 'Trocado'"), 0);

  // Any one of these keys is enough for the search, so each is tried on a user who has no other.
  for (const char* key : {"orders.create", "orders.edit", "clients.view"}) {
    TestClient searcher = user_with({key});
    auto r = searcher.get("/api/clientes/buscar?q=ma");
    ASSERT_EQ(r->status, 200) << key;
    EXPECT_EQ(json::parse(r->body)["clients"].size(), 1u) << key;
  }
}

// Carlos is inserted first and so has id 1, which the expected JSON spells out. The ten numbered
// clients have neither phone nor document, so only their names can match.
TEST_F(ClientPages, SearchEndpointAnswersJson) {
  add_client("Carlos Lima", "(21) 91234-5678", "123.456.789-10", "carlos@x.com");
  for (int i = 0; i < 10; ++i) add_client("Cliente " + std::to_string(i), "", "");

  // The query decodes to " c ", one letter once trimmed. It would match every name here, so the
  // empty list shows that a single character is too short to search.
  auto one = client.get("/api/clientes/buscar?q=%20c%20");
  ASSERT_EQ(one->status, 200);
  EXPECT_EQ(json::parse(one->body), json::parse(R"({"clients": []})"));

  auto carlos = client.get("/api/clientes/buscar?q=CARL");
  ASSERT_EQ(carlos->status, 200);
  EXPECT_NE(carlos->get_header_value("Content-Type").find("application/json"), std::string::npos);
  EXPECT_EQ(json::parse(carlos->body)["clients"],
            json::parse(R"([{"id": 1, "name": "Carlos Lima", "phone": "(21) 91234-5678", "cpf": "123.456.789-10",
                             "email": "carlos@x.com", "order_count": 0}])"));

  auto many = json::parse(client.get("/api/clientes/buscar?q=cliente")->body)["clients"];
  // Ten clients match, but the answer stops at eight.
  ASSERT_EQ(many.size(), 8u);
  EXPECT_EQ(many[0]["name"], "Cliente 0");
  EXPECT_EQ(many[7]["name"], "Cliente 7");

  // "2-345" appears in no stored text as written. It matches because punctuation is dropped: 2345
  // lies within the phone digits 21912345678.
  EXPECT_EQ(json::parse(client.get("/api/clientes/buscar?q=2-345")->body)["clients"].size(), 1u);
  // Phone end + document start match on the list page, not here.
  EXPECT_EQ(json::parse(client.get("/api/clientes/buscar?q=5678123")->body)["clients"].size(), 0u);
  // On the list page the phone digits 21912345678 run on into the document digits 12345678910,
  // giving ...5678123..., so the same query finds Carlos.
  EXPECT_NE(client.get("/clientes?q=5678123")->body.find("Carlos Lima"), std::string::npos);

  TestClient anonymous(server.port());
  // Without a login the JSON address answers with a redirect like a page, not with a JSON error.
  EXPECT_EQ(anonymous.get("/api/clientes/buscar?q=carl")->status, 302);
}

// Rows a and b share the digits 11900001111 and form one entry, while the third client shares
// nothing with them. Orders get the numbers 125, 126 and 127 in the order they are added.
TEST_F(ClientPages, DetailShowsHistoryAcrossRowsAndStats) {
  const int64_t a = add_client("Rita Alves", "(11) 90000-1111", "");
  const int64_t b = add_client("Rita", "11900001111", "");
  const int64_t other = add_client("Outro", "", "");
  add_order(a, add_device(a, "Samsung", "A12"), "Entregue", 200.0, "2026-01-10T10:00:00");
  add_order(b, add_device(b, "Apple", "iPhone 11"), "Cancelado", 50.0, "2026-02-10T10:00:00");
  add_order(other, add_device(other, "Moto", "G8"), "Recebido", 10.0, "2026-02-11T10:00:00");
  {
    SQLite::Database db = server.app().db();
    // The company name goes into the WhatsApp greeting expected below, which decodes to "Olá, Rita
    // Alves! Aqui é da Loja do Zé."
    store::upsert_setting(db, "company_name", "Loja do Zé");
  }

  auto page = client.get("/clientes/" + std::to_string(b));
  ASSERT_EQ(page->status, 200);
  // Either row's id must give the very same page, so an old link to a grouped row shows the whole
  // history.
  EXPECT_EQ(page->body, client.get("/clientes/" + std::to_string(a))->body);
  const std::string& html = page->body;
  for (const std::string text : {"<h1>Rita Alves</h1>", "#000125", "#000126", "Samsung A12", "Apple iPhone 11",
                                 "R$ 200,00",
                                 "https://wa.me/5511900001111?text=Ol%C3%A1%2C%20Rita%20Alves%21%20Aqui%20%C3%A9%20da%20Loja%20do%20Z%C3%A9."})
    EXPECT_NE(html.find(text), std::string::npos) << text;
  EXPECT_EQ(html.find("Moto G8"), std::string::npos);
  EXPECT_NE(html.find("/os/nova"), std::string::npos) << "a link to open an order for the client";
  EXPECT_LT(html.find("#000126"), html.find("#000125"));  // newest first

  // An unknown id answers 404 on both the detail and the edit page.
  EXPECT_EQ(client.get("/clientes/999")->status, 404);
  EXPECT_EQ(client.get("/clientes/999/editar")->status, 404);
}

// Rows 1 and 2 share a phone, and rows 1 and 3 share a document. Rows 2 and 3 have nothing in
// common and are joined only through row 1, so the test also covers indirect grouping. Caio's row
// must stay out of it.
TEST_F(ClientPages, EditWritesEveryRowAndLogsOnce) {
  add_client("Lia", "11911110000", "11111111111");
  add_client("Lia Costa", "(11) 91111-0000", "");
  add_client("L.", "", "111.111.111-11");
  add_client("Caio", "11922220000", "22222222222");

  ASSERT_EQ(client.get("/clientes/3/editar")->status, 200);
  auto saved = client.post("/clientes/3/editar", {{"name", " Lia Costa "}, {"phone", "(11) 91111-0000"},
                                                  {"cpf", "111.111.111-11"}, {"email", ""}, {"address", "Rua B"}, {"notes", ""}});
  ASSERT_EQ(saved->status, 302);
  // The edit was sent to row 3, but the redirect leads to row 1, the oldest of the entry.
  EXPECT_EQ(location(saved), "/clientes/1");
  EXPECT_EQ(last_notice(client), json::parse(R"(["success", "Informações do cliente atualizadas com sucesso."])"));
  // All three rows now hold the same trimmed name, phone, document, e-mail and address. Caio would
  // make the count 4 if he were overwritten.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE name = 'Lia Costa' AND phone = '(11) 91111-0000' "
                  "AND cpf = '111.111.111-11' AND email = '' AND address = 'Rua B'"),
            3);
  SQLite::Database db = server.app().db();
  auto log = store::query_rows(db, "SELECT * FROM audit_log WHERE action = 'client_update'");
  // Three rows changed, but they are one client, so there is one audit record, filed under row 1.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["entity_type"], "client");
  EXPECT_EQ(log[0]["entity_id"], 1);
  // A blank e-mail is logged as "-". The address was changed as well but is not part of this text.
  EXPECT_EQ(log[0]["details"], "Dados atualizados: nome=Lia Costa; telefone=(11) 91111-0000; CPF=111.111.111-11; e-mail=-");
  EXPECT_FALSE(log[0]["user_id"].is_null());
}

TEST_F(ClientPages, EditRefusals) {
  add_client("Lia", "11911110000", "");
  add_client("Caio", "11922220000", "22222222222");

  // The form comes back as typed (400), the notice beside the field it is about.
  auto conflict = client.post("/clientes/1/editar", {{"name", "Lia Souza"}, {"phone", "(11) 92222-0000"}});
  ASSERT_EQ(conflict->status, 400);
  EXPECT_NE(conflict->body.find("O telefone ou CPF informado já pertence a Caio. Revise os dados antes de salvar."),
            std::string::npos);
  EXPECT_NE(conflict->body.find(R"(value="Lia Souza")"), std::string::npos);
  EXPECT_NE(conflict->body.find(R"(value="(11) 92222-0000")"), std::string::npos);
  EXPECT_NE(conflict->body.find(R"(data-refused="phone")"), std::string::npos);

  // A name of only spaces counts as empty. The phone is the client's own, so the name is the only
  // reason for refusal.
  auto empty_name = client.post("/clientes/1/editar", {{"name", "  "}, {"phone", "11911110000"}});
  ASSERT_EQ(empty_name->status, 400);
  EXPECT_NE(empty_name->body.find("Informe o nome do cliente."), std::string::npos);
  EXPECT_NE(empty_name->body.find(R"(data-refused="name")"), std::string::npos);
  // Checked after both refusals: the row keeps its old name and phone, and no audit record was
  // written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE id = 1 AND name = 'Lia' AND phone = '11911110000'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'client_update'"), 0);
}

// An edit writes to every row of the entry, so clearing the phone clears it on both rows and
// nothing links them any more. Both are still called Ana, which shows that a shared name does not
// group rows.
TEST_F(ClientPages, ClearingTheSharedKeysSplitsTheEntry) {
  add_client("Ana", "11911110000", "");
  add_client("Ana", "(11) 91111-0000", "");
  ASSERT_EQ(client.post("/clientes/1/editar", {{"name", "Ana"}, {"phone", ""}, {"cpf", ""}})->status, 302);
  auto list = client.get("/clientes");
  EXPECT_EQ(list->body.find("2 cadastros"), std::string::npos);
  // The closing quote makes this match a link to the client itself, not a longer address such as
  // /clientes/1/editar.
  EXPECT_NE(list->body.find("/clientes/1\""), std::string::npos);
  EXPECT_NE(list->body.find("/clientes/2\""), std::string::npos);
}

TEST_F(ClientPages, DeviceListWithOwnerAndAccessData) {
  const int64_t ana = add_client("Ana", "(11) 98765-4321", "");
  const int64_t bia = add_client("Bia", "21 3333-4444", "");
  const int64_t old_device = add_device(ana, "Samsung", "A12", "4821", "2026-01-01T08:00:00");
  add_device(bia, "Apple", "iPhone 11", "", "2026-02-01T08:00:00");
  add_order(ana, old_device, "Entregue", 100.0, "2026-01-05T10:00:00");
  // This is the later of the device's two orders, and its date is the one the list must show, as
  // 20/02/2026.
  add_order(ana, old_device, "Em Reparo", 100.0, "2026-02-20T10:00:00");

  auto all = client.get("/aparelhos");
  ASSERT_EQ(all->status, 200);
  EXPECT_LT(all->body.find("Apple iPhone 11"), all->body.find("Samsung A12"));  // newest device first
  EXPECT_NE(all->body.find("20/02/2026"), std::string::npos);
  // 4821 occurs in no other value inserted by this test, so finding it means the password was
  // shown.
  EXPECT_NE(all->body.find("4821"), std::string::npos);  // the administrator may see the password

  struct Case {
    std::string q;
    std::string present, absent;
  };
  // The search covers the device and its owner: "98765-4321" finds the Samsung through Ana's phone
  // and "bia" finds the iPhone through its owner's name. In "i_hone" the underscore stands for any
  // one character, here the P.
  for (const Case& c : std::vector<Case>{{"samsung", "Samsung A12", "Apple"},
                                         {"98765-4321", "Samsung A12", "Apple"},
                                         {"bia", "Apple", "Samsung"},
                                         {"i_hone", "Apple", "Samsung"}}) {  // "_" is a LIKE wildcard here
    auto r = client.get("/aparelhos?q=" + web::percent_encode(c.q));
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(c.present), std::string::npos) << c.q;
    EXPECT_EQ(r->body.find(c.absent), std::string::npos) << c.q;
  }

  // devices.view shows the device itself but not its password, so the row must be present and 4821
  // absent.
  TestClient viewer = user_with({"devices.view"});
  auto hidden = viewer.get("/aparelhos");
  ASSERT_EQ(hidden->status, 200);
  EXPECT_NE(hidden->body.find("Samsung A12"), std::string::npos);
  EXPECT_EQ(hidden->body.find("4821"), std::string::npos);
}

// The device cell names what is known: brand and model, else whichever there is, else the type; the
// line under it joins type and colour the same way. Empty and missing texts count as unknown.
TEST_F(ClientPages, DeviceNameCellSaysWhatIsKnown) {
  const int64_t ana = add_client("Ana", "11911110000", "");
  SQLite::Database db = server.app().db();
  struct Case {
    // A nullptr becomes SQL NULL and "" an empty string, so the cases can mix both kinds of
    // unknown value.
    const char *brand, *model, *type, *color;
    std::string cell;
  };
  // The expected cells include the markup around the text. With only a type known, "Tablet" is
  // both the name and the line below it. In the last case </td> follows the name directly, so no
  // empty second line may appear.
  const std::vector<Case> cases = {
      {"Samsung", "A12", "Celular", "Preto", "<strong>Samsung A12</strong><div>Celular · Preto</div>"},
      {"Samsung", "", "Celular", nullptr, "<strong>Samsung</strong><div>Celular</div>"},
      {nullptr, "A12", "", "Azul", "<strong>A12</strong><div>Azul</div>"},
      {"", nullptr, "Tablet", nullptr, "<strong>Tablet</strong><div>Tablet</div>"},
      {nullptr, "", nullptr, "", "<strong>Aparelho</strong></td>"},
  };
  for (const Case& c : cases) {
    // Only the current case's device may be on the page, or a cell left from an earlier case could
    // satisfy the search.
    store::execute(db, "DELETE FROM devices");
    SQLite::Statement insert(db, "INSERT INTO devices (client_id, brand, model, device_type, color, created_at)"
                                 " VALUES (?, ?, ?, ?, ?, '2026-01-01T08:00:00')");
    // Parameters are numbered from 1. The client takes the first, and the loop fills 2 to 5 in the
    // order of the column list.
    insert.bind(1, ana);
    int column = 2;
    for (const char* text : {c.brand, c.model, c.type, c.color}) {
      if (text) insert.bind(column, text);  // unbound parameters are NULL
      // The position moves on even when nothing was bound. In the third case brand is skipped at 2
      // and "A12" must still land at 3, the model.
      ++column;
    }
    // No transaction is open, so the insert commits as it runs and the server can see the row on
    // the next request.
    insert.exec();
    auto page = client.get("/aparelhos");
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(c.cell), std::string::npos) << c.cell;
  }
}

// Both lists come in tables of 200 rows: a full table, the next one and a filtered list each keep
// every row once and say how many there are.
TEST_F(ClientPages, ListsKeepEveryRowAcrossTheirRowTables) {
  // Counts matches that do not overlap, resuming after the end of each hit. The piece must not be
  // empty, or the search would stay at the same position forever.
  const auto occurrences = [](const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
  };
  std::vector<int64_t> ids;
  {
    SQLite::Database db = server.app().db();
    // 401 is two full tables of 200 plus one row. Even values of i run from 0 to 400 and give 201
    // Alfa clients with a Samsung, and odd values give 200 Beta clients with a Motorola.
    for (int i = 0; i < 401; ++i) {
      // Distinct phones and no documents: every row is an entry of its own.
      store::execute(db, "INSERT INTO clients (name, phone, cpf, created_at) VALUES (?, ?, '', '2026-01-01T08:00:00')",
                     (i % 2 ? "Beta " : "Alfa ") + std::to_string(1000 + i), "11 9" + std::to_string(1000000 + i));
      // The id is saved before the device insert, which replaces the connection's last rowid.
      ids.push_back(db.getLastInsertRowid());
      // Minutes run from 10 to 59 and then repeat, so they always have two digits and several
      // devices share each timestamp.
      store::execute(db, "INSERT INTO devices (client_id, brand, model, created_at) VALUES (?, ?, 'A12', ?)",
                     ids.back(), i % 2 ? "Motorola" : "Samsung", "2026-01-01T08:" + std::to_string(10 + i % 50) + ":00");
    }
  }
  struct Case {
    std::string path;
    std::string row_start;  // what opens each row
    std::string count_text;
    size_t rows;
    size_t tables;
  };
  // The table counts are the rows divided by 200, rounded up: 401 needs 3 and 201 needs 2, while
  // exactly 200 needs 1, with no empty table after it. The word "para" follows the count on
  // filtered lists.
  const std::vector<Case> cases = {
      {"/clientes", "<tr data-id=", "401 clientes", 401, 3},
      {"/clientes?q=beta", "<tr data-id=", "200 clientes para", 200, 1},
      {"/clientes?q=alfa", "<tr data-id=", "201 clientes para", 201, 2},
      {"/aparelhos", "<tr><td><strong>", "401 aparelhos", 401, 3},
      {"/aparelhos?q=samsung", "<tr><td><strong>", "201 aparelhos para", 201, 2},
  };
  for (const Case& c : cases) {
    auto r = client.get(c.path);
    ASSERT_EQ(r->status, 200) << c.path;
    EXPECT_NE(r->body.find(c.count_text), std::string::npos) << c.path;
    EXPECT_EQ(occurrences(r->body, c.row_start), c.rows) << c.path;
    // Openings and closings are counted separately, so a table left open at a boundary is noticed.
    EXPECT_EQ(occurrences(r->body, " row-group\"><tbody>"), c.tables) << c.path;
    EXPECT_EQ(occurrences(r->body, "</tbody></table>"), c.tables) << c.path;
  }
  // Each client once, at the table boundaries too.
  const std::string all = client.get("/clientes")->body;
  // The total above could still be right if one row were lost and another repeated, so each id is
  // checked on its own. The quote and bracket after the id keep 1 from matching 10.
  for (int64_t id : ids) EXPECT_EQ(occurrences(all, "<tr data-id=\"" + std::to_string(id) + "\">"), 1u) << id;
}

}  // namespace
}  // namespace zv::test
