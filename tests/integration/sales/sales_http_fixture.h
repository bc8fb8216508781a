// The application on a real port with a manager holding every key, a cashier who may sell but not
// give discounts, and a seller who may give discounts up to the maximum.
#pragma once
#include "app/store/db.h"
#include "support/signed_in_server.h"

#include <gtest/gtest.h>

namespace zv::sales::testing {

using json = nlohmann::json;

// The base class brings up the server and the signed-in manager first, so the two extra clients
// here can take its port and sign in before a test body runs.
class SalesHttpTest : public test::SignedInServerTest {
 protected:
  // Runs after the member initialisers below, so both clients already have a port and the zero ids
  // are replaced here.
  SalesHttpTest() {
    cashier_id = sign_in(cashier, "caixa", "Vendedor/Caixa", {"dashboard.view", "sales.view", "sales.create", "finance.view"});
    seller_id = sign_in(seller, "vendedor", "Personalizado", {"dashboard.view", "sales.view", "sales.create", "sales.discount"});
  }

  // The row id is read from the same connection that did the insert, as SQLite keeps it per
  // connection.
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

  // The price is pasted in as raw JSON, so a caller can send a number or a quoted text; an empty
  // one leaves the key out. line(3, 2) gives {"id": 3, "quantity": 2}.
  static std::string line(int64_t id, int64_t quantity, const std::string& price = "") {
    std::string text = R"({"id": )" + std::to_string(id) + R"(, "quantity": )" + std::to_string(quantity);
    if (!price.empty()) text += R"(, "price": )" + price;
    return text + "}";
  }

  int64_t cashier_id = 0;
  int64_t seller_id = 0;
  // Needs the server from the base class, which is built before any member here.
  test::TestClient cashier{server.port()};
  test::TestClient seller{server.port()};
};

}  // namespace zv::sales::testing
