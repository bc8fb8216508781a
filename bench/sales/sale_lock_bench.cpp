// How long a sale holds the database's write lock: from the immediate transaction's start (the
// lock taken) through the number, the ten lines with their movements, the cash row and the log
// entry, to the commit (the lock given back). A cancellation of the same sale beside it.
#include "app/sales/sale.h"
#include "app/store/db.h"
#include "support/test_support.h"

#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using namespace zv;

// Far more rows than one cart touches: the ids used in the cart stop at 334.
constexpr int PRODUCTS = 5000;
constexpr int LINES = 10;

struct Shop {
  std::unique_ptr<test::TestApp> app = std::make_unique<test::TestApp>();
  std::string cart;

  Shop() {
    SQLite::Database db = app->db();
    SQLite::Transaction transaction(db);
    // The stock of 1000000000 is there to outlast the run: each sale takes 2 of a product, so
    // repeated iterations do not empty it.
    SQLite::Statement insert(db,
                             "INSERT INTO stock_items (name, category, quantity, minimum_quantity, cost_price,"
                             " sale_price, created_at) VALUES (?, 'Peça', 1000000000, 2, 10, 25.9, '2026-01-01T10:00:00')");
    for (int i = 0; i < PRODUCTS; ++i) {
      insert.bind(1, "Produto " + std::to_string(i));
      insert.exec();
      // SQLite refuses a new bind on a statement that has been stepped and not reset, so the next
      // name depends on this.
      insert.reset();
    }
    transaction.commit();
    cart = "[";
    for (int i = 0; i < LINES; ++i) {
      if (i) cart += ",";
      // Ids step by 37 (1, 38, 75, up to 334 for the tenth line), so no product repeats in the
      // cart.
      cart += R"({"id": )" + std::to_string(1 + i * 37) + R"(, "quantity": 2, "price": "19,90"})";
    }
    cart += "]";
  }
};

// Built on the first call and shared by both benchmarks, so the later one runs on a database that
// already holds the earlier one's sales.
Shop& shop() {
  static Shop instance;
  return instance;
}

void BM_SaleHoldsTheWriteLock(benchmark::State& state) {
  Shop& s = shop();
  SQLite::Database db = s.app->db();
  sales::SaleOrder order;
  order.cart = sales::read_cart(s.cart);
  order.discount_percent = 5;
  order.payment_method = "Pix";
  order.now = "2026-03-10T10:00:00";
  for (auto _ : state) {
    // IMMEDIATE takes the write lock at BEGIN; a deferred transaction would take it only at the
    // first write and shorten the measured hold.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    benchmark::DoNotOptimize(sales::complete_sale(db, order));
    transaction.commit();
  }
  state.SetLabel("10-line cart, lock taken to lock released");
}
BENCHMARK(BM_SaleHoldsTheWriteLock)->Unit(benchmark::kMicrosecond);

void BM_CancellationHoldsTheWriteLock(benchmark::State& state) {
  Shop& s = shop();
  SQLite::Database db = s.app->db();
  sales::SaleOrder order;
  order.cart = sales::read_cart(s.cart);
  order.now = "2026-03-10T10:00:00";
  for (auto _ : state) {
    // Every iteration cancels a sale of its own, made and committed while the clock is stopped.
    state.PauseTiming();
    int64_t sale_id = 0;
    {
      SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
      sale_id = sales::complete_sale(db, order).id;
      transaction.commit();
    }
    state.ResumeTiming();
    // The clock is already running here, so taking the lock counts towards the cancellation's
    // time.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    sales::cancel_sale(db, sale_id, "Devolução", std::nullopt, "2026-03-10T11:00:00");
    transaction.commit();
  }
}
BENCHMARK(BM_CancellationHoldsTheWriteLock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
