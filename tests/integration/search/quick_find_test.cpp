// The quick-find answers only the areas the user may open, a few hits of each kind, each with the
// page it opens.
#include "app/store/db.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <set>

namespace zv::search {
namespace {

using json = nlohmann::json;

class QuickFind : public ::testing::Test {
 protected:
  QuickFind() {
    SQLite::Database db = app.db();
    db.exec(R"(
      INSERT INTO clients (id, name, phone, cpf, created_at) VALUES (1, 'Silvana Prado', '(19) 98765-4321', '', '2026-01-02T10:00:00');
      INSERT INTO devices (id, client_id, brand, model, imei, created_at)
        VALUES (1, 1, 'Samsung', 'Galaxy A12', '356789012345678', '2026-01-02T10:00:00');
      INSERT INTO service_orders (id, os_number, client_id, device_id, status, quote_value, created_at, updated_at)
        VALUES (7, 125, 1, 1, 'Em Reparo', 100, '2026-01-02T10:00:00', '2026-01-02T10:00:00');)");
    for (int i = 1; i <= 20; ++i) {
      store::execute(db, "INSERT INTO stock_items (name, category, quantity, created_at) VALUES (?, 'Tela', 2, ?)",
                     "Tela Galaxy " + std::to_string(i), std::string("2026-01-02T10:00:00"));
    }
  }

  json find(const std::string& query, int64_t user_id) {
    const web::Response response = app.call("GET", "/api/busca-rapida?q=" + query, user_id);
    EXPECT_EQ(response.status, 200);
    return json::parse(response.body)["results"];
  }

  static std::set<std::string> kinds(const json& hits) {
    std::set<std::string> found;
    for (const json& hit : hits) found.insert(hit["kind"].get<std::string>());
    return found;
  }

  test::TestApp app;
};

TEST_F(QuickFind, FindsEachAreaTheUserMayOpenAndNothingElse) {
  const int64_t everything = app.create_user("gerente", "senha-123", "Administrador");
  const int64_t stock_only = app.create_user("estoque", "senha-123", "Personalizado", {"stock.view"});
  const int64_t clients_only = app.create_user("recepcao", "senha-123", "Personalizado", {"clients.view"});
  const int64_t nothing = app.create_user("visita", "senha-123", "Personalizado", {"dashboard.view"});
  const struct {
    std::string query;
    int64_t user;
    std::set<std::string> kinds;
  } cases[] = {
      {"galaxy", everything, {"order", "product"}},  // the order's device and the products
      {"galaxy", stock_only, {"product"}},
      {"galaxy", clients_only, {}},
      {"silvana", everything, {"order", "client"}},
      {"silvana", clients_only, {"client"}},
      {"356789012345678", everything, {"order"}},  // the device's IMEI
      {"125", everything, {"order"}},              // the order's number
      {"silvana", nothing, {}},
      {"s", everything, {}},  // too short to search
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(find(c.query, c.user)), c.kinds) << c.query << " as " << c.user;
}

TEST_F(QuickFind, HitsAreFewAndOpenTheirPages) {
  const int64_t user = app.create_user("gerente", "senha-123", "Administrador");
  const json products = find("tela", user);
  EXPECT_EQ(products.size(), 6u);  // 20 products match; the quick-find shows a few
  for (const json& hit : products) {
    EXPECT_EQ(hit["kind"], "product");
    EXPECT_EQ(hit["url"].get<std::string>().rfind("/estoque?q=", 0), 0u) << hit;
    EXPECT_NE(hit["url"].get<std::string>().find("saved=" + std::to_string(hit["id"].get<int64_t>())), std::string::npos);
  }
  const json order = find("356789012345678", user);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0]["url"], "/os/7");
  EXPECT_NE(order[0]["label"].get<std::string>().find("Silvana Prado"), std::string::npos);
  const json client = find("98765", user);
  bool client_found = false;
  for (const json& hit : client) client_found = client_found || (hit["kind"] == "client" && hit["url"] == "/clientes/1");
  EXPECT_TRUE(client_found) << client;
}

}  // namespace
}  // namespace zv::search
