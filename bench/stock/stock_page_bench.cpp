// Times the stock page over a catalogue of 20,000 active products and 200,000 movements: the whole
// request over HTTP, the same request through the router, and the page's SQL queries alone.
// Each benchmark repeats single requests and reports the median; build in Release for figures.
// On a shared machine whose speed drifts, BM_PageVersusQueries is the figure to quote: it takes the
// queries and the page in turns and reports the median of the per-turn ratios. The queries run on
// the benchmark's thread and the page on a server worker; where the CPUs do not run at the same
// speed (virtual machines), pin the run to one CPU so that both are timed on the same one:
//   ZV_BENCH_REPEATS=21 taskset -c 0 stock_page_bench --benchmark_filter=Versus
// (ZV_BENCH_ALL=1 prints every repetition of the other benchmarks.)
#include "timing.h"
#include "app/stock/catalogue.h"
#include "app/store/db.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace zv;

constexpr int PRODUCTS = 20000;
constexpr int MOVEMENTS = 200000;

struct Fixture {
  std::unique_ptr<test::TestServer> server;
  std::unique_ptr<test::TestClient> client;
  int64_t user_id = 0;
};

std::string timestamp(int64_t seconds_since_start) {
  // Spread over 2025: one day = 86,400 s; good enough for ordering and display.
  const int64_t day = seconds_since_start / 86400;
  const int64_t rest = seconds_since_start % 86400;
  char text[80];
  std::snprintf(text, sizeof text, "2025-%02d-%02dT%02d:%02d:%02d", static_cast<int>(1 + (day / 28) % 12),
                static_cast<int>(1 + day % 28), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return text;
}

void fill_catalogue(SQLite::Database& db, int64_t user_id) {
  static const char* categories[] = {"Peça",     "Tela",     "Bateria", "Conector", "Capa",      "Película",
                                     "Carregador", "Cabo",   "Fone",    "Celular",  "Acessório", "Ferramenta"};
  static const char* brands[] = {"Samsung", "Motorola", "Apple", "Xiaomi", "LG", "Asus", "Nokia", "Realme"};
  std::mt19937 random(42);
  SQLite::Transaction tx(db);
  SQLite::Statement product(db, R"(INSERT INTO stock_items
      (name, sku, category, brand, model, imei, color, storage, item_condition, supplier, location,
       quantity, minimum_quantity, cost_price, sale_price, active, is_demo, created_at, updated_at)
      VALUES (?, ?, ?, ?, ?, ?, 'Preto', '128 GB', 'Novo', 'Distribuidora Central', ?, ?, 2, ?, ?, 1, 0, ?, ?))");
  for (int i = 0; i < PRODUCTS; ++i) {
    const std::string category = categories[i % 12];
    const std::string brand = brands[random() % 8];
    const std::string model = "M" + std::to_string(100 + random() % 900);
    product.bind(1, category + " " + brand + " " + model + " #" + std::to_string(i));
    product.bind(2, "SKU-" + std::to_string(100000 + i));
    product.bind(3, category);
    product.bind(4, brand);
    product.bind(5, model);
    product.bind(6, category == "Celular" ? "35" + std::to_string(1000000000000LL + i) : "");
    product.bind(7, "Gaveta " + std::to_string(1 + i % 40));
    product.bind(8, static_cast<int64_t>(random() % 30));
    product.bind(9, 5.0 + (random() % 50000) / 100.0);
    product.bind(10, 15.0 + (random() % 90000) / 100.0);
    product.bind(11, timestamp(i));
    product.bind(12, timestamp(i));
    product.exec();
    product.reset();
  }
  SQLite::Statement movement(db, R"(INSERT INTO stock_movements
      (stock_item_id, movement_type, quantity, previous_quantity, new_quantity, reason, user_id, created_at)
      VALUES (?, ?, ?, 10, ?, 'Reposição', ?, ?))");
  static const char* kinds[] = {"entrada", "saida", "ajuste", "venda"};
  for (int i = 0; i < MOVEMENTS; ++i) {
    const int64_t quantity = 1 + random() % 5;
    const std::string kind = kinds[random() % 4];
    movement.bind(1, static_cast<int64_t>(1 + random() % PRODUCTS));
    movement.bind(2, kind);
    movement.bind(3, quantity);
    movement.bind(4, kind == "entrada" ? 10 + quantity : 10 - quantity);
    movement.bind(5, user_id);
    movement.bind(6, timestamp(PRODUCTS + static_cast<int64_t>(i) * 150));
    movement.exec();
    movement.reset();
  }
  tx.commit();
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture made;
    made.server = std::make_unique<test::TestServer>();
    made.user_id = made.server->app().create_user("bench", "bench-password", "Administrador");
    SQLite::Database db = made.server->app().db();
    fill_catalogue(db, made.user_id);
    made.client = std::make_unique<test::TestClient>(made.server->port());
    made.client->login("bench", "bench-password");
    return made;
  }();
  return f;
}

void BM_StockPageHttp(benchmark::State& state) {
  Fixture& f = fixture();
  size_t bytes = 0;
  bool compressed = false;
  for (auto _ : state) {
    auto result = f.client->get("/estoque");
    if (!result || result->status != 200) {
      state.SkipWithError("the stock page did not answer 200");
      return;
    }
    bytes = result->body.size();
    compressed = result->has_header("Content-Encoding");
  }
  state.counters["page_kB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["compressed"] = compressed ? 1 : 0;
}

void BM_StockPageRouter(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    web::Response response = f.server->app().call("GET", "/estoque", f.user_id);
    benchmark::DoNotOptimize(response.body.data());
  }
}

// The page's four queries with every row stepped and every column read, as the handler needs them.
int64_t run_page_queries() {
  static const char* queries[] = {
      "SELECT * FROM stock_items WHERE active = 1 ORDER BY category, name",
      R"(SELECT m.*, s.name AS item_name, u.display_name AS user_name
         FROM (SELECT * FROM stock_movements ORDER BY created_at DESC, id DESC LIMIT 12) m
         LEFT JOIN stock_items s ON s.id = m.stock_item_id LEFT JOIN users u ON u.id = m.user_id
         ORDER BY m.created_at DESC, m.id DESC)",
      R"(SELECT COUNT(*), COALESCE(SUM(quantity), 0), COALESCE(SUM(quantity * cost_price), 0.0),
         COALESCE(SUM(CASE WHEN quantity <= minimum_quantity THEN 1 ELSE 0 END), 0)
         FROM stock_items WHERE active = 1)",
      "SELECT DISTINCT category FROM stock_items WHERE active = 1 ORDER BY category",
  };
  store::Connection db = store::get_db();
  int64_t rows = 0;
  for (const char* sql : queries) {
    SQLite::Statement stmt(db, sql);
    while (stmt.executeStep()) {
      ++rows;
      for (int i = 0; i < stmt.getColumnCount(); ++i) {
        SQLite::Column column = stmt.getColumn(i);
        if (column.getType() == SQLite::TEXT)
          benchmark::DoNotOptimize(column.getText());
        else
          benchmark::DoNotOptimize(column.getDouble());
      }
    }
  }
  return rows;
}

void BM_StockPageQueriesAlone(benchmark::State& state) {
  fixture();
  int64_t rows = 0;
  for (auto _ : state) rows = run_page_queries();
  state.counters["rows"] = static_cast<double>(rows);
}

double milliseconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

using zv::bench::median;

// The queries alone and the page over HTTP taken in turns, so that both see the same machine load
// (this shared machine varies by half between minutes); the counters give both medians and the
// median of the per-turn ratios.
void BM_PageVersusQueries(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<double> queries_ms, page_ms, ratios;
  for (auto _ : state) {
    const double queries = milliseconds_of([] { benchmark::DoNotOptimize(run_page_queries()); });
    const double page = milliseconds_of([&] {
      auto result = f.client->get("/estoque");
      if (!result || result->status != 200) state.SkipWithError("the stock page did not answer 200");
    });
    queries_ms.push_back(queries);
    page_ms.push_back(page);
    ratios.push_back(page / queries);
  }
  state.counters["queries_ms"] = median(queries_ms);
  state.counters["page_ms"] = median(page_ms);
  state.counters["page_per_queries"] = median(ratios);
}

// The same queries with every product converted to JSON at once, as smaller pages get their rows;
// the stock page itself reads its products one at a time while it is written (see Router, Http).
void BM_StockPageOperations(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    store::Connection db = store::get_db();
    SQLite::Statement products = stock::product_list_query(db, {});
    auto items = store::rows_of(products);
    auto totals = stock::stock_totals(db);
    auto movements = stock::recent_movements(db);
    auto categories = stock::active_categories(db);
    benchmark::DoNotOptimize(items.size() + movements.size() + categories.size() + totals.size());
  }
}

// Repetitions per benchmark: 21 by default, ZV_BENCH_REPEATS for quicker looks.
const int REPETITIONS = [] {
  const char* text = std::getenv("ZV_BENCH_REPEATS");
  return text ? std::max(1, std::atoi(text)) : 21;
}();

BENCHMARK(BM_StockPageQueriesAlone)->Iterations(1)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StockPageOperations)->Iterations(1)->Repetitions(REPETITIONS)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StockPageRouter)->Iterations(1)->Repetitions(REPETITIONS)->ReportAggregatesOnly(std::getenv("ZV_BENCH_ALL") == nullptr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StockPageHttp)->Iterations(1)->Repetitions(REPETITIONS)->ReportAggregatesOnly(std::getenv("ZV_BENCH_ALL") == nullptr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageVersusQueries)->Iterations(REPETITIONS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
