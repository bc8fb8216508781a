// Two figures for the backup of a big shop, in one run so that they compare:
//  1. create_backup against the pair `sqlite3 DB ".backup COPY"` + `zip -6 -r` of the copy and the
//     uploads, taken in turns; prints each time and the median ratio (ours / pair).
//  2. The stock page requested every 100 ms while a backup runs, against the same without one:
//     median and 95th percentile of the request times.
// Sizes: ZV_BENCH_DB_MB (default 200) of database, ZV_BENCH_PHOTO_MB (default 2048) of photos, which
// are incompressible like real JPEG files; ZV_BENCH_REPEATS turns (default 3). Build in Release:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BENCH=ON -DZV_TESTS=OFF
//   cmake --build build/bench --target backup_bench && build/bench/bench/backup/backup_bench
#include "timing.h"
#include "app/store/db.h"
#include "backup_manager/backup_manager.h"
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zv;
using Clock = std::chrono::steady_clock;

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using zv::bench::median;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// 20,000 products (a big shop's catalogue, as the stock page benchmark uses), then stock movements
// until the file reaches the size asked for.
void fill_database(const fs::path& db_path, int megabytes) {
  SQLite::Database db = store::open_db(db_path.string());
  std::mt19937 random(42);
  int64_t item = 0;
  while (fs::file_size(db_path) < static_cast<uintmax_t>(megabytes) * 1024 * 1024) {
    SQLite::Transaction transaction(db);
    SQLite::Statement product(db, "INSERT INTO stock_items (name, sku, brand, model, quantity, sale_price, created_at) "
                                  "VALUES (?, ?, 'Samsung', ?, 10, 99.9, '2025-01-01T00:00:00')");
    SQLite::Statement movement(db, "INSERT INTO stock_movements (stock_item_id, movement_type, quantity, "
                                   "previous_quantity, new_quantity, reason, created_at) "
                                   "VALUES (?, 'entrada', 1, 9, 10, ?, '2025-01-01T00:00:00')");
    for (int i = 0; i < 5000; ++i) {
      int64_t id = 1 + static_cast<int64_t>(random() % 20000);
      if (item < 20000) {
        ++item;
        product.bind(1, "Tela Galaxy A" + std::to_string(item % 90) + " #" + std::to_string(item));
        product.bind(2, "SKU-" + std::to_string(item));
        product.bind(3, "A" + std::to_string(item % 90));
        product.exec();
        product.reset();
        id = db.getLastInsertRowid();
      }
      for (int m = 0; m < 4; ++m) {
        movement.bind(1, id);
        movement.bind(2, "Reposição do fornecedor, nota " + std::to_string(random()));
        movement.exec();
        movement.reset();
      }
    }
    transaction.commit();
  }
}

void fill_photos(const fs::path& uploads, int megabytes) {
  std::mt19937_64 random(7);
  const size_t photo_size = 350 * 1024;
  std::string photo(photo_size, '\0');
  const size_t count = static_cast<size_t>(megabytes) * 1024 * 1024 / photo_size;
  for (size_t i = 0; i < count; ++i) {
    for (size_t at = 0; at + 8 <= photo.size(); at += 8) {
      const uint64_t word = random();
      std::memcpy(photo.data() + at, &word, 8);
    }
    const fs::path folder = uploads / ("os_" + std::to_string(125 + i / 6));
    fs::create_directories(folder);
    std::ofstream(folder / ("foto_" + std::to_string(i % 6) + ".jpg"), std::ios::binary) << photo;
  }
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

double run_pair(const fs::path& data_dir, const fs::path& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  const auto start = Clock::now();
  const std::string backup = "sqlite3 " + quoted(data_dir / "zelto_smart.db") + " \".backup " +
                             (work / "zelto_smart.db").string() + "\"";
  const std::string zip = "cd " + quoted(work) + " && ln -s " + quoted(data_dir / "uploads") +
                          " uploads && zip -q -6 -r out.zip zelto_smart.db uploads";
  if (std::system(backup.c_str()) != 0 || std::system(zip.c_str()) != 0) std::fprintf(stderr, "pair failed\n");
  return seconds_since(start);
}

double run_ours(const test::TestApp& app, const fs::path& folder) {
  fs::remove_all(folder);
  backup_manager::BackupRequest request;
  request.data_dir = app.paths().data_dir;
  request.db_path = app.paths().db_path;
  request.backup_dir = folder;
  request.reason = "manual";
  const auto start = Clock::now();
  backup_manager::create_backup(request);
  return seconds_since(start);
}

// Requests the stock page every 100 ms until `done`; answers the request times in milliseconds.
std::vector<double> page_times(int port, const std::string& cookie, const std::atomic<bool>& done, int at_most) {
  test::TestClient client(port);
  client.set_cookie(cookie);
  std::vector<double> times;
  while (!done && static_cast<int>(times.size()) < at_most) {
    const auto start = Clock::now();
    auto answer = client.get("/estoque");
    if (!answer || answer->status != 200) std::fprintf(stderr, "stock page failed\n");
    times.push_back(seconds_since(start) * 1000);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
  }
  return times;
}

}  // namespace

int main() {
  const int db_mb = env_int("ZV_BENCH_DB_MB", 200);
  const int photo_mb = env_int("ZV_BENCH_PHOTO_MB", 2048);
  const int repeats = env_int("ZV_BENCH_REPEATS", 3);
  test::TestServer server;
  test::TestApp& app = server.app();
  std::printf("generating %d MB of database and %d MB of photos...\n", db_mb, photo_mb);
  fill_database(app.paths().db_path, db_mb);
  fill_photos(app.paths().upload_dir, photo_mb);
  const fs::path scratch = app.paths().source_dir / "bench";

  std::vector<double> ratios, ours_times, pair_times;
  for (int turn = 0; turn < repeats; ++turn) {
    const double ours = run_ours(app, scratch / "ours");
    const double pair = run_pair(app.paths().data_dir, scratch / "pair");
    ratios.push_back(ours / pair);
    ours_times.push_back(ours);
    pair_times.push_back(pair);
    std::printf("turn %d: create_backup %.2f s, sqlite3 .backup + zip -6 -r %.2f s, ratio %.2f\n", turn + 1, ours, pair,
                ours / pair);
  }
  std::printf("median create_backup %.2f s, median pair %.2f s, median ratio (ours / pair): %.2f\n",
              median(ours_times), median(pair_times), median(ratios));
  // Both archives of the last turn, to show the two did the same work.
  uintmax_t ours_bytes = 0;
  for (const auto& entry : fs::directory_iterator(scratch / "ours"))
    if (entry.path().extension() == ".zip") ours_bytes += entry.file_size();
  std::printf("archive sizes: create_backup %.1f MB, pair %.1f MB\n", static_cast<double>(ours_bytes) / 1048576.0,
              static_cast<double>(fs::file_size(scratch / "pair" / "out.zip")) / 1048576.0);

  test::TestClient signin(server.port());
  signin.login(test::ADMIN_USERNAME, test::ADMIN_PASSWORD);
  std::atomic<bool> done{false};
  std::vector<double> during;
  std::thread requests([&] { during = page_times(server.port(), signin.cookie(), done, 1 << 30); });
  run_ours(app, scratch / "ours");
  done = true;
  requests.join();
  std::atomic<bool> never{false};
  const std::vector<double> idle = page_times(server.port(), signin.cookie(), never, static_cast<int>(during.size()));
  std::printf("stock page during a backup: %zu requests, median %.1f ms, p95 %.1f ms\n", during.size(), median(during),
              percentile(during, 0.95));
  std::printf("stock page without backup:  %zu requests, median %.1f ms, p95 %.1f ms\n", idle.size(), median(idle),
              percentile(idle, 0.95));
  std::printf("during / without: median %.2f x, p95 %.2f x\n", median(during) / median(idle),
              percentile(during, 0.95) / percentile(idle, 0.95));
  fs::remove_all(scratch);
  return 0;
}
