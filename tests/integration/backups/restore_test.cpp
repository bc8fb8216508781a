// An archive made while eight clients move stock is a consistent snapshot the program starts on.
#include "support/test_support.h"

#include "app/stock/movements.h"
#include "app/store/db.h"
#include "backup_manager/backup_manager.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace zv::test {
namespace {

namespace fs = std::filesystem;

// Writes one entry of an archive to a file.
void extract(const fs::path& archive, const std::string& entry, const fs::path& target) {
  // The ASSERT macros need a function that returns void, and they leave just this function; the
  // calling test goes on after a failure.
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(zip, nullptr);
  zip_file_t* file = zip_fopen(zip, entry.c_str(), 0);
  ASSERT_NE(file, nullptr) << entry;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  std::vector<char> buffer(1 << 16);
  zip_int64_t read = 0;
  while ((read = zip_fread(file, buffer.data(), buffer.size())) > 0) out.write(buffer.data(), read);
  // Zero means the end was reached; a negative value means a read or CRC error.
  EXPECT_EQ(read, 0) << "entry read to its end";
  zip_fclose(file);
  zip_discard(zip);
}

TEST(BackupRestore, ArchiveMadeUnderWriteLoadStartsAndIsConsistent) {
  TestApp app;
  constexpr int PRODUCTS = 20;
  {
    SQLite::Database db = app.db();
    // Every item starts at 1000 with no movement recorded. The closing query relies on that
    // number, and the clients rely on the ids running from 1 to 20.
    for (int i = 0; i < PRODUCTS; ++i)
      store::execute(db, "INSERT INTO stock_items (name, quantity, created_at) VALUES (?, 1000, '2026-01-01T00:00:00')",
                     "Peça " + std::to_string(i));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> moves{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      // Seeding with the thread's number gives each client its own sequence of random choices.
      std::mt19937 random(static_cast<unsigned>(c));
      while (!stop) {
        try {
          store::Connection db = store::get_db();
          // IMMEDIATE takes the write lock at the start, so a client never reads a quantity and
          // then finds another writer ahead of it when it stores the new one.
          SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
          const int64_t item = 1 + static_cast<int64_t>(random() % PRODUCTS);
          stock::manual_movement(db, item, random() % 2 ? "entrada" : "saida", 1 + random() % 3, "teste", std::nullopt,
                                 "2026-01-05T09:00:00");
          transaction.commit();
          // Counted after the commit, so a refused movement, which is rolled back as the exception
          // leaves the block, is not included.
          ++moves;
        } catch (const std::exception&) {
          // A sale larger than the stock is refused; the client simply moves on.
        }
      }
    });
  }
  while (moves < 200) std::this_thread::yield();
  backup_manager::BackupRequest request;
  request.data_dir = app.paths().data_dir;
  request.db_path = app.paths().db_path;
  request.backup_dir = app.paths().source_dir / "copias";
  request.reason = "manual";
  const auto record = backup_manager::create_backup(request);
  // Read before the clients are told to stop. At least 200 movements were committed before the
  // backup began, so a higher number shows writing went on after that point.
  const int moves_during = moves;
  stop = true;
  // The threads must be joined before they are destroyed, and before the fork below, so that no
  // client holds a lock at that moment.
  for (auto& client : clients) client.join();
  EXPECT_GT(moves_during, 200) << "the clients kept writing during the backup";

  // A fresh data directory holding only what the archive holds.
  const fs::path restored = app.paths().source_dir / "restaurado";
  extract(record.at("last_backup_path").get<std::string>(), "zelto_smart.db", restored / "zelto_smart.db");

  // Picks a port from 20000 to 39999, to make a clash with another program unlikely.
  const int port = 20000 + static_cast<int>(std::random_device()() % 20000);
  const pid_t server = fork();
  ASSERT_GE(server, 0);
  if (server == 0) {
    // These variables are set in the child alone, so the test process keeps its own environment.
    setenv("ZELTO_DATA_DIR", restored.c_str(), 1);
    setenv("ZELTO_PORT", std::to_string(port).c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", (restored / "Documentos").c_str(), 1);
    execl(ZV_SERVER_BIN, ZV_SERVER_BIN, static_cast<char*>(nullptr));
    // Reached just when execl fails; without it the child would go on running the test as a second
    // copy.
    _exit(127);
  }
  httplib::Client http("127.0.0.1", port);
  bool healthy = false;
  // Up to 600 tries with pauses of 50 ms give the server about 30 seconds to start.
  for (int i = 0; i < 600 && !healthy; ++i) {
    auto r = http.Get("/health");
    healthy = r && r->status == 200 && r->body == "OK";
    if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(healthy) << "the program starts on the restored database";
  if (healthy) {
    EXPECT_EQ(http.Get("/login")->status, 200);
  }
  kill(server, SIGTERM);
  int status = 0;
  // Waits for the server to end, so the database is opened below with no other process using it.
  waitpid(server, &status, 0);

  SQLite::Database db = store::open_db((restored / "zelto_smart.db").string());
  EXPECT_EQ(db.execAndGet("PRAGMA quick_check").getString(), "ok");
  // Lists items whose quantity differs from the new_quantity of their latest movement. An item at
  // 998 whose last movement says 998 is left out; one without movements must still be at 1000. A
  // snapshot that caught half a transaction would show up here.
  const nlohmann::json mismatches = store::query_rows(
      db,
      "SELECT s.id, s.quantity, m.new_quantity FROM stock_items s "
      "LEFT JOIN stock_movements m ON m.id = (SELECT MAX(id) FROM stock_movements WHERE stock_item_id = s.id) "
      "WHERE s.quantity <> COALESCE(m.new_quantity, 1000)");
  EXPECT_TRUE(mismatches.empty()) << mismatches.dump();
  // Without this, an archive with no movements would pass the query by comparing 1000 with 1000.
  EXPECT_GT(store::query_number(db, "SELECT COUNT(*) FROM stock_movements"), 0);
}

}  // namespace
}  // namespace zv::test
