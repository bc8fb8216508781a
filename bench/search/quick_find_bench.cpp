// The quick-find on a generated shop of five years (scale 1) and four times that (scale 4).
//
// For each typed term, in turns so that all see the same machine load:
//   endpoint  GET /api/busca-rapida through the router, as a signed-in manager (lists already built);
//   find      the search function alone (search::quick_find);
//   lists     the same term through the whole-list searches the quick-find used before (the order
//             list's query, the client directory's search, the stock list's query), first hits only,
//             in the first turns on the scale-1 shop (they take seconds);
// and the first search after a commit of each kind (a setting, an order, a new client with a device).
//
//   taskset -c 0 build/release/bench/search/quick_find_bench [rounds [scale]]
#include "timing.h"
#include "app/clients/directory.h"
#include "app/core/text.h"
#include "app/orders/listing.h"
#include "app/search/quick_find.h"
#include "app/stock/catalogue.h"
#include "app/store/db.h"
#include "app/store/init_db.h"
#include "platform/platform.h"
#include "generate_shop.h"
#include "support/test_support.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zv::search::json;

using zv::bench::ms_since;

using zv::bench::median;

// The earlier quick-find: each kind through its list's own search, stopped after the first hits.
size_t find_through_lists(SQLite::Database& db, const zv::clients::ClientDirectory& directory, const std::string& text) {
  constexpr size_t HITS = zv::search::HITS_PER_KIND;
  size_t found = 0;
  {
    SQLite::Statement rows = zv::orders::order_list_query(db, {.status = "", .query = text});
    for (size_t n = 0; n < HITS && rows.executeStep(); ++n) ++found;
  }
  found += zv::clients::search_client_directory(directory, zv::clients::unicode_lower(text), HITS).size();
  {
    zv::stock::StockFilters filters;
    filters.query = text;
    SQLite::Statement rows = zv::stock::product_list_query(db, filters);
    for (size_t n = 0; n < HITS && rows.executeStep(); ++n) ++found;
  }
  return found;
}

struct Term {
  const char* what;
  std::string text;
};

// The page benchmark's generated shop of this scale, when one is there (ZV_BENCH_SHOPS, default
// /tmp/zv-bench-shops), copied into the test database: generating a scale-4 shop takes minutes.
bool copy_generated_shop(SQLite::Database& db, int scale) {
  const char* root = std::getenv("ZV_BENCH_SHOPS");
  const std::filesystem::path shop =
      std::filesystem::path(root ? root : "/tmp/zv-bench-shops") / ("scale-" + std::to_string(scale));
  if (!std::filesystem::exists(shop / "generated")) return false;
  SQLite::Database source((shop / "zelto_smart.db").string(), SQLite::OPEN_READONLY);
  sqlite3_backup* copy = sqlite3_backup_init(db.getHandle(), "main", source.getHandle(), "main");
  if (!copy) return false;
  const int rc = sqlite3_backup_step(copy, -1);
  sqlite3_backup_finish(copy);
  return rc == SQLITE_DONE;
}

// compare_rounds: the first turns that also time the whole-list searches (seconds each on a big shop).
void run_shop(int scale, int rounds, int compare_rounds) {
  zv::test::TestApp app;
  {
    SQLite::Database db = app.db();
    const auto begin = Clock::now();
    if (copy_generated_shop(db, scale))
      std::printf("\nscale %d: copied from the page benchmark's shop in %.1f s\n", scale, ms_since(begin) / 1000);
    else {
      zv::bench::generate_shop(db, scale);
      std::printf("\nscale %d: generated in %.1f s\n", scale, ms_since(begin) / 1000);
    }
  }
  zv::store::init_db();
  const int64_t manager = app.create_user("gerente", "senha-bench-1", "Administrador");
  const std::vector<Term> terms = {
      {"name prefix", "mar"},
      {"phone digits", "98765"},
      {"order number", std::to_string(125 + 20'000 * scale)},
      {"sale number", std::to_string(7'000 * scale)},
      {"accented name", "conceição"},
      {"unaccented name", "joao araujo"},
      {"no hit", "xqzw"},
      {"one letter", "m"},  // searches nothing: what the endpoint costs around the search
  };
  const zv::search::QuickFindAreas all = {.orders = true, .sales = true, .clients = true, .products = true};

  // Warm-up: lists built, statements and pages in the cache.
  for (const Term& term : terms) app.call("GET", "/api/busca-rapida?q=" + zv::core::percent_encode(term.text), manager);

  std::vector<std::vector<double>> endpoint(terms.size()), find(terms.size()), lists(terms.size()),
      ratio(terms.size());
  std::vector<size_t> hits(terms.size()), list_hits(terms.size());
  std::vector<std::string> kinds(terms.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < terms.size(); ++i) {
      const std::string path = "/api/busca-rapida?q=" + zv::core::percent_encode(terms[i].text);
      auto begin = Clock::now();
      const zv::web::Response response = app.call("GET", path, manager);
      endpoint[i].push_back(ms_since(begin));
      if (response.status != 200) {
        std::fprintf(stderr, "%s answered %d\n", path.c_str(), response.status);
        std::exit(1);
      }

      const auto shared = zv::search::shared_quick_find_lists();
      zv::store::Connection db = zv::store::get_db();
      begin = Clock::now();
      const json found = zv::search::quick_find(db, shared, terms[i].text, all);
      const double find_ms = ms_since(begin);
      hits[i] = found.size();
      std::map<std::string, int> per_kind;
      for (const json& hit : found) ++per_kind[hit["kind"].get<std::string>()];
      kinds[i].clear();
      for (const auto& [kind, n] : per_kind) kinds[i] += (kinds[i].empty() ? "" : " ") + kind + ":" + std::to_string(n);
      find[i].push_back(find_ms);

      if (round >= compare_rounds) continue;
      const auto directory = zv::clients::shared_client_directory();
      begin = Clock::now();
      list_hits[i] = find_through_lists(db, *directory, terms[i].text);
      const double list_ms = ms_since(begin);
      lists[i].push_back(list_ms);
      ratio[i].push_back(list_ms / find_ms);
    }
  }
  std::printf("medians of %d turns (ms): endpoint = GET through the router; find = the function; lists = the\n"
              "whole-list searches used before, in the first %d turns; ratio = lists / find per turn\n",
              rounds, compare_rounds);
  std::printf("  %-16s %-12s %9s %9s %9s %9s %5s %5s  %s\n", "term", "typed", "endpoint", "find", "lists", "ratio",
              "hits", "was", "hits by kind");
  for (size_t i = 0; i < terms.size(); ++i) {
    std::printf("  %-16s %-12s %9.3f %9.3f %9.1f %9.1f %5zu %5zu  %s\n", terms[i].what, terms[i].text.c_str(),
                median(endpoint[i]), median(find[i]), median(lists[i]), median(ratio[i]), hits[i], list_hits[i],
                kinds[i].c_str());
  }

  // The first search after a commit of each kind: the lists read from a table the commit changed are
  // built again, the others kept.
  struct Write {
    const char* what;
    std::string sql;  // {n} is replaced by the round's number
  };
  const std::vector<Write> writes = {
      {"setting saved", "UPDATE app_settings SET setting_value = '{n}' WHERE setting_key = 'bench_marker'"},
      {"order status changed",
       "UPDATE service_orders SET status = CASE status WHEN 'Em Reparo' THEN 'Aguardando Peça' ELSE 'Em Reparo' END, "
       "updated_at = '2026-12-01T10:00:{n}' WHERE id = 1"},
      {"order registered",
       "INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, created_at, updated_at) "
       "VALUES (9000000 + {n}, 1, 1, 'Em Reparo', 100, '2026-12-01T10:00:00', '2026-12-01T10:00:00')"},
      {"client and device registered",
       "INSERT INTO clients (name, phone, created_at) VALUES ('Cliente Novo {n}', '(19) 9{n}876-0000', "
       "'2026-12-01T10:00:00'); INSERT INTO devices (client_id, brand, model, created_at) VALUES "
       "(last_insert_rowid(), 'Samsung', 'A{n}', '2026-12-01T10:00:00')"},
  };
  {
    SQLite::Database db = app.db();
    db.exec("INSERT OR IGNORE INTO app_settings (setting_key, setting_value) VALUES ('bench_marker', '0')");
  }
  std::printf("first search (\"mar\") after a commit, medians of %d (ms):\n", std::max(3, rounds / 4));
  for (const Write& write : writes) {
    std::vector<double> after;
    for (int round = 0; round < std::max(3, rounds / 4); ++round) {
      std::string sql = write.sql;
      for (size_t at; (at = sql.find("{n}")) != std::string::npos;) sql.replace(at, 3, std::to_string(10 + round));
      {
        SQLite::Database db = app.db();
        db.exec(sql);
      }
      const auto begin = Clock::now();
      app.call("GET", "/api/busca-rapida?q=mar", manager);
      after.push_back(ms_since(begin));
    }
    std::printf("  %-30s %9.1f\n", write.what, median(after));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const int only_scale = argc > 2 ? std::atoi(argv[2]) : 0;  // 1 or 4: that shop alone
  zv::platform::tune_allocator_for_server();  // as the server runs
  // The whole-list searches take seconds per term on the scale-1 shop and several times that on the
  // scale-4 one: a few turns at scale 1 give the ratio.
  for (int scale : {1, 4})
    if (only_scale == 0 || only_scale == scale) run_shop(scale, rounds, scale == 1 ? std::min(rounds, 5) : 0);
  return 0;
}
