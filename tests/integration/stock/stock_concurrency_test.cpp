/*
 * Races eight clients over one product: they post one-unit exits at once, more than the stock can
 * cover, and tally the answers by their notices. After the join the tallies must agree with the
 * product's quantity and with its movement rows.
 */
#include "stock_http_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zv::stock::testing {
namespace {

using StockConcurrencyTest = StockHttpTest;

TEST_F(StockConcurrencyTest, SimultaneousExitsNeverOversell) {
  const int64_t id = add("Cabo USB-C", "150");
  const std::string path = "/estoque/" + std::to_string(id) + "/movimentar";
  constexpr int THREADS = 8;
  // 8 x 25 makes 200 exits against 150 units, so whatever the interleaving 150 must succeed and 50
  // be refused.
  constexpr int POSTS = 25;

  // Filled before a thread starts: growing the vector later would move the clients the threads
  // hold by reference.
  std::vector<test::TestClient> clients;
  for (int t = 0; t < THREADS; ++t) {
    clients.emplace_back(server.port());
    clients.back().set_cookie(manager.cookie());
  }
  std::atomic<int> succeeded{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      test::TestClient& client = clients[t];
      for (int i = 0; i < POSTS; ++i) {
        client.set_cookie(manager.cookie());  // a fresh session each time, so one notice per answer
        auto result = client.post(path, {{"movement_type", "saida"}, {"quantity", "1"}, {"reason", "teste"}});
        // A lost connection or another status is counted, and the zero expected of `other` then
        // fails the test.
        if (!result || result->status != 302) {
          ++other;
          continue;
        }
        const json notice = last_notice(client);
        // Only the category is compared, because the success text names the remaining quantity,
        // which depends on the interleaving.
        if (notice.size() == 2 && notice[0] == "success")
          ++succeeded;
        else if (notice == json({"error", "A saída é maior que o estoque disponível."}))
          ++refused;
        else
          ++other;
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(succeeded.load(), 150);
  EXPECT_EQ(refused.load(), 50);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(product(id)["quantity"], 0);
  SQLite::Database conn = db();
  // Sum and row count both being 150 shows one movement of one unit for each accepted exit.
  EXPECT_EQ(store::query_number(conn,
                                "SELECT SUM(quantity) FROM stock_movements WHERE stock_item_id = ? AND movement_type = 'saida'",
                                id),
            150);
  EXPECT_EQ(store::query_number(conn,
                                "SELECT COUNT(*) FROM stock_movements WHERE stock_item_id = ? AND movement_type = 'saida'",
                                id),
            150);
  // Each exit continues from the one before: the chain of quantities has no repeats or gaps.
  EXPECT_EQ(store::query_number(conn,
                                "SELECT COUNT(DISTINCT previous_quantity) FROM stock_movements "
                                "WHERE stock_item_id = ? AND movement_type = 'saida' AND new_quantity = previous_quantity - 1",
                                id),
            150);
}

}  // namespace
}  // namespace zv::stock::testing
