// Dashboard figures over a fixture around a pinned "today" of 2026-03-15.
#include "app/core/clock.h"
#include "app/finance/dashboard.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zv::finance {
namespace {

// The account whose page shows every figure in the permission test below.
constexpr int64_t OWNER_ID = 1;

// Each test fills the database through the helpers and then reads the figures, either as JSON from
// figures() or as the rendered page. The helpers insert rows directly, so nothing is derived for
// the caller: a sale creates no cash movement and a sale line takes nothing out of stock.
class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    // "Today" and "this month" both come from this pin, so the dates written in the tests stay on
    // the intended side of each boundary.
    core::pin_clock("2026-03-15T16:20:00");
    SQLite::Database db = app.db();
    // Client 1 and device 1 are the ones every order() row points to, so they must exist before a
    // test adds orders.
    store::execute(db, "INSERT INTO clients (id, name, phone, created_at) VALUES (1, 'Ana Souza', '11 99999-0000', ?)",
                   std::string("2026-01-01T10:00:00"));
    store::execute(db, "INSERT INTO devices (id, client_id, brand, model, created_at) VALUES (1, 1, 'Samsung', 'A12', ?)",
                   std::string("2026-01-01T10:00:00"));
  }
  // Releases the pin so that later tests in the process get the normal clock back.
  void TearDown() override { core::pin_clock(std::nullopt); }

  void order(int64_t number, const std::string& status, double quote, const std::string& created_at) {
    SQLite::Database db = app.db();
    store::execute(db,
                   "INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, created_at, "
                   "updated_at) VALUES (?, 1, 1, ?, ?, ?, ?)",
                   number, status, quote, created_at, created_at);
  }
  // The total is what the customer pays after the discount, and the subtotal is rebuilt from it:
  // 190 with a discount of 10 is stored with a subtotal of 200.
  int64_t sale(const std::string& status, double total, double discount, const std::string& created_at) {
    SQLite::Database db = app.db();
    // The counter is static, so it runs on from one test to the next. Numbers stay unique within a
    // database, but a test cannot count on a particular one.
    static int64_t number = 0;
    store::execute(db,
                   "INSERT INTO sales (sale_number, payment_method, subtotal, discount, total, status, created_at) "
                   "VALUES (?, 'Pix', ?, ?, ?, ?, ?)",
                   ++number, total + discount, discount, total, status, created_at);
    return db.getLastInsertRowid();
  }
  // Price and cost are per unit, and only the line total is multiplied by the quantity. The caller
  // has to keep the lines in step with the total given to sale().
  void sale_line(int64_t sale_id, int64_t stock_id, int64_t quantity, double price, double cost) {
    SQLite::Database db = app.db();
    store::execute(db,
                   "INSERT INTO sale_items (sale_id, stock_item_id, description, quantity, unit_price, cost_price, "
                   "total_price) VALUES (?, ?, 'Película', ?, ?, ?, ?)",
                   sale_id, stock_id, quantity, price, cost, price * static_cast<double>(quantity));
  }
  int64_t product(const std::string& name, int64_t quantity, int64_t minimum, int64_t active = 1) {
    SQLite::Database db = app.db();
    store::execute(db,
                   "INSERT INTO stock_items (name, quantity, minimum_quantity, active, created_at) VALUES (?, ?, ?, ?, ?)",
                   name, quantity, minimum, active, std::string("2026-01-01T10:00:00"));
    return db.getLastInsertRowid();
  }
  // Every movement is dated on the pinned day. Voiding sets deleted_at and keeps the row, so the
  // figures have to filter it out.
  void cash(const std::string& kind, double amount, bool voided = false) {
    SQLite::Database db = app.db();
    store::execute(db,
                   "INSERT INTO cash_movements (kind, description, amount, created_at) "
                   "VALUES (?, 'x', ?, '2026-03-15T09:00:00')",
                   kind, amount);
    // The last rowid is still the movement just inserted, because the update uses the same
    // connection with no insert in between.
    if (voided)
      store::execute(db, "UPDATE cash_movements SET deleted_at = '2026-03-15T12:00:00' WHERE id = ?",
                     static_cast<int64_t>(db.getLastInsertRowid()));
  }
  nlohmann::json figures() {
    SQLite::Database db = app.db();
    // The month is the first seven characters of the date: 2026-03-15 gives 2026-03.
    return dashboard_figures(db, core::today(), core::today().substr(0, 7));
  }

  test::TestApp app;
};

TEST_F(Dashboard, EmptyDatabaseGivesZerosAndEmptyLists) {
  const nlohmann::json f = figures();
  // Counts are compared as integers and money as doubles. On an empty database the sums must come
  // out as 0, not as null.
  for (const char* name : {"received_today", "analysis", "waiting", "ready", "repair_count", "total_month",
                           "sales_today", "low_stock"})
    EXPECT_EQ(f[name], 0) << name;
  for (const char* name : {"billed", "month_profit", "cash"}) EXPECT_EQ(f[name].get<double>(), 0.0) << name;
  EXPECT_TRUE(f["low_items"].empty());
  EXPECT_TRUE(f["recent"].empty());
}

// Day and month limits apply only to some figures. The status counts take orders of any age, so
// the order waiting since February and the one ready since last year both count.
TEST_F(Dashboard, OrdersCountByDayMonthAndStatus) {
  order(125, "Cancelado", 150.0, "2026-03-15T08:00:00");           // today, cancelled: still counts
  order(126, "Em Análise", 80.0, "2026-03-15T11:30:00");           // today
  order(127, "Em Reparo", 200.0, "2026-03-01T00:00:00");           // this month
  order(128, "Aguardando Peça", 300.0, "2026-02-28T23:59:00");     // last month: neither today nor month
  order(129, "Pronto p/ Retirada", 90.0, "2025-03-15T10:00:00");   // same day a year ago
  order(130, "Em Reparo", 60.0, "2026-03-14T23:59:59");            // yesterday
  const nlohmann::json f = figures();
  EXPECT_EQ(f["received_today"], 2);
  // Orders 125, 126, 127 and 130 fall in March 2026. Order 127 sits on the first second of the
  // month and must be included.
  EXPECT_EQ(f["total_month"], 4);
  EXPECT_EQ(f["analysis"], 1);
  EXPECT_EQ(f["repair_count"], 2);
  EXPECT_EQ(f["waiting"], 1);
  EXPECT_EQ(f["ready"], 1);
  // Today's two quotes, 150 + 80, with the cancelled order included.
  EXPECT_DOUBLE_EQ(f["billed"].get<double>(), 230.0);

  const nlohmann::json& recent = f["recent"];
  // Six orders exist but the list stops at five, sorted by creation time and not by number: 126,
  // 125, 130, 127, 128. Order 129, a year old, drops out.
  ASSERT_EQ(recent.size(), 5u);
  EXPECT_EQ(recent[0]["os_number"], 126);
  EXPECT_EQ(recent[1]["os_number"], 125);
  EXPECT_EQ(recent[4]["os_number"], 128);
  EXPECT_EQ(recent[0]["client_name"], "Ana Souza");
  EXPECT_EQ(recent[0]["phone"], "11 99999-0000");
  EXPECT_EQ(recent[0]["brand"], "Samsung");
  EXPECT_EQ(recent[0]["model"], "A12");
  EXPECT_EQ(recent[0]["status"], "Em Análise");
}

TEST_F(Dashboard, SalesTakingsAndMonthProfit) {
  const int64_t film = product("Película", 10, 2);
  const int64_t sold = sale("Concluída", 190.0, 10.0, "2026-03-15T10:00:00");
  sale_line(sold, film, 2, 100.0, 60.0);  // margin 80, minus the 10 discount: 70
  // A cancelled sale dated today: it must add nothing to the sales count, the billed amount or the
  // profit.
  const int64_t cancelled = sale("Cancelada", 50.0, 0.0, "2026-03-15T10:30:00");
  sale_line(cancelled, film, 1, 50.0, 20.0);
  // Completed, but one minute before March begins. Its margin of 30 would raise the month's profit
  // to 100 if it were let in.
  const int64_t earlier = sale("Concluída", 40.0, 0.0, "2026-02-28T23:59:00");
  sale_line(earlier, film, 1, 40.0, 10.0);
  // Orders count towards the billed amount but not the profit, which stays at 70.
  order(125, "Recebido", 35.5, "2026-03-15T09:00:00");
  cash("entrada", 190.0);  // the completed sale
  cash("entrada", 50.0);   // the cancelled sale and its counter-entry cancel out
  cash("saida", 50.0);
  cash("saida", 30.0, true);  // voided: not counted
  cash("saida", 20.0);

  const nlohmann::json f = figures();
  EXPECT_EQ(f["sales_today"], 1);
  // The sale enters with its discounted total of 190, not the subtotal of 200.
  EXPECT_DOUBLE_EQ(f["billed"].get<double>(), 190.0 + 35.5);
  EXPECT_DOUBLE_EQ(f["month_profit"].get<double>(), 70.0);
  // 190 + 50 - 50 - 20 = 170. Counting the voided 30 would give 140.
  EXPECT_DOUBLE_EQ(f["cash"].get<double>(), 170.0);
}

// A product is low when its quantity is at or below its minimum, so "Cabo" with 2 of 2 counts and
// "Bateria" with 5 of 2 does not. That leaves four single products and the three "Película" ones,
// 7 in all.
TEST_F(Dashboard, LowStockCountsRemovedProducts) {
  product("Bateria", 5, 2);
  product("Tela A12", 1, 2);
  product("Conector", 0, 0);              // minimum 0 and none left: low
  product("Capa antiga", 0, 3, 0);        // removed from the catalogue, still counted
  product("Cabo", 2, 2);
  for (int i = 0; i < 3; ++i) product("Película " + std::to_string(i), 1, 5);
  const nlohmann::json f = figures();
  EXPECT_EQ(f["low_stock"], 7);
  const nlohmann::json& items = f["low_items"];
  // The count covers all seven, but the list holds five, smallest quantity first: 0, 0, 1, 1, 1.
  // Four products have one unit left, so one of them is cut, as is "Cabo" with two.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]["quantity"], 0);
  EXPECT_EQ(items[1]["quantity"], 0);
  EXPECT_EQ(items[4]["quantity"], 1);
  bool removed_listed = false;
  // Two products have quantity 0, so the removed one is looked for by name and not at a fixed
  // position.
  for (const auto& item : items) removed_listed = removed_listed || item["name"] == "Capa antiga";
  EXPECT_TRUE(removed_listed);
}

// The amounts are chosen so that each figure has its own text: billed 1234.50 + 10 = 1244.50,
// profit 1234.50 - 1000 = 234.50 and cash 987.65. A string found or missing then points to one
// figure.
TEST_F(Dashboard, PageShowsFiguresOnlyToThoseWhoMaySeeThem) {
  const int64_t film = product("Película", 1, 2);
  const int64_t sold = sale("Concluída", 1234.5, 0.0, "2026-03-15T10:00:00");
  sale_line(sold, film, 1, 1234.5, 1000.0);
  cash("entrada", 987.65);
  order(125, "Em Reparo", 10.0, "2026-03-15T09:00:00");

  // The request goes straight to the dispatcher with the user id placed in the session, so no
  // server or login is needed. Status 200 is expected for each user, so permissions change what
  // the page contains, not whether it opens.
  const auto page = [](int64_t user_id) {
    web::Request request;
    request.method = "GET";
    request.path = "/dashboard";
    request.session.set_user_id(user_id);
    const web::Response response = web::app().dispatch(request);
    EXPECT_EQ(response.status, 200);
    return response.body;
  };
  const std::string owner = page(OWNER_ID);
  EXPECT_NE(owner.find("R$ 1.244,50"), std::string::npos);  // billed: sale + order of today
  // The "R$ " in front matters: without it, 234,50 would also be found inside 1.234,50.
  EXPECT_NE(owner.find("R$ 234,50"), std::string::npos);    // month profit
  EXPECT_NE(owner.find("R$ 987,65"), std::string::npos);    // cash
  EXPECT_NE(owner.find("Estoque baixo"), std::string::npos);
  EXPECT_NE(owner.find("#000125"), std::string::npos);

  const int64_t technician =
      app.create_user("tecnico", "senha-123", "Técnico", {"dashboard.view", "orders.view", "orders.edit"});
  // With no finance, profit or stock key, the technician loses all the amounts and the stock
  // notice but keeps the orders.
  const std::string limited = page(technician);
  EXPECT_EQ(limited.find("R$ 1.244,50"), std::string::npos);
  EXPECT_EQ(limited.find("R$ 234,50"), std::string::npos);
  EXPECT_EQ(limited.find("R$ 987,65"), std::string::npos);
  EXPECT_EQ(limited.find("Estoque baixo"), std::string::npos);
  EXPECT_NE(limited.find("#000125"), std::string::npos);
  EXPECT_NE(limited.find("Em reparo"), std::string::npos);

  const int64_t cashier = app.create_user("caixa", "senha-123", "Personalizado", {"dashboard.view", "finance.view"});
  // finance.view brings back the cash figure alone of the two checked here; the profit stays
  // hidden.
  const std::string finance = page(cashier);
  EXPECT_NE(finance.find("R$ 987,65"), std::string::npos);
  EXPECT_EQ(finance.find("R$ 234,50"), std::string::npos);  // profit needs reports.view_profit
  // Orders (clients' names and values) only with orders.view.
  EXPECT_EQ(finance.find("#000125"), std::string::npos);
  EXPECT_EQ(finance.find("Últimas ordens de serviço"), std::string::npos);
  EXPECT_EQ(finance.find("Em reparo"), std::string::npos);

  // A stock clerk sees a stock section, not one named for money.
  const int64_t clerk = app.create_user("estoquista", "senha-123", "Personalizado", {"dashboard.view", "stock.view"});
  const std::string stock = page(clerk);
  EXPECT_NE(stock.find("Estoque baixo"), std::string::npos);
  EXPECT_EQ(stock.find("Caixa e vendas"), std::string::npos);
  EXPECT_EQ(stock.find("#000125"), std::string::npos);
}

}  // namespace
}  // namespace zv::finance
