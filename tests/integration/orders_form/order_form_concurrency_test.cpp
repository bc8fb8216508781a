// New orders saved at the same moment over real HTTP, all wanting the last units of one part:
// the write lock lets exactly as many through as there are units, and numbers stay unique.
#include "app/store/db.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zv::orders::testing {
namespace {

using json = nlohmann::json;

TEST(OrderFormConcurrency, LastUnitsGoToExactlyAsManyOrders) {
  test::TestServer server;
  server.app().create_user("gerente", "senha-do-teste", "Administrador");
  test::TestClient manager(server.port());
  ASSERT_EQ(manager.login("gerente", "senha-do-teste")->status, 302);
  int64_t part = 0;
  {
    SQLite::Database db = server.app().db();
    store::execute(db,
                   "INSERT INTO stock_items (name, quantity, minimum_quantity, sale_price, active, created_at, updated_at)"
                   " VALUES ('Tela Z10', 5, 0, 150, 1, '2026-03-01T08:00:00', '2026-03-01T08:00:00')");
    part = db.getLastInsertRowid();
  }
  const std::string cart = json::array({json{{"id", part}, {"quantity", 1}, {"price", 150}}}).dump();

  constexpr int THREADS = 8;
  constexpr int ATTEMPTS = 25;
  std::atomic<int> next_attempt{0}, succeeded{0}, refused{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      test::TestClient client(server.port());
      client.set_cookie(manager.cookie());
      while (next_attempt.fetch_add(1) < ATTEMPTS) {
        auto result = client.post("/os/nova", {{"client_name", "Cliente " + std::to_string(t)},
                                               {"phone", "1190000000" + std::to_string(t)},
                                               {"model", "Z10"},
                                               {"order_items_json", cart},
                                               {"amount_paid", "150"}});
        if (result && result->status == 302) {
          ++succeeded;
        } else if (result && result->status == 400 &&
                   result->body.find("Não foi possível salvar a OS: Estoque insuficiente para Tela Z10.") !=
                       std::string::npos) {
          ++refused;
        } else {
          std::lock_guard lock(failures_mutex);
          failures.push_back(result ? std::to_string(result->status) : "no answer");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(succeeded.load(), 5);
  EXPECT_EQ(refused.load(), ATTEMPTS - 5);
  EXPECT_TRUE(failures.empty()) << failures.size() << " unexpected answers, first: " << failures.front();

  SQLite::Database db = server.app().db();
  EXPECT_EQ(store::query_number(db, "SELECT quantity FROM stock_items WHERE id = ?", part), 0);
  const json orders = store::query_rows(db, "SELECT os_number FROM service_orders ORDER BY os_number");
  ASSERT_EQ(orders.size(), 5u);
  for (size_t i = 0; i < orders.size(); ++i) EXPECT_EQ(orders[i]["os_number"], 125 + static_cast<int64_t>(i));
  EXPECT_EQ(store::query_number(db, "SELECT last_number FROM number_sequences WHERE sequence_key = 'os'"), 129);
  // One reservation per order, each continuing from the one before.
  EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM stock_movements WHERE stock_item_id = ? AND movement_type = 'reserva_os'",
                                part),
            5);
  EXPECT_EQ(store::query_number(db,
                                "SELECT COUNT(DISTINCT previous_quantity) FROM stock_movements WHERE stock_item_id = ?"
                                " AND movement_type = 'reserva_os' AND new_quantity = previous_quantity - 1",
                                part),
            5);
  EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM order_items WHERE stock_item_id = ? AND status = 'reservado'", part),
            5);
  EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM cash_movements WHERE source_type = 'order'"), 5);
  EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM clients"), store::query_number(db, "SELECT COUNT(DISTINCT client_id) FROM service_orders"));
}

}  // namespace
}  // namespace zv::orders::testing
