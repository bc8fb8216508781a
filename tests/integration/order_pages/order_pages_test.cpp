// The order pages over HTTP: list, the order's page with its ready prompt, unlock data and costs,
// the receipt, the deletion with its folder, and the warranty page.
#include "app/core/clock.h"
#include "app/orders/attachments.h"
#include "app/orders/items.h"
#include "app/stock/catalogue.h"
#include "order_fixture.h"

#include <fstream>

namespace zv {
namespace {
namespace fs = std::filesystem;
using orders::testing::insert_row;
using store::json;

// The reference for the day counts in these tests, such as the 40 days of waiting and the 32 days
// since a warranty ended. Changing it means working those out again.
constexpr const char* NOW = "2026-03-10T10:00:00";

// Gives each test its own server with two users. The viewer may see orders and warranties. The
// manager may also delete orders and see unlock data and stock costs, so a page fetched as both
// users shows what a permission hides. Most tests build their orders with add_order and read the
// result with page.
class OrderPagesTest : public ::testing::Test {
 protected:
  OrderPagesTest() {
    core::pin_clock(NOW);
    viewer = server.app().create_user("atendente", "senha-123", "Atendente", {"orders.view", "warranty.view"});
    manager = server.app().create_user("gerente", "senha-456", "Gerente",
                                       {"orders.view", "orders.delete", "orders.view_device_access",
                                        "stock.view_cost", "warranty.view"});
  }
  // Releases the pinned clock, so that tests running later in this process get the real time.
  ~OrderPagesTest() override { core::pin_clock(std::nullopt); }

  SQLite::Database db() { return server.app().db(); }

  // A client with one device and one order; answers the order's id.
  int64_t add_order(const json& order, const json& client = json::object(), const json& device = json::object()) {
    SQLite::Database conn = db();
    json c = client;
    // Fills in only what the caller left out, so a test names just the fields it is about. The
    // client goes in first, then the device, then the order, because each later row needs the ids
    // of the earlier ones.
    if (!c.contains("name")) c["name"] = "Ana Souza";
    c["created_at"] = "2026-01-01T08:00:00";
    const int64_t client_id = insert_row(conn, "clients", c);
    json d = device;
    d["client_id"] = client_id;
    d["created_at"] = "2026-01-01T08:00:00";
    const int64_t device_id = insert_row(conn, "devices", d);
    json o = order;
    o["client_id"] = client_id;
    o["device_id"] = device_id;
    // The counter starts after 124, so the first order without a number of its own becomes 125. A
    // number given by the caller skips the counter and doesn't advance it.
    if (!o.contains("os_number")) o["os_number"] = store::reserve_next_number(conn, "os", 124);
    if (!o.contains("created_at")) o["created_at"] = "2026-03-01T09:00:00";
    // Runs after created_at has been settled, so an order with no later change carries the same
    // time in both fields.
    if (!o.contains("updated_at")) o["updated_at"] = o["created_at"];
    return insert_row(conn, "service_orders", o);
  }

  // Calls the application directly as the given user, without a socket or a login. A wrong status
  // is reported with the path, but the test goes on and still gets the body.
  std::string page(const std::string& path, int64_t user, int expected_status = 200) {
    const web::Response response = server.app().call("GET", path, user);
    EXPECT_EQ(response.status, expected_status) << path;
    return response.body;
  }

  // The table name goes into the SQL as it is, so pass only fixed names.
  int64_t count(const std::string& table) {
    SQLite::Database conn = db();
    return static_cast<int64_t>(store::query_number(conn, "SELECT COUNT(*) FROM " + table));
  }

  static bool has(const std::string& body, const std::string& text) { return body.find(text) != std::string::npos; }

  test::TestServer server;
  int64_t viewer = 0;
  int64_t manager = 0;
};

TEST_F(OrderPagesTest, ListShowsRowsNewestFirstWithChipsAndSearch) {
  add_order({{"os_number", 125}, {"created_at", "2026-03-01T09:00:00"}, {"quote_value", 350.0}},
            {{"name", "JOÃO Lima"}, {"phone", "(11) 98765-4321"}}, {{"brand", "Samsung"}, {"model", "A12"}});
  add_order({{"os_number", 1250}, {"created_at", "2026-03-02T09:00:00"}, {"status", "Cancelado"}},
            {{"name", "Maria"}}, {{"brand", "Apple"}});
  const std::string all = page("/os", viewer);
  // Both numbers must be present before their positions are compared. A missing one would give
  // npos, the largest value, and the comparison below could pass by accident.
  ASSERT_TRUE(has(all, "#000125") && has(all, "#001250"));
  EXPECT_LT(all.find("#001250"), all.find("#000125"));
  EXPECT_TRUE(has(all, "R$ 350,00"));
  EXPECT_TRUE(has(all, "Todas <span class=\"chip-count\">2</span>"));
  EXPECT_TRUE(has(all, "Cancelado <span class=\"chip-count\">1</span>"));
  EXPECT_FALSE(has(all, "Nova OS"));  // the viewer may not create orders

  const std::string cancelled = page("/os?status=Cancelado", viewer);
  EXPECT_TRUE(has(cancelled, "#001250"));
  EXPECT_FALSE(has(cancelled, "#000125"));
  // The plus signs decode to spaces, so the server receives " samsung ". It is trimmed, as the
  // search field shows, and matches the brand "Samsung" in spite of the capital letter.
  const std::string searched = page("/os?q=+samsung+", viewer);
  EXPECT_TRUE(has(searched, "#000125"));
  EXPECT_FALSE(has(searched, "#001250"));
  EXPECT_TRUE(has(searched, "value=\"samsung\""));
  // The search doesn't match the padded form: the order is stored as 125, and 000125 finds
  // nothing.
  EXPECT_TRUE(has(page("/os?q=000125", viewer), "Nenhuma OS encontrada com esses filtros."));
}

TEST_F(OrderPagesTest, ReadyPromptOnlyOnceAndOnlyWithAPhone) {
  const int64_t ready = add_order({{"status", "Pronto p/ Retirada"}, {"ready_at", "2026-03-09T10:00:00"}},
                                  {{"name", "Ana"}, {"phone", "(11) 98765-4321"}}, {{"brand", "Samsung"}, {"model", "A12"}});
  const int64_t no_phone = add_order({{"status", "Pronto p/ Retirada"}}, {{"name", "Bia"}, {"phone", "sem telefone"}});
  const int64_t repairing = add_order({{"status", "Em Reparo"}}, {{"phone", "11987654321"}});
  const std::string url = "/os/" + std::to_string(ready);
  // The prompt needs three things at once: notify_ready=1 in the address, the ready status and a
  // phone with digits. Each row after the first takes away one of them.
  const struct {
    std::string path;
    bool prompt;
  } before[] = {
      {url + "?notify_ready=1", true},
      {url, false},
      {url + "?notify_ready=0", false},
      {"/os/" + std::to_string(no_phone) + "?notify_ready=1", false},
      {"/os/" + std::to_string(repairing) + "?notify_ready=1", false},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(has(page(c.path, viewer), "data-ready-prompt"), c.prompt);
  }
  const std::string prompt = page(url + "?notify_ready=1", viewer);
  // The phone (11) 98765-4321 is reduced to its digits and gets the country code 55 in front. The
  // text is percent-encoded as UTF-8, so "á" becomes %C3%A1.
  EXPECT_TRUE(has(prompt, "https://wa.me/5511987654321?text=Ol%C3%A1%2C%20Ana%21%20Aqui%20%C3%A9%20da%20Minha%20"));
  EXPECT_TRUE(has(prompt, "Seu Samsung A12, da OS #000125, está pronto para retirada."));

  SQLite::Database conn = db();
  insert_row(conn, "message_log", {{"order_id", ready}, {"message_type", "ready"}, {"message_text", "x"},
                                   {"status", "Enviada"}, {"sent_at", NOW}});
  // The same address that showed the prompt no longer does once a ready message is logged, so
  // reloading the page or reusing the link doesn't ask again.
  EXPECT_FALSE(has(page(url + "?notify_ready=1", viewer), "data-ready-prompt"));
}

TEST_F(OrderPagesTest, StorageFeeCountsFromTheLatestReadyMessage) {
  // The order has been ready since January 1, which would make 68 days by the pinned date. The
  // message of January 29 gives 2 + 28 + 10 = 40 days, so the number on the page tells which date
  // was used.
  const int64_t order = add_order({{"status", "Pronto p/ Retirada"}, {"ready_at", "2026-01-01T10:00:00"},
                                   {"quote_value", 500.0}});
  SQLite::Database conn = db();
  insert_row(conn, "message_log", {{"order_id", order}, {"message_type", "ready"}, {"message_text", "x"},
                                   {"status", "Enviada"}, {"sent_at", "2026-01-29T10:00:00"}});  // 40 days ago
  const std::string body = page("/os/" + std::to_string(order), viewer);
  EXPECT_TRUE(has(body, "Taxa de armazenamento: R$ 50,00"));
  EXPECT_TRUE(has(body, "Aguardando retirada há 40 dia(s)"));
}

TEST_F(OrderPagesTest, UnlockDataAndCostsOnlyForThoseAllowed) {
  // This device has a pattern as its unlock type and a password stored beside it. Both must stay
  // hidden from the viewer, including the one the type doesn't point to.
  const int64_t pattern = add_order({}, {}, {{"unlock_type", "Padrão de desenho"}, {"device_pattern", "1-2-3-6-9"},
                                             {"device_password", "segredo-7788"}});
  const int64_t password = add_order({}, {}, {{"unlock_type", "Senha/PIN"}, {"device_password", "4321-pin"}});
  {
    SQLite::Database conn = db();
    stock::ProductFields fields;
    fields.name = "Tela A12";
    fields.quantity = 5;
    fields.cost_price = 123.45;
    const int64_t product = stock::register_product(conn, fields, "Estoque inicial", std::nullopt, NOW);
    // Puts one unit on the order at a price of 300, while its cost is 123.45. The two amounts
    // differ, so finding 123,45 on a page can only mean that the cost is shown.
    orders::sync_order_items(conn, password, R"([{"id": )" + std::to_string(product) + R"(, "quantity": 1, "price": 300}])",
                             "Em Reparo", NOW);
  }
  const std::string hidden = page("/os/" + std::to_string(pattern), viewer);
  EXPECT_FALSE(has(hidden, "1-2-3-6-9"));
  EXPECT_FALSE(has(hidden, "segredo-7788"));
  EXPECT_FALSE(has(hidden, "pattern-view"));
  EXPECT_TRUE(has(hidden, "visíveis apenas para usuários autorizados"));
  const std::string shown = page("/os/" + std::to_string(pattern), manager);
  EXPECT_TRUE(has(shown, "Padrão: 1-2-3-6-9"));
  // The nine dots form a 3 by 3 grid with centres at 18, 50 and 82. Dots 1, 2 and 3 run along the
  // top, 6 is at 82,50 and 9 at 82,82, which gives the five points of 1-2-3-6-9.
  EXPECT_TRUE(has(shown, "<polyline points=\"18,18 50,18 82,18 82,50 82,82\""));

  const std::string no_cost = page("/os/" + std::to_string(password), viewer);
  EXPECT_FALSE(has(no_cost, "4321-pin"));
  // The part itself stays visible to the viewer. Only its cost is left out.
  EXPECT_TRUE(has(no_cost, "Tela A12"));
  EXPECT_FALSE(has(no_cost, "123,45"));
  const std::string with_cost = page("/os/" + std::to_string(password), manager);
  EXPECT_TRUE(has(with_cost, "4321-pin"));
  EXPECT_TRUE(has(with_cost, "R$ 123,45"));
}

TEST_F(OrderPagesTest, DetailAndReceiptShowTheOrder) {
  const int64_t order = add_order({{"os_number", 4321}, {"reported_issue", "Não liga"}, {"quote_value", 180.0},
                                   {"amount_paid", 50.0}, {"expected_date", "2026-03-12"}, {"warranty_days", 90},
                                   {"checklist_json", R"({"_performed": false, "_reason": "Aparelho não liga", "_details": ""})"}});
  const std::string detail = page("/os/" + std::to_string(order) + "?print=1", viewer);
  EXPECT_TRUE(has(detail, "data-print-on-load"));
  EXPECT_TRUE(has(detail, "Checklist não realizado: Aparelho não liga."));
  // The quote of 180.00 less the 50.00 already paid.
  EXPECT_TRUE(has(detail, "R$ 130,00"));  // still to pay
  EXPECT_TRUE(has(detail, "Obrigado pela preferência."));
  EXPECT_TRUE(has(detail, "Após 30 dias corridos"));
  // Printing on load depends on print=1. Without it, opening the order must not start the print
  // dialog.
  EXPECT_FALSE(has(page("/os/" + std::to_string(order), viewer), "data-print-on-load"));

  const std::string receipt = page("/os/" + std::to_string(order) + "?formato=cupom", viewer);
  EXPECT_TRUE(has(receipt, "class=\"r-number\">#004321<"));
  EXPECT_TRUE(has(receipt, "Não liga"));
  EXPECT_TRUE(has(receipt, "12/03/2026"));
  EXPECT_TRUE(has(receipt, "Garantia de 90 dia(s)"));
  // The returned body is not needed: page itself checks the 404. The receipt format must refuse an
  // unknown order just as the normal page does.
  page("/os/999999", viewer, 404);
  page("/os/999999?formato=cupom", viewer, 404);
}

TEST_F(OrderPagesTest, FilesMissingFromTheFolderAreNotShownAsImages) {
  // The database will name files that are not all on disk. The client's signature, one photo and
  // both thumbnails are missing. The technician's signature and the other photo exist.
  const int64_t order = add_order({{"client_signature", "assinatura_cliente_1.png"},
                                   {"technician_signature", "assinatura_tecnico_1.png"}});
  const fs::path folder = orders::order_folder(server.app().paths().upload_dir, order);
  fs::create_directories(folder);
  std::ofstream(folder / "assinatura_tecnico_1.png") << "png";
  std::ofstream(folder / "foto_presente.webp") << "webp";
  {
    SQLite::Database conn = db();
    for (const char* name : {"foto_presente.webp", "foto_perdida.webp"})
      insert_row(conn, "order_photos", {{"order_id", order}, {"filename", name}, {"thumbnail_filename", std::string("mini_") + name},
                                        {"original_name", name}, {"created_at", NOW}});
  }
  const std::string detail = page("/os/" + std::to_string(order), viewer);
  EXPECT_TRUE(has(detail, "foto_presente.webp"));
  EXPECT_TRUE(has(detail, "assinatura_tecnico_1.png"));
  // The thumbnail of the existing photo is in the list as well: having the full image doesn't
  // allow a link to a small one that isn't there.
  for (const char* gone : {"foto_perdida.webp", "mini_foto_presente.webp", "assinatura_cliente_1.png"})
    EXPECT_FALSE(has(detail, gone)) << gone;

  // The edit form keeps the row of the lost photo, so it can be removed, without a broken image.
  const int64_t editor = server.app().create_user("editor", "senha-789", "Técnico", {"orders.view", "orders.edit"});
  const std::string form = page("/os/" + std::to_string(order) + "/editar", editor);
  EXPECT_TRUE(has(form, "Arquivo da foto não encontrado"));
  // The leading slash limits the check to addresses of the file, so the bare name may still appear
  // in the form.
  EXPECT_FALSE(has(form, "/foto_perdida.webp"));
  EXPECT_TRUE(has(form, "foto_presente.webp\""));
}

TEST_F(OrderPagesTest, DeletionRemovesTheFolderAfterTheCommitOnly) {
  const int64_t order = add_order({{"os_number", 777}});
  const fs::path folder = orders::order_folder(server.app().paths().upload_dir, order);
  fs::create_directories(folder / "extra");
  std::ofstream(folder / "foto_1.webp") << "webp";
  std::ofstream(folder / "extra" / "nota.txt") << "x";

  // This test goes over real HTTP, because the result of a deletion is a redirect with a notice
  // kept in the session cookie.
  test::TestClient client(server.port());
  ASSERT_EQ(client.login("gerente", "senha-456")->status, 302);
  {
    // A database failure rolls everything back and keeps the folder.
    SQLite::Database conn = db();
    // The trigger is stored in the database file, so it also acts on the server's own connections.
    // RAISE(ABORT) makes the delete of the order fail with this text, which then appears in the
    // notice.
    conn.exec("CREATE TRIGGER falha BEFORE DELETE ON service_orders BEGIN SELECT RAISE(ABORT, 'falha simulada'); END");
  }
  auto failed = client.post("/os/" + std::to_string(order) + "/excluir", {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 302);
  EXPECT_EQ(failed->get_header_value("Location"), "/os");
  EXPECT_EQ(test::session_of(client.cookie(), server.app().paths())["_flashes"][0][1],
            "Não foi possível excluir a OS: falha simulada");
  // The folder can't be brought back by a rollback, so it may be removed only once the commit has
  // succeeded. Here the order, the client and the files must all still be there.
  EXPECT_TRUE(fs::exists(folder / "foto_1.webp"));
  EXPECT_EQ(count("service_orders"), 1);
  EXPECT_EQ(count("clients"), 1);

  {
    SQLite::Database conn = db();
    conn.exec("DROP TRIGGER falha");
  }
  // Without this request the old notice would stay first in the list, and the check of _flashes[0]
  // below would read the failure again.
  client.get("/os");  // takes the notice
  auto deleted = client.post("/os/" + std::to_string(order) + "/excluir", {});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 302);
  EXPECT_EQ(test::session_of(client.cookie(), server.app().paths())["_flashes"][0][1],
            "OS #000777 excluída. Esse número nunca será reutilizado.");
  // The whole tree must go, including the subfolder "extra" and its file, which no table knows
  // about.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(count("service_orders"), 0);
  // The client goes too, having had no other order than this one.
  EXPECT_EQ(count("clients"), 0);

  EXPECT_EQ(client.post("/os/" + std::to_string(order) + "/excluir", {})->status, 404);
  // Without orders.delete the request is turned away before the handler runs.
  const int64_t other = add_order({});
  test::TestClient viewer_client(server.port());
  ASSERT_EQ(viewer_client.login("atendente", "senha-123")->status, 302);
  // A successful deletion also answers 302, so the row count that follows is what proves the
  // refusal. The one row left is the order just added.
  EXPECT_EQ(viewer_client.post("/os/" + std::to_string(other) + "/excluir", {})->status, 302);
  EXPECT_EQ(count("service_orders"), 1);
}

TEST_F(OrderPagesTest, WarrantyPageListsBothKindsWithCounts) {
  // Delivered on March 1 with 90 days, so still running on March 10.
  add_order({{"os_number", 501}, {"warranty_days", 90}, {"delivered_at", "2026-03-01T10:00:00"}},
            {{"email", "cliente@exemplo.com"}});
  // Five days from February 1 end on February 6. From there to March 10 are 22 + 10 = 32 days, the
  // number shown as expired.
  add_order({{"os_number", 502}, {"warranty_days", 5}, {"delivered_at", "2026-02-01T10:00:00"}});
  // Zero days means no warranty, so this order belongs to neither list and must not be counted.
  add_order({{"os_number", 503}, {"warranty_days", 0}, {"delivered_at", "2026-03-01T10:00:00"}});
  const std::string body = page("/garantias", viewer);
  EXPECT_TRUE(has(body, "data-count=\"active\">1<"));
  EXPECT_TRUE(has(body, "data-count=\"expired\">1<"));
  EXPECT_TRUE(has(body, "badge-green\">Ativa<"));
  EXPECT_TRUE(has(body, "Vencida há 32 dia(s)."));
  EXPECT_FALSE(has(body, "#000503"));
  // %40 is the encoded "@". The search also looks at the client's e-mail, and only the first
  // order's client has one.
  const std::string searched = page("/garantias?q=cliente%40exemplo", viewer);
  EXPECT_TRUE(has(searched, "#000501"));
  EXPECT_FALSE(has(searched, "#000502"));
}

}  // namespace
}  // namespace zv
