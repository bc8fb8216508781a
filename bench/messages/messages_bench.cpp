// The messages page and the due-message count on a shop of five busy years (50,000 orders) with
// about 20,000 reviews due, beside their SQL alone and the settings page, taken in turns so that all
// see the same machine load. The count runs for every page: "fresh" is the first page after a
// commit (computed), "shared" every other page (handed out while the database is unchanged); the
// count is read from the table of waiting orders, and "by rule" computes it over the orders instead.
// Build in Release; pin to one CPU so that client, server and queries share it:
//   ZV_BENCH_REPEATS=21 taskset -c 0 messages_bench
#include "timing.h"
#include "app/core/clock.h"
#include "app/messages/queue.h"
#include "app/store/db.h"
#include "app/store/settings.h"
#include "generate_shop.h"
#include "support/test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace zv;

constexpr int64_t DUE_REVIEWS = 20000;

struct Fixture {
  std::unique_ptr<test::TestServer> server;
  std::unique_ptr<test::TestClient> client;
  std::unique_ptr<SQLite::Database> other;  // commits from elsewhere, as another request would
};

int64_t due_of(SQLite::Database& db, messages::MessageType type) {
  SQLite::Statement stmt(db, messages::due_figures_sql(type));
  messages::bind_due_rule(stmt, type, core::now_timestamp(), 3);
  stmt.executeStep();
  return stmt.getColumn(0).getInt64();
}

void print_plans(SQLite::Database& db) {
  for (auto type : {messages::MessageType::Ready, messages::MessageType::Review}) {
    for (const bool queue : {false, true}) {
      std::printf("EXPLAIN QUERY PLAN of the %s %s:\n", messages::message_type_word(type), queue ? "queue" : "count");
      SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " +
                                     (queue ? messages::due_queue_sql(type) : messages::due_figures_sql(type)));
      messages::bind_due_rule(plan, type, core::now_timestamp(), 3);
      while (plan.executeStep()) std::printf("  %s\n", plan.getColumn(3).getText());
    }
  }
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture made;
    made.server = std::make_unique<test::TestServer>();
    SQLite::Database db = made.server->app().db();
    std::fprintf(stderr, "generating the shop...\n");
    bench::generate_shop(db, 1);
    // Reviews sent for the oldest due orders until about DUE_REVIEWS stay due.
    const int64_t extra = due_of(db, messages::MessageType::Review) - DUE_REVIEWS;
    if (extra > 0)
      store::execute(db, R"(INSERT INTO message_log (order_id, message_type, message_text, status, sent_at, user_id)
        SELECT id, 'review', 'Poderia nos avaliar?', 'Enviada', delivered_at, 1 FROM service_orders o
        WHERE status = 'Entregue' AND NOT EXISTS (SELECT 1 FROM message_log m WHERE m.order_id = o.id AND
              m.message_type = 'review') ORDER BY delivered_at LIMIT ?)", extra);
    store::upsert_setting(db, "google_review_url", "https://g.page/r/loja-bench/review");
    store::upsert_setting(db, "company_name", "Conserta Cell Centro");
    store::upsert_setting(db, "bench_marker", "0");
    db.exec("ANALYZE");
    // What a start adds on this shop: the check of the waiting messages, and their refill from the
    // rule (a file of an older version, an old archive restored).
    const auto check_start = std::chrono::steady_clock::now();
    messages::prepare_message_waits(db);
    const auto refill_start = std::chrono::steady_clock::now();
    {
      SQLite::Transaction refill(db);
      messages::rebuild_message_waits(db);
      refill.commit();
    }
    const auto refill_end = std::chrono::steady_clock::now();
    std::printf("start-up check of the waiting messages: %.1f ms; refill from the rule: %.1f ms\n",
                std::chrono::duration<double, std::milli>(refill_start - check_start).count(),
                std::chrono::duration<double, std::milli>(refill_end - refill_start).count());
    std::printf("due: %lld ready, %lld review\n", static_cast<long long>(due_of(db, messages::MessageType::Ready)),
                static_cast<long long>(due_of(db, messages::MessageType::Review)));
    print_plans(db);
    made.client = std::make_unique<test::TestClient>(made.server->port());
    made.client->login(test::ADMIN_USERNAME, test::ADMIN_PASSWORD);
    made.other = std::make_unique<SQLite::Database>(store::open_db(store::paths().db_path.string()));
    return made;
  }();
  return f;
}

void step_all(SQLite::Statement& stmt, int64_t& rows) {
  while (stmt.executeStep()) {
    ++rows;
    for (int i = 0; i < stmt.getColumnCount(); ++i) {
      SQLite::Column column = stmt.getColumn(i);
      if (column.getType() == SQLite::TEXT) benchmark::DoNotOptimize(column.getText());
      else benchmark::DoNotOptimize(column.getDouble());
    }
  }
}

// The count's two statements on an open connection: read from the table of waiting orders, or
// computed by the rule over the orders (what the table is built from, and what the count cost before).
int64_t count_sql_alone(SQLite::Database& db, messages::DueSource source = messages::DueSource::Waits) {
  int64_t rows = 0;
  const std::string now = core::now_timestamp();
  for (auto type : {messages::MessageType::Ready, messages::MessageType::Review}) {
    SQLite::Statement stmt(db, messages::due_figures_sql(type, source));
    messages::bind_due_rule(stmt, type, now, 3);
    step_all(stmt, rows);
  }
  return rows;
}

// The page's statements on an open connection, every row stepped and every column read. Its counts
// come from the shared figure, computed already for the top bar unless a commit came in between.
int64_t page_sql_alone(SQLite::Database& db, messages::DueSource source = messages::DueSource::Waits) {
  int64_t rows = 0;
  const std::string now = core::now_timestamp();
  {
    SQLite::Statement settings(db, "SELECT setting_key, setting_value FROM app_settings");
    step_all(settings, rows);
  }
  for (auto type : {messages::MessageType::Ready, messages::MessageType::Review}) {
    SQLite::Statement stmt(db, messages::due_queue_sql(type, source));
    messages::bind_due_rule(stmt, type, now, 3);
    step_all(stmt, rows);
  }
  rows += static_cast<int64_t>(messages::message_history(db).size());
  rows += messages::messages_sent_on(db, core::today());
  return rows;
}

double milliseconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

using zv::bench::median;

void get_page(benchmark::State& state, const char* path, size_t* bytes = nullptr) {
  auto result = fixture().client->get(path);
  if (!result || result->status != 200) {
    state.SkipWithError("a page did not answer 200");
    return;
  }
  if (bytes) *bytes = result->body.size();
}

// Every figure of one turn, the turns repeated; counters give the medians of each and of the
// per-turn ratios.
void BM_MessagesVersus(benchmark::State& state) {
  Fixture& f = fixture();
  store::Connection db = store::get_db();
  std::vector<double> settings_ms, page_ms, page_sql_ms, fresh_ms, shared_ms, count_sql_ms, rule_ms;
  std::vector<double> page_ratio, fresh_ratio, fresh_vs_settings, shared_vs_settings, rule_vs_settings;
  std::vector<double> page_rule_sql_ms, table_vs_rule_page_sql;
  size_t bytes = 0;
  for (auto _ : state) {
    const double settings = milliseconds_of([&] { get_page(state, "/configuracoes"); });
    const double page = milliseconds_of([&] { get_page(state, "/mensagens", &bytes); });
    const double page_sql = milliseconds_of([&] { benchmark::DoNotOptimize(page_sql_alone(db)); });
    const double page_rule_sql = milliseconds_of(
        [&] { benchmark::DoNotOptimize(page_sql_alone(db, messages::DueSource::Rule)); });
    f.other->exec("UPDATE app_settings SET setting_value = CAST(random() AS TEXT) WHERE setting_key = 'bench_marker'");
    const double fresh = milliseconds_of([] { benchmark::DoNotOptimize(messages::pending_message_count()); });
    const double shared = milliseconds_of([] { benchmark::DoNotOptimize(messages::pending_message_count()); });
    const double count_sql = milliseconds_of([&] { benchmark::DoNotOptimize(count_sql_alone(db)); });
    const double rule = milliseconds_of(
        [&] { benchmark::DoNotOptimize(count_sql_alone(db, messages::DueSource::Rule)); });
    settings_ms.push_back(settings);
    page_ms.push_back(page);
    page_sql_ms.push_back(page_sql);
    fresh_ms.push_back(fresh);
    shared_ms.push_back(shared);
    count_sql_ms.push_back(count_sql);
    rule_ms.push_back(rule);
    page_rule_sql_ms.push_back(page_rule_sql);
    table_vs_rule_page_sql.push_back(page_sql / page_rule_sql);
    rule_vs_settings.push_back(rule / settings);
    page_ratio.push_back(page / page_sql);
    fresh_ratio.push_back(fresh / count_sql);
    fresh_vs_settings.push_back(fresh / settings);
    shared_vs_settings.push_back(shared / settings);
  }
  state.counters["settings_page_ms"] = median(settings_ms);
  state.counters["messages_page_ms"] = median(page_ms);
  state.counters["messages_sql_ms"] = median(page_sql_ms);
  state.counters["messages_sql_by_rule_ms"] = median(page_rule_sql_ms);
  state.counters["sql_per_sql_by_rule"] = median(table_vs_rule_page_sql);
  state.counters["page_per_sql"] = median(page_ratio);
  state.counters["page_MB"] = static_cast<double>(bytes) / 1048576.0;
  state.counters["count_fresh_ms"] = median(fresh_ms);
  state.counters["count_shared_ms"] = median(shared_ms);
  state.counters["count_sql_ms"] = median(count_sql_ms);
  state.counters["count_by_rule_ms"] = median(rule_ms);
  state.counters["by_rule_per_settings"] = median(rule_vs_settings);
  state.counters["fresh_per_sql"] = median(fresh_ratio);
  state.counters["fresh_per_settings"] = median(fresh_vs_settings);
  state.counters["shared_per_settings"] = median(shared_vs_settings);
}

const int REPETITIONS = [] {
  const char* text = std::getenv("ZV_BENCH_REPEATS");
  return text ? std::max(1, std::atoi(text)) : 21;
}();

BENCHMARK(BM_MessagesVersus)->Iterations(REPETITIONS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
