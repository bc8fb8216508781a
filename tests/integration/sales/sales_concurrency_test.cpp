/*
 * Eight threads post the same five-unit cart to one server holding ten units, then the test checks
 * both the answers and the rows left in the database. The threads share an attempt counter and
 * three outcome tallies, all atomic, and the assertions hold whichever threads win.
 */
#include "sales_http_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace zv::sales::testing {
namespace {

using SalesConcurrencyTest = SalesHttpTest;

TEST_F(SalesConcurrencyTest, CountersSellingTheLastUnitsNeverOversell) {
  const int64_t id = add_product("Bateria iPhone 11", 10, 120.0);
  const std::string cart = "[" + line(id, 5) + "]";
  constexpr int THREADS = 8;
  constexpr int ATTEMPTS = 25;
  std::vector<test::TestClient> clients;
  // All clients exist before the first thread starts, because a growing vector could move the
  // elements that the threads hold by reference.
  for (int t = 0; t < THREADS; ++t) clients.emplace_back(server.port());

  std::atomic<int> next{0}, succeeded{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      test::TestClient& client = clients[t];
      // Attempts are drawn from a shared pool: values 0 to 24 each post once, and a thread stops
      // on drawing 25 or more, so 25 posts are made however they are divided.
      while (next.fetch_add(1) < ATTEMPTS) {
        client.set_cookie(manager.cookie());  // a fresh session each time, so one notice per answer
        auto result = client.post("/vendas", {{"cart_json", cart}, {"payment_method", "Dinheiro"}});
        if (!result || result->status != 302) {
          ++other;
          continue;
        }
        // Both outcomes are redirects, so the target tells them apart, and the notice text
        // confirms that a refusal was for lack of stock.
        const std::string location = result->get_header_value("Location");
        if (location.find("?print=1") != std::string::npos)
          ++succeeded;
        else if (location == "/vendas" &&
                 last_notice(client) ==
                     json({"error", "Não foi possível concluir a venda: Estoque insuficiente para Bateria iPhone 11."}))
          ++refused;
        else
          ++other;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  // Ten units at five a sale allow two sales, leaving 23 refusals.
  EXPECT_EQ(succeeded.load(), 2);
  EXPECT_EQ(refused.load(), ATTEMPTS - 2);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(quantity(id), 0);
  SQLite::Database conn = db();
  const json sales = store::query_rows(conn, "SELECT id, sale_number FROM sales ORDER BY sale_number");
  ASSERT_EQ(sales.size(), 2u);
  EXPECT_EQ(sales[0]["sale_number"], 1);
  EXPECT_EQ(sales[1]["sale_number"], 2);
  for (const json& sale : sales) {
    EXPECT_EQ(store::query_number(conn, "SELECT COUNT(*) FROM cash_movements WHERE source_type = 'sale' AND source_id = ?",
                                  sale["id"].get<int64_t>()),
              1);
  }
  // Together with the per-sale check above, a total of two rules out cash entries from refused
  // attempts.
  EXPECT_EQ(store::query_number(conn, "SELECT COUNT(*) FROM cash_movements"), 2);
  EXPECT_EQ(store::query_number(conn, "SELECT SUM(quantity) FROM stock_movements WHERE stock_item_id = ? AND movement_type = 'venda'", id),
            10);
  // The movements chain from 10 to 0 without a repeat.
  EXPECT_EQ(store::query_number(conn,
                                "SELECT COUNT(*) FROM stock_movements WHERE stock_item_id = ? AND movement_type = 'venda'"
                                " AND new_quantity = previous_quantity - 5 AND previous_quantity IN (10, 5)",
                                id),
            2);
  // The 23 refusals used up no sale number.
  EXPECT_EQ(store::query_number(conn, "SELECT last_number FROM number_sequences WHERE sequence_key = 'sale'"), 2);
}

}  // namespace
}  // namespace zv::sales::testing
