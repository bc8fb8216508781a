// The client directory on a large client base: the aggregate query alone, the whole build, and the
// search endpoint answering over HTTP, all on the same database in one run.
//
//   directory_bench [--benchmark_repetitions=5 ...]
//   taskset -c 0 directory_bench --benchmark_filter=Versus --benchmark_min_time=3
// The paired "Versus" figures are the ones to quote; pin them to one CPU where the CPUs do not run
// at the same speed (virtual machines), since the search runs on a server worker thread.
//
// The database (100,000 client rows, 120,000 devices, 150,000 orders) is generated once per run in a
// temporary data directory.
#include "generate.h"

#include "app/clients/directory.h"
#include "app/store/db.h"
#include "app/web/parsers.h"
#include "app/web/session_cookie.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace zv;

struct Environment {
  std::unique_ptr<test::TestServer> server;
  std::string cookie;  // the signed-in administrator's Cookie header
};

Environment* environment = nullptr;

void set_up() {
  environment = new Environment;
  environment->server = std::make_unique<test::TestServer>();

  const auto started = std::chrono::steady_clock::now();
  {
    store::Connection db = store::get_db();
    bench::generate_client_base(db);
    db->exec("ANALYZE");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::fprintf(stderr, "generated 100000 clients, 120000 devices, 150000 orders in %.1f s\n", seconds);

  test::TestClient client(environment->server->port());
  auto login = client.login(test::ADMIN_USERNAME, test::ADMIN_PASSWORD);
  if (!login || login->status != 302) {
    std::fprintf(stderr, "sign-in failed\n");
    std::exit(1);
  }
  environment->cookie = std::string(web::SESSION_COOKIE_NAME) + "=" + client.cookie();
}

// A query stepped to its end with every column read.
double step_query(SQLite::Database& db, const char* sql) {
  SQLite::Statement stmt(db, sql);
  double rows = 0;
  while (stmt.executeStep()) {
    for (int i = 0; i < stmt.getColumnCount(); ++i) benchmark::DoNotOptimize(stmt.getColumn(i).getText());
    ++rows;
  }
  return rows;
}

// The queries the build reads: the client rows and each row's order and device figures.
double step_query(SQLite::Database& db) {
  return step_query(db, clients::CLIENT_ROWS_SQL) + step_query(db, clients::CLIENT_ORDER_ACTIVITY_SQL) +
         step_query(db, clients::CLIENT_DEVICE_ACTIVITY_SQL);
}

void BM_DirectoryQuery(benchmark::State& state) {
  store::Connection db = store::get_db();
  for (auto _ : state) benchmark::DoNotOptimize(step_query(db));
}

template <typename F>
double milliseconds(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Query alone and whole build taken in turns within each iteration, so that both see the same
// machine load; the counters give the mean of each and the ratio of the sums.
void BM_BuildVersusQuery(benchmark::State& state) {
  store::Connection db = store::get_db();
  double query_ms = 0;
  double build_ms = 0;
  for (auto _ : state) {
    query_ms += milliseconds([&] { benchmark::DoNotOptimize(step_query(db)); });
    build_ms += milliseconds([&] { benchmark::DoNotOptimize(clients::build_client_directory(db).size()); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["query_ms"] = query_ms / n;
  state.counters["build_ms"] = build_ms / n;
  state.counters["build_per_query"] = build_ms / query_ms;
}

// The same pairing for the search endpoint (over HTTP, a query that scans every entry) and the build.
void BM_SearchVersusBuild(benchmark::State& state) {
  store::Connection db = store::get_db();
  httplib::Client client("127.0.0.1", environment->server->port());
  client.set_keep_alive(true);
  const httplib::Headers headers = {{"Cookie", environment->cookie}, {"Accept", "application/json"}};
  double build_ms = 0;
  double search_ms = 0;
  for (auto _ : state) {
    build_ms += milliseconds([&] { benchmark::DoNotOptimize(clients::build_client_directory(db).size()); });
    search_ms += milliseconds([&] {
      auto result = client.Get("/api/clientes/buscar?q=xyzw", headers);
      if (!result || result->status != 200) state.SkipWithError("search failed");
    });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["build_ms"] = build_ms / n;
  state.counters["search_ms"] = search_ms / n;
  state.counters["search_per_build"] = search_ms / build_ms;
}

// The same figures through a plain join of both tables (counting distinct ids), for comparison.
void BM_DirectoryQueryPlainJoin(benchmark::State& state) {
  store::Connection db = store::get_db();
  const char* sql = R"(
SELECT c.id, c.name, c.phone, c.cpf, c.email, c.address, c.notes,
       COUNT(DISTINCT so.id), COUNT(DISTINCT d.id), MAX(so.created_at)
FROM clients c
LEFT JOIN service_orders so ON so.client_id = c.id
LEFT JOIN devices d ON d.client_id = c.id
GROUP BY c.id ORDER BY c.id)";
  for (auto _ : state) benchmark::DoNotOptimize(step_query(db, sql));
}

void BM_BuildClientDirectory(benchmark::State& state) {
  store::Connection db = store::get_db();
  size_t entries = 0;
  for (auto _ : state) {
    auto directory = clients::build_client_directory(db);
    entries = directory.size();
    benchmark::DoNotOptimize(directory.entries().data());
  }
  state.counters["entries"] = static_cast<double>(entries);
}

// GET /api/clientes/buscar over HTTP as a signed-in user: sign-in guard, permission checks, a
// fresh directory, matching and the JSON answer.
void search_endpoint(benchmark::State& state, const char* q) {
  httplib::Client client("127.0.0.1", environment->server->port());
  client.set_keep_alive(true);
  const httplib::Headers headers = {{"Cookie", environment->cookie}, {"Accept", "application/json"}};
  const std::string path = "/api/clientes/buscar?q=" + web::percent_encode(q);
  size_t found = 0;
  for (auto _ : state) {
    auto result = client.Get(path.c_str(), headers);
    if (!result || result->status != 200) {
      state.SkipWithError("search failed");
      break;
    }
    found = result->body.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(found);
}

void BM_SearchEndpointCommonName(benchmark::State& state) { search_endpoint(state, "ma"); }
void BM_SearchEndpointNoMatch(benchmark::State& state) { search_endpoint(state, "xyzw"); }
void BM_SearchEndpointPhoneDigits(benchmark::State& state) { search_endpoint(state, "98765-43"); }

BENCHMARK(BM_BuildVersusQuery)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_SearchVersusBuild)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DirectoryQuery)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DirectoryQueryPlainJoin)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BuildClientDirectory)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchEndpointCommonName)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchEndpointNoMatch)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SearchEndpointPhoneDigits)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  set_up();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete environment;
  return 0;
}
