// The order form's pages driven through the router: a manager holding every key and an attendant
// with the attendant's keys only (no discount, no unlock data, no costs), on a fresh data directory.
#pragma once
#include "app/core/clock.h"
#include "app/store/db.h"
#include "app/web/app.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace zv::orders::testing {

using json = nlohmann::json;
using test::Fields;

inline constexpr const char* T1 = "2026-03-02T09:00:00";
inline constexpr const char* T2 = "2026-03-03T10:30:00";
inline constexpr const char* T3 = "2026-03-04T16:45:00";

class OrderFormTest : public ::testing::Test {
 protected:
  OrderFormTest() {
    core::pin_clock(std::string(T1));
    manager = app.create_user("gerente", "senha-do-teste", "Administrador");
    attendant = app.create_user("atendente", "senha-do-teste", "Atendente",
                                {"dashboard.view", "orders.view", "orders.create", "orders.edit", "clients.view"});
  }
  ~OrderFormTest() override { core::pin_clock(std::nullopt); }

  SQLite::Database db() { return app.db(); }

  // A plain intake: a new client, a phone, nothing from stock.
  static Fields intake(Fields extra = {}) {
    Fields fields = {{"client_name", "Maria Souza"}, {"phone", "(11) 98888-7777"}, {"cpf", ""},
                     {"email", "maria@example.com"}, {"device_type", "Celular"}, {"brand", "Zeltofone"},
                     {"model", "Z10"}, {"imei", "356789012345678"}, {"color", "Preto"},
                     {"unlock_type", "Senha/PIN"}, {"device_password", "1234"}, {"reported_issue", "Tela trincada"},
                     {"status", "Recebido"}, {"quote_value", "100"}, {"payment_method", "Pix"}};
    for (auto& field : extra) {
      auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == field.first; });
      // Accessories repeat: each one is added; any other field replaces the intake's value.
      if (same == fields.end() || field.first == "accessories") {
        fields.push_back(field);
      } else {
        same->second = field.second;
      }
    }
    return fields;
  }

  web::Response post_new(const Fields& fields, int64_t user = 0) {
    return app.call("POST", "/os/nova", user ? user : manager, fields);
  }
  web::Response post_edit(int64_t order_id, const Fields& fields, int64_t user = 0) {
    return app.call("POST", "/os/" + std::to_string(order_id) + "/editar", user ? user : manager, fields);
  }
  web::Response get(const std::string& path, int64_t user = 0) { return app.call("GET", path, user ? user : manager); }

  static std::string location(const web::Response& response) {
    for (const auto& [name, value] : response.headers)
      if (name == "Location") return value;
    return "";
  }

  // The order id of a redirect to its detail page; 0 when the answer is not one.
  static int64_t saved_id(const web::Response& response) {
    const std::string where = location(response);
    if (response.status != 302 || where.rfind("/os/", 0) != 0) return 0;
    return std::stoll(where.substr(4));
  }

  // Saves a new order as the manager and answers its id (failing the test when it does not save).
  int64_t create(const Fields& extra = {}) {
    const web::Response response = post_new(intake(extra));
    EXPECT_EQ(response.status, 302) << response.body.substr(0, 400);
    return saved_id(response);
  }

  json order(int64_t id) {
    SQLite::Database conn = db();
    return store::query_row(conn, "SELECT * FROM service_orders WHERE id = ?", id).value_or(json());
  }

  json row(const std::string& sql, int64_t id) {
    SQLite::Database conn = db();
    return store::query_row(conn, sql, id).value_or(json());
  }

  json rows(const std::string& sql, int64_t id) {
    SQLite::Database conn = db();
    return store::query_rows(conn, sql, id);
  }

  int64_t last_order_number() {
    SQLite::Database conn = db();
    return static_cast<int64_t>(
        store::query_number(conn, "SELECT last_number FROM number_sequences WHERE sequence_key = 'os'"));
  }

  int64_t count(const std::string& table) {
    SQLite::Database conn = db();
    return static_cast<int64_t>(store::query_number(conn, "SELECT COUNT(*) FROM " + table));
  }

  int64_t add_product(const std::string& name, int64_t quantity, double sale = 50, double cost = 20) {
    SQLite::Database conn = db();
    store::execute(conn,
                   "INSERT INTO stock_items (name, sku, category, quantity, minimum_quantity, cost_price, sale_price,"
                   " active, created_at, updated_at) VALUES (?, ?, 'Peça', ?, 0, ?, ?, 1, ?, ?)",
                   name, "SKU-" + name, quantity, cost, sale, std::string(T1), std::string(T1));
    return conn.getLastInsertRowid();
  }

  int64_t free_stock(int64_t product) {
    return static_cast<int64_t>(row("SELECT quantity FROM stock_items WHERE id = ?", product)["quantity"].get<int64_t>());
  }

  static std::string cart(int64_t product, int64_t quantity, double price) {
    return json::array({json{{"id", product}, {"quantity", quantity}, {"price", price}}}).dump();
  }

  test::TestApp app;
  int64_t manager = 0;
  int64_t attendant = 0;
};

}  // namespace zv::orders::testing
