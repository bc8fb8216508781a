// The application on a real port with a manager holding every key, a cashier who may sell but not
// give discounts, and a seller who may give discounts up to the maximum.
#pragma once
#include "app/store/db.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zv::sales::testing {

using json = nlohmann::json;

inline constexpr const char* PASSWORD = "senha-do-teste";

class SalesHttpTest : public ::testing::Test {
 protected:
  SalesHttpTest() {
    manager_id = server.app().create_user("gerente", PASSWORD, "Administrador");
    cashier_id = server.app().create_user("caixa", PASSWORD, "Vendedor/Caixa",
                                          {"dashboard.view", "sales.view", "sales.create", "finance.view"});
    seller_id = server.app().create_user("vendedor", PASSWORD, "Personalizado",
                                         {"dashboard.view", "sales.view", "sales.create", "sales.discount"});
    EXPECT_EQ(manager.login("gerente", PASSWORD)->status, 302);
    EXPECT_EQ(cashier.login("caixa", PASSWORD)->status, 302);
    EXPECT_EQ(seller.login("vendedor", PASSWORD)->status, 302);
  }

  SQLite::Database db() { return server.app().db(); }

  json last_notice(test::TestClient& client) {
    const json session = test::session_of(client.cookie(), server.app().paths());
    const json flashes = session.value("_flashes", json::array());
    if (flashes.empty()) return json::array();
    return flashes.back();
  }

  int64_t add_product(const std::string& name, int64_t quantity, double price, double cost = 0) {
    SQLite::Database conn = db();
    store::execute(conn,
                   "INSERT INTO stock_items (name, category, quantity, minimum_quantity, cost_price, sale_price,"
                   " active, is_demo, created_at, updated_at) VALUES (?, 'Peça', ?, 1, ?, ?, 1, 0,"
                   " '2026-03-01T10:00:00', '2026-03-01T10:00:00')",
                   name, quantity, cost, price);
    return conn.getLastInsertRowid();
  }

  int64_t quantity(int64_t id) {
    SQLite::Database conn = db();
    return static_cast<int64_t>(store::query_number(conn, "SELECT quantity FROM stock_items WHERE id = ?", id));
  }

  double number(const std::string& sql) {
    SQLite::Database conn = db();
    return store::query_number(conn, sql);
  }

  static std::string line(int64_t id, int64_t quantity, const std::string& price = "") {
    std::string text = R"({"id": )" + std::to_string(id) + R"(, "quantity": )" + std::to_string(quantity);
    if (!price.empty()) text += R"(, "price": )" + price;
    return text + "}";
  }

  test::TestServer server;
  int64_t manager_id = 0;
  int64_t cashier_id = 0;
  int64_t seller_id = 0;
  test::TestClient manager{server.port()};
  test::TestClient cashier{server.port()};
  test::TestClient seller{server.port()};
};

}  // namespace zv::sales::testing
