// The window-less server entry started on database files of older versions: it upgrades them,
// keeps every real row, and serves; a damaged file stops it with the integrity report.
#include "app/store/passwords.h"
#include "app/store/schema.h"
#include "app/store/settings.h"
#include "legacy_files.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

namespace zv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Given to the server as ZELTO_LEGACY_ADMIN_PASSWORD in the example-rows test, where the owner's
// hash must no longer accept it after the upgrade.
constexpr const char* LEGACY_DEFAULT_PASSWORD = "senha-antiga-de-fabrica";
// Must match the hash that the legacy_bare_tables fixture stores for the owner, because the first
// test signs in with it after the upgrade.
constexpr const char* OWNERS_OWN_PASSWORD = "senha-escolhida-pelo-dono";
// Given to the server as ZELTO_ADMIN_PASSWORD; the tests that pass it expect the owner's hash to
// verify against it afterwards.
constexpr const char* INSTALLATION_PASSWORD = "senha-da-instalacao-1";
// Used with regex_match, which has to cover the whole string, so a value with fractional seconds
// or a zone suffix fails.
const std::regex TIMESTAMP(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)");

// The tables that snapshot() reads. A table left out of this list is not compared before and after
// the upgrade, so a new table with rows worth keeping has to be added here.
const std::vector<std::string> TABLES = {"users", "user_permissions", "audit_log", "clients", "devices",
                                         "service_orders", "order_photos", "order_items", "stock_items",
                                         "number_sequences", "stock_movements", "sales", "sale_items",
                                         "app_settings", "message_log", "cash_movements"};

// Rows by table name and then by id. A table that the old file lacks gets no entry, so the loops
// over a snapshot skip it; a table that exists but is empty gets an empty map.
std::map<std::string, std::map<int64_t, json>> snapshot(SQLite::Database& db) {
  std::map<std::string, std::map<int64_t, json>> tables;
  for (const std::string& table : TABLES)
    if (db.tableExists(table)) tables[table] = rows_by_id(db, table);
  return tables;
}

// Every column of the program's own schema is present in every table.
void expect_every_column(SQLite::Database& db) {
  // The expected columns come from a scratch in-memory database built by the program's own code,
  // so this check follows schema changes without a column list to maintain here.
  SQLite::Database fresh(":memory:", SQLite::OPEN_READWRITE);
  store::create_missing_tables(fresh);
  for (const auto& [table, sql] : store::table_definitions()) {
    // Only the column names are compared. Differing types or defaults, and extra columns in the
    // upgraded file, do not fail the check.
    const auto wanted = store::query_rows(fresh, "SELECT name FROM pragma_table_info(?)", table);
    const auto present = store::query_rows(db, "SELECT name FROM pragma_table_info(?)", table);
    for (const auto& column : wanted)
      EXPECT_NE(std::find(present.begin(), present.end(), column), present.end()) << table << "." << column["name"];
  }
}

// Collects the first column of a query in the order the query yields it, so a query that can
// return several rows needs an ORDER BY to compare reliably.
json column_values(SQLite::Database& db, const std::string& sql) {
  json values = json::array();
  SQLite::Statement stmt(db, sql);
  while (stmt.executeStep()) {
    const auto column = stmt.getColumn(0);
    // The type is taken from each stored value and not from the column's declaration, so NULL
    // becomes a JSON null and a number stored as text stays a string, which makes a comparison
    // with a JSON number fail.
    values.push_back(column.isNull()                         ? json(nullptr)
                     : column.getType() == SQLite::INTEGER ? json(column.getInt64())
                     : column.getType() == SQLite::FLOAT   ? json(column.getDouble())
                                                            : json(column.getString()));
  }
  return values;
}

// Looks the index up by name alone; whether it is unique or which table it covers is not checked.
bool index_exists(SQLite::Database& db, const std::string& name) {
  return store::query_number(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", name) > 0;
}

// Starts the server entry on the directory's file, waits until it serves, and stops it.
std::string start_and_stop(const LegacyDataDir& dir, const std::map<std::string, std::string>& env = {}) {
  ServerProcess server(dir.data_dir(), env);
  // EXPECT and not ASSERT, since GoogleTest's fatal assertions need a function that returns void.
  // After a failure the process is still stopped and its output returned.
  EXPECT_TRUE(server.wait_until_serving(120s)) << server.output();
  server.stop();
  return server.output();
}

TEST(ServerEntryUpgrade, AFileWhoseTablesLackMostColumns) {
  LegacyDataDir dir("legacy_bare_tables");
  std::map<std::string, std::map<int64_t, json>> before;
  {
    // The inner scope closes this connection before the server process opens the same file.
    auto db = dir.open();
    before = snapshot(db);
  }
  // No password is passed in the environment, so the sign-in below depends on the hash already
  // stored in the file.
  ServerProcess server(dir.data_dir(), {});
  ASSERT_TRUE(server.wait_until_serving(120s)) << server.output();
  TestClient client(server.port());
  auto signed_in = client.login("administracao", OWNERS_OWN_PASSWORD);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 302) << "the owner's stored hash keeps verifying";
  server.stop();

  auto db = dir.open();
  expect_every_column(db);
  // changed_values() looks at the columns the old file had, so columns added by the upgrade are no
  // difference here. Their filled-in values are checked one by one below.
  for (const auto& [table, rows] : before) EXPECT_EQ(changed_values(rows, rows_by_id(db, table), table), "");

  EXPECT_EQ(column_values(db, "SELECT unlock_type FROM devices ORDER BY id"),
            json({"Padrão de desenho", "Senha/PIN", "Nenhum"}));
  EXPECT_EQ(column_values(db, "SELECT service_value FROM service_orders ORDER BY id"), json({150.0, 80.5, 0.0}));
  EXPECT_EQ(column_values(db, "SELECT ready_at FROM service_orders ORDER BY id"),
            json({"2021-03-04T16:30:00", nullptr, nullptr}));
  EXPECT_EQ(column_values(db, "SELECT delivered_at FROM service_orders ORDER BY id"),
            json({nullptr, "2021-03-06T11:00:00", nullptr}));
  // The doubles are compared exactly: 3.3333 has to be stored with four decimals, and an unrounded
  // 3.33333333 would fail.
  EXPECT_EQ(column_values(db, "SELECT discount_percent FROM sales ORDER BY id"), json({7.5, 0.0, 0.0, 3.3333}));
  // The last two digits are active and is_owner: "11" is the active owner, "10" an active user who
  // is not the owner. In SQL a NULL operand makes the whole text NULL, so a column left unfilled
  // shows up as null.
  EXPECT_EQ(column_values(db, "SELECT username || ' ' || display_name || ' ' || active || is_owner FROM users ORDER BY id"),
            json({"administracao administracao 11", "maria maria 10"}));
  EXPECT_EQ(column_values(db, "SELECT source_type FROM cash_movements ORDER BY id"), json({"manual", "manual"}));

  const store::Settings settings = store::get_settings(db);
  // DISTINCT counts NULL as a value of its own, so a single order left without the text would add
  // a second element and fail the comparison.
  EXPECT_EQ(column_values(db, "SELECT DISTINCT warranty_covered_text FROM service_orders"),
            json({settings.at("warranty_covered_text")}));
  EXPECT_EQ(column_values(db, "SELECT DISTINCT warranty_not_covered_text FROM service_orders"),
            json({settings.at("warranty_not_covered_text")}));
  EXPECT_EQ(settings.at("company_name"), "Assistência do Bairro");
  EXPECT_EQ(settings.at("default_warranty_days"), "60");
  EXPECT_TRUE(std::regex_match(settings.at("commercial_baseline_1_1_2"), TIMESTAMP));
  // Key and number are joined, so "os127" is the key os with last_number 127. The file has three
  // service orders, so the counter is not simply the number of rows.
  EXPECT_EQ(column_values(db, "SELECT sequence_key || last_number FROM number_sequences ORDER BY sequence_key"),
            json({"os127", "sale4"}));
  EXPECT_TRUE(index_exists(db, "idx_stock_imei_unique"));
  // SQLite records WAL mode in the file itself, so it can still be read after the server has
  // ended.
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST(ServerEntryUpgrade, AFileWithoutStockTables) {
  LegacyDataDir dir("legacy_without_stock");
  const std::string output = start_and_stop(dir);
  EXPECT_NE(output.find("0 duplicate IMEI group(s), plain IMEI index"), std::string::npos)
      << "the repair pass found no stock_items table:\n" << output;

  auto db = dir.open();
  expect_every_column(db);
  EXPECT_TRUE(index_exists(db, "idx_stock_imei_unique")) << "created with the new table";
  EXPECT_FALSE(index_exists(db, "idx_stock_imei_lookup"));
  // The two tables are joined without a condition, which gives one line only while each holds one
  // row. The "120.0" also shows that the value is stored as a real number, as an integer would
  // read "120".
  EXPECT_EQ(column_values(db, "SELECT unlock_type || '|' || service_value || '|' || delivered_at FROM devices, service_orders"),
            json({"Senha/PIN|120.0|2020-06-05T17:45:00"}));
  EXPECT_EQ(column_values(db, "SELECT username || ' ' || display_name || ' ' || is_owner FROM users"),
            json({"administracao Dono da Loja 1"}));
  EXPECT_EQ(column_values(db, "SELECT sequence_key || last_number FROM number_sequences ORDER BY sequence_key"),
            json({"os200", "sale0"}));
}

TEST(ServerEntryUpgrade, ImeisThatDifferByALeadingBlankKeepThePlainIndex) {
  LegacyDataDir dir("legacy_duplicate_imei");
  const std::string output = start_and_stop(dir, {{"ZELTO_ADMIN_PASSWORD", INSTALLATION_PASSWORD}});
  // Items 1 and 2 hold the same IMEI apart from a leading blank and form the one group. The item
  // whose IMEI is just blanks adds none.
  EXPECT_NE(output.find("1 duplicate IMEI group(s), plain IMEI index"), std::string::npos) << output;

  auto db = dir.open();
  EXPECT_TRUE(index_exists(db, "idx_stock_imei_lookup"));
  EXPECT_FALSE(index_exists(db, "idx_stock_imei_unique"));
  // The stored texts stay as they were, blanks included; duplicates are counted but not rewritten.
  EXPECT_EQ(column_values(db, "SELECT imei FROM stock_items ORDER BY id"),
            json({"356000000000001", " 356000000000001", "356000000000002", "   "}));
  // Item 3 already has this IMEI, so a unique index on the column would refuse the insert.
  EXPECT_NO_THROW(store::execute(db, "INSERT INTO stock_items (name, imei, created_at) VALUES ('Z', '356000000000002', 'x')"))
      << "duplicates can still be stored";
  const auto owner = store::query_row(db, "SELECT username, password_hash FROM users");
  ASSERT_TRUE(owner);
  EXPECT_TRUE(store::check_password_hash((*owner)["password_hash"], INSTALLATION_PASSWORD));
}

TEST(ServerEntryUpgrade, ExampleRowsGoUnlessRealRowsUseThemAndTheLegacyOwnerIsRenamed) {
  LegacyDataDir dir("legacy_examples");
  std::map<std::string, std::map<int64_t, json>> before;
  {
    // The snapshot has to be taken, and its connection closed, before the server changes the file.
    auto db = dir.open();
    before = snapshot(db);
  }
  const std::string output = start_and_stop(
      dir, {{"ZELTO_LEGACY_ADMIN_PASSWORD", LEGACY_DEFAULT_PASSWORD}, {"ZELTO_ADMIN_PASSWORD", INSTALLATION_PASSWORD}});
  auto db = dir.open();
  expect_every_column(db);

  // Rows that must go, by table; everything else stays with its values.
  const std::map<std::string, std::set<int64_t>> deleted = {
      {"clients", {1}}, {"devices", {1, 4}}, {"service_orders", {1, 4}}, {"order_photos", {1}},
      {"order_items", {1, 3}}, {"stock_items", {1}}, {"stock_movements", {1, 2}}, {"message_log", {1}},
      {"cash_movements", {1}}};
  // A listed column is exempt in all rows of its table, so the checks after the loop have to pin
  // down the values expected there.
  const std::map<std::string, std::vector<std::string>> may_change = {
      {"users", {"username", "display_name", "password_hash"}},
      {"app_settings", {"setting_value"}},
      {"devices", {"unlock_type"}}};
  // Copies the entry instead of binding a reference, because rows.erase() below would otherwise
  // change the snapshot itself.
  for (auto [table, rows] : before) {
    const auto after = rows_by_id(db, table);
    if (deleted.count(table)) {
      for (int64_t id : deleted.at(table)) {
        EXPECT_FALSE(after.count(id)) << table << " " << id << " should be gone";
        // Removes the row from the expected side too, since changed_values() looks for a
        // counterpart to each row it is given.
        rows.erase(id);
      }
    }
    EXPECT_EQ(changed_values(rows, after, table, may_change.count(table) ? may_change.at(table) : std::vector<std::string>{}), "");
  }
  // Examples that were kept still carry is_demo = 1; the upgrade does not turn them into ordinary
  // rows.
  EXPECT_EQ(column_values(db, "SELECT id FROM clients WHERE is_demo = 1 ORDER BY id"), json({2, 4}));
  EXPECT_EQ(column_values(db, "SELECT id FROM devices WHERE is_demo = 1 ORDER BY id"), json({2}));
  EXPECT_EQ(column_values(db, "SELECT id FROM stock_items WHERE is_demo = 1 ORDER BY id"), json({2, 4}));
  EXPECT_NE(output.find("Upgrade kept example clients 2, 4 because"), std::string::npos) << output;
  EXPECT_NE(output.find("Upgrade kept example devices 2 because"), std::string::npos) << output;
  EXPECT_NE(output.find("Upgrade kept example stock items 2, 4 because"), std::string::npos) << output;

  // Blank unlock types follow the stored unlock data; the kept example device has a pattern.
  EXPECT_EQ(column_values(db, "SELECT unlock_type FROM devices ORDER BY id"),
            json({"Padrão de desenho", "Senha/PIN", "Nenhum"}));
  // COALESCE is needed because joining text with NULL gives NULL. "2:150.0:2023-02-11T15:20:00:-"
  // is order 2 with value 150.0, ready but not delivered; orders 1 and 4 are among the deleted
  // examples.
  EXPECT_EQ(column_values(db, "SELECT id || ':' || service_value || ':' || COALESCE(ready_at, '-') || ':' || "
                              "COALESCE(delivered_at, '-') FROM service_orders ORDER BY id"),
            json({"2:150.0:2023-02-11T15:20:00:-", "3:250.0:-:2023-02-13T18:05:00", "5:0.0:-:-"}));
  EXPECT_EQ(column_values(db, "SELECT discount_percent FROM sales"), json({7.5}));

  const auto owner = store::query_row(db, "SELECT * FROM users WHERE id = 1");
  ASSERT_TRUE(owner);
  EXPECT_EQ((*owner)["username"], "administracao");
  EXPECT_EQ((*owner)["display_name"], "Administrador");
  EXPECT_EQ((*owner)["is_owner"], 1);
  EXPECT_TRUE(std::regex_match((*owner)["updated_at"].get<std::string>(), TIMESTAMP));
  const std::string hash = (*owner)["password_hash"];
  // rfind with start position 0 can match only at the beginning, so a result of 0 means that the
  // hash has this prefix.
  EXPECT_EQ(hash.rfind("pbkdf2:sha256:600000$", 0), 0u) << hash;
  EXPECT_TRUE(store::check_password_hash(hash, INSTALLATION_PASSWORD));
  EXPECT_FALSE(store::check_password_hash(hash, LEGACY_DEFAULT_PASSWORD));
  EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM users"), 2) << "no second administrator";

  const store::Settings settings = store::get_settings(db);
  // setting_value is exempt from the row comparison above, so the settings are checked by name:
  // the company details are reset while the document footer keeps its text.
  EXPECT_EQ(settings.at("company_name"), "Minha Assistência Técnica");
  for (const char* key : {"company_legal_name", "company_cnpj", "company_phone", "company_email", "company_address",
                          "company_logo_filename"})
    EXPECT_EQ(settings.at(key), "") << key;
  EXPECT_EQ(settings.at("company_document_footer"), "Volte sempre!");
  EXPECT_EQ(column_values(db, "SELECT sequence_key || last_number FROM number_sequences ORDER BY sequence_key"),
            json({"os132", "sale1"}));
  const std::string marker = settings.at("commercial_baseline_1_1_2");
  EXPECT_TRUE(std::regex_match(marker, TIMESTAMP));

  // The marker is written once: a company name set afterwards is never reset again.
  store::upsert_setting(db, "company_name", "Zelto Smart de Novo");
  // The second start runs while this test's connection is still open. An unchanged marker text
  // shows that it was not written anew.
  start_and_stop(dir, {{"ZELTO_LEGACY_ADMIN_PASSWORD", LEGACY_DEFAULT_PASSWORD}});
  const store::Settings again = store::get_settings(db);
  EXPECT_EQ(again.at("commercial_baseline_1_1_2"), marker);
  EXPECT_EQ(again.at("company_name"), "Zelto Smart de Novo");
}

// Another process holds the write lock of a file in rollback-journal mode: start-up waits for it.
TEST(ServerEntryUpgrade, AFileHeldByAnotherProcessDelaysStartUp) {
  LegacyDataDir dir("legacy_bare_tables");
  SQLite::Database holder(dir.db_path().string(), SQLite::OPEN_READWRITE);
  // BEGIN IMMEDIATE takes the write lock at once, so the file is already held when the server
  // process starts.
  holder.exec("BEGIN IMMEDIATE");
  holder.exec("UPDATE clients SET name = name || ' (editado)' WHERE id = 2");

  ServerProcess server(dir.data_dir(), {});
  const auto started = std::chrono::steady_clock::now();
  // A false answer could also mean that the process had ended. The second wait, on the same
  // process, shows that it was still running and went on after the commit.
  EXPECT_FALSE(server.wait_until_serving(2s)) << "serving while the file is held";
  holder.exec("COMMIT");
  ASSERT_TRUE(server.wait_until_serving(120s)) << server.output();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
  server.stop();

  auto db = dir.open();
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  // The edit was uncommitted while the server waited, so finding it here shows that the upgrade
  // worked on the committed row and did not overwrite it.
  EXPECT_EQ(db.execAndGet("SELECT name FROM clients WHERE id = 2").getString(), "Carlos Souza (editado)");
  EXPECT_EQ(store::get_settings(db).count("commercial_baseline_1_1_2"), 1u);
}

TEST(ServerEntryUpgrade, ADamagedFileStopsStartUpWithTheIntegrityReport) {
  // The extra table gets 2000 rows so that its data spreads over several pages and there is a page
  // beyond the root to damage.
  LegacyDataDir dir("legacy_bare_tables", R"(
      CREATE TABLE notes_archive (id INTEGER PRIMARY KEY, body TEXT);
      WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000)
      INSERT INTO notes_archive SELECT x, 'anotação ' || x FROM n;)");
  std::string schema;
  // SQLite numbers pages from 1, so page N starts at (N - 1) * page_size and rootpage * page_size
  // is the start of the page after the root. With root page 10 and 4096-byte pages, the offset is
  // 40960, where page 11 begins.
  int64_t offset = 0;
  {
    auto db = dir.open();
    schema = column_values(db, "SELECT sql FROM sqlite_master ORDER BY name").dump();
    // The first leaf page of the archive, just after its root.
    offset = db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = 'notes_archive'").getInt64() *
             db.execAndGet("PRAGMA page_size").getInt64();
  }
  {
    // Opening with both in and out keeps the existing content; out alone would empty the file.
    std::fstream file(dir.db_path(), std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites bytes 2000 to 2099 of that page, leaving the page's header and the file's schema
    // readable.
    file.seekp(offset + 2000);
    file << std::string(100, 'A');
  }

  ServerProcess server(dir.data_dir(), {});
  // A timeout would give false as well; the exit status and the report checked next tie the stop
  // to the integrity check.
  EXPECT_FALSE(server.wait_until_serving(120s));
  EXPECT_EQ(server.stop(), 1);
  std::ifstream report_file(dir.data_dir() / "application_error.log", std::ios::binary);
  const std::string report((std::istreambuf_iterator<char>(report_file)), {});
  EXPECT_NE(report.find("A verificação de integridade retornou: *** in database main ***"), std::string::npos) << report;

  // Opened read-only so that looking at the file cannot alter it. An unchanged schema shows that
  // the server stopped before it created missing tables or columns.
  SQLite::Database db(dir.db_path().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(column_values(db, "SELECT sql FROM sqlite_master ORDER BY name").dump(), schema) << "nothing was added";
  EXPECT_FALSE(db.tableExists("audit_log"));
}

}  // namespace
}  // namespace zv::test
