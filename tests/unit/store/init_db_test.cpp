/*
 * Checks what start-up builds in an empty folder and what it repairs or leaves alone when it runs
 * again. Creating a TestApp already performs the first start, so init_db is called directly only
 * for later ones. The tests for repeated starts change the database in an inner block, call
 * init_db, and then read the outcome through a new connection.
 */
#include "app/store/init_db.h"
#include "app/store/passwords.h"
#include "app/store/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace zv::store {
namespace {

std::vector<std::string> table_names(SQLite::Database& db) {
  std::vector<std::string> names;
  // In a new database the rowid order of sqlite_master is the order of creation, so the expected
  // list also fixes the order in which tables are made. SQLite's own tables, such as
  // sqlite_sequence, are left out.
  SQLite::Statement stmt(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
  while (stmt.executeStep()) names.push_back(stmt.getColumn(0).getString());
  return names;
}

bool index_exists(SQLite::Database& db, const std::string& name) {
  return query_number(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", name) > 0;
}

TEST(InitDb, FirstStartCreatesEverything) {
  test::TestApp app;
  const Paths& p = app.paths();
  EXPECT_TRUE(std::filesystem::is_directory(p.upload_dir));
  std::ifstream key_file(p.secret_path);
  // Reads the file to its end, so the full match below also fails on a trailing newline or space.
  std::string key((std::istreambuf_iterator<char>(key_file)), {});
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;

  SQLite::Database db = app.db();
  EXPECT_EQ(table_names(db), (std::vector<std::string>{"users", "user_permissions", "audit_log", "clients", "devices",
                                                       "service_orders", "order_photos", "order_items", "stock_items",
                                                       "number_sequences", "stock_movements", "sales", "sale_items",
                                                       "app_settings", "message_log", "cash_movements", "message_waits",
                                                       "message_wait_counts", "table_changes"}));
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  // The two IMEI indexes are alternatives. A new database has no duplicates, so it gets the unique
  // one.
  EXPECT_TRUE(index_exists(db, "idx_stock_imei_unique"));
  EXPECT_FALSE(index_exists(db, "idx_stock_imei_lookup"));

  Settings settings = get_settings(db);
  EXPECT_EQ(settings.size(), default_settings().size() + 1) << "the defaults and the one-time upgrade's marker";
  EXPECT_TRUE(std::regex_match(settings["commercial_baseline_1_1_2"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  for (const auto& [k, v] : default_settings()) EXPECT_EQ(settings[k], v) << k;
  EXPECT_EQ(settings["warranty_not_covered_text"].back(), '.');
  // Five line breaks and a full stop at the very end mean six lines with no empty one after them.
  EXPECT_EQ(std::count(settings["warranty_not_covered_text"].begin(), settings["warranty_not_covered_text"].end(), '\n'), 5);

  auto users = query_rows(db, "SELECT * FROM users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["username"], "administracao");
  EXPECT_EQ(users[0]["display_name"], "Administrador");
  EXPECT_EQ(users[0]["role"], "Administrador");
  EXPECT_EQ(users[0]["is_owner"], 1);
  EXPECT_EQ(users[0]["active"], 1);
  const std::string hash = users[0]["password_hash"];
  // rfind with position 0 looks only at the start of the string, so this tests the prefix: method,
  // digest and iteration count.
  EXPECT_EQ(hash.rfind("pbkdf2:sha256:600000$", 0), 0u);
  EXPECT_TRUE(check_password_hash(hash, test::ADMIN_PASSWORD));

  auto sequences = query_rows(db, "SELECT sequence_key, last_number FROM number_sequences ORDER BY sequence_key");
  EXPECT_EQ(sequences, nlohmann::json::parse(R"([{"sequence_key":"os","last_number":0},{"sequence_key":"sale","last_number":0}])"));
}

TEST(InitDb, SecondStartChangesNothing) {
  test::TestApp app;
  {
    SQLite::Database db = app.db();
    upsert_setting(db, "company_name", "Loja do Zé");
    execute(db, "DELETE FROM app_settings WHERE setting_key = 'review_delay_days'");
  }
  // Taken before the restart, since a new key in its place would still have the right form and go
  // unnoticed.
  const std::string key_before = read_secret_key(app.paths());
  init_db();
  SQLite::Database db = app.db();
  Settings settings = get_settings(db);
  // Start-up fills in keys that are missing but does not overwrite a value that was changed.
  EXPECT_EQ(settings["company_name"], "Loja do Zé");
  EXPECT_EQ(settings["review_delay_days"], "3") << "a removed key comes back with its default";
  EXPECT_EQ(query_number(db, "SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(read_secret_key(app.paths()), key_before);
}

TEST(InitDb, WithoutAnInstallationPasswordTheOwnerWaitsForFirstAccess) {
  test::TestApp app(/*with_admin_password=*/false);
  SQLite::Database db = app.db();
  const std::string hash = db.execAndGet("SELECT password_hash FROM users").getString();
  EXPECT_TRUE(is_unusable_password_hash(hash));
  // The stored text itself is among the guesses, so a check that compared plain text would be
  // caught, and so is the owner's user name.
  for (const std::string& guess : std::vector<std::string>{"", "!", hash, "administracao"}) EXPECT_FALSE(check_password_hash(hash, guess));
}

TEST(InitDb, ImeiIndexFollowsTheDuplicates) {
  test::TestApp app;
  {
    SQLite::Database db = app.db();
    // The order matters: ' 123' goes in under the unique index, which must then be dropped before
    // '123' can follow, as both are equal once trimmed. The two blank IMEIs must not count as
    // duplicates of each other.
    execute(db, "INSERT INTO stock_items (name, imei, created_at) VALUES ('A', ' 123', '2026-01-01T00:00:00')");
    execute(db, "DROP INDEX idx_stock_imei_unique");
    execute(db, "INSERT INTO stock_items (name, imei, created_at) VALUES ('B', '123', '2026-01-01T00:00:00')");
    execute(db, "INSERT INTO stock_items (name, imei, created_at) VALUES ('C', '  ', '2026-01-01T00:00:00')");
    execute(db, "INSERT INTO stock_items (name, imei, created_at) VALUES ('D', '', '2026-01-01T00:00:00')");
  }
  init_db();
  {
    SQLite::Database db = app.db();
    EXPECT_TRUE(index_exists(db, "idx_stock_imei_lookup"));
    EXPECT_FALSE(index_exists(db, "idx_stock_imei_unique"));
    // That this third copy goes in shows the lookup index really allows repeats. Deleting B and E
    // then leaves A as the single holder of the number.
    execute(db, "INSERT INTO stock_items (name, imei, created_at) VALUES ('E', '123', '2026-01-01T00:00:00')");
    execute(db, "DELETE FROM stock_items WHERE name IN ('B', 'E')");
  }
  init_db();
  SQLite::Database db = app.db();
  // The unique index returns although C and D, both blank, are still there.
  EXPECT_TRUE(index_exists(db, "idx_stock_imei_unique"));
  EXPECT_FALSE(index_exists(db, "idx_stock_imei_lookup"));
  // Equal to the IMEI of A, which survived the clean-up, so it is refused, while another blank one
  // is accepted.
  EXPECT_THROW(execute(db, "INSERT INTO stock_items (name, imei, created_at) VALUES ('F', ' 123', 'x')"),
               SQLite::Exception);
  EXPECT_NO_THROW(execute(db, "INSERT INTO stock_items (name, imei, created_at) VALUES ('G', '', 'x')"));
}

TEST(InitDb, SequenceFloorsFollowTheNumbersInUse) {
  test::TestApp app;
  {
    SQLite::Database db = app.db();
    execute(db, "INSERT INTO clients (name, created_at) VALUES ('Ana', 'x')");
    // The ids of 1 here and in the order below rely on the tables being empty before.
    execute(db, "INSERT INTO devices (client_id, created_at) VALUES (1, 'x')");
    execute(db, "INSERT INTO service_orders (os_number, client_id, device_id, created_at, updated_at) VALUES (57, 1, 1, 'x', 'x')");
    // Puts the counter behind order 57, which is already in use; the other sequence is removed
    // altogether.
    execute(db, "UPDATE number_sequences SET last_number = 10 WHERE sequence_key = 'os'");
    execute(db, "DELETE FROM number_sequences WHERE sequence_key = 'sale'");
  }
  init_db();
  SQLite::Database db = app.db();
  // The counter is raised from 10 to the highest number in use, so counting on from it does not
  // meet order 57 again. The missing sale row comes back at 0, as there are no sales.
  EXPECT_EQ(query_number(db, "SELECT last_number FROM number_sequences WHERE sequence_key = 'os'"), 57);
  EXPECT_EQ(query_number(db, "SELECT last_number FROM number_sequences WHERE sequence_key = 'sale'"), 0);
}

}  // namespace
}  // namespace zv::store
