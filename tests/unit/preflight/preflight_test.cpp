// The repair pass on database files of older shapes, written by the SQL scripts of tests/fixtures.
#include "database_preflight/preflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

namespace zv::database_preflight {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, which the damage test needs when it computes
// page offsets and writes a whole database file back.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns a fresh folder for as long as the object lives. Tests declare it before their connections,
// so those are destroyed, and the database closed, before the folder is removed.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    // The random number keeps test processes apart, and the counter keeps apart the folders made
    // within one process.
    path_ = fs::temp_directory_path() / ("zv-preflight-" + std::to_string(std::random_device()()) + "-" +
                                         std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, since an exception
    // leaving a destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes a database file from a fixture script (and any extra SQL).
fs::path fixture_db(const TempDir& dir, const std::string& fixture, const std::string& extra_sql = "") {
  const fs::path file = dir.path() / "zelto_smart.db";
  // This connection closes when the function returns, so the caller gets a file that no one holds
  // open or locked.
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(read_file(fs::path(ZV_SOURCE_DIR) / "tests" / "fixtures" / (fixture + ".sql")));
  if (!extra_sql.empty()) db.exec(extra_sql);
  return file;
}

// Gives the columns in their declared order. _columns returns a sorted set, which cannot show
// where an added column landed.
std::vector<std::string> column_order(SQLite::Database& db, const std::string& table) {
  std::vector<std::string> names;
  SQLite::Statement stmt(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
  stmt.bind(1, table);
  while (stmt.executeStep()) names.push_back(stmt.getColumn(0).getString());
  return names;
}

// Flattens the whole schema to one text, so comparing two strings shows whether a repair pass
// changed anything. The sort keeps the text independent of the order of rows in sqlite_master.
std::string schema_of(SQLite::Database& db) {
  std::string text;
  // SQLite stores a NULL sql for the indexes it creates itself, hence the COALESCE.
  SQLite::Statement stmt(db, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  while (stmt.executeStep())
    text += stmt.getColumn(0).getString() + " " + stmt.getColumn(1).getString() + ": " + stmt.getColumn(2).getString() + "\n";
  return text;
}

bool index_exists(SQLite::Database& db, const std::string& name) {
  SQLite::Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?");
  stmt.bind(1, name);
  return stmt.executeStep();
}

// A second connection holds a write lock while the mode is switched. With release after 2 sleeps,
// tries one and two fail, the lock goes during the second wait, and the third try gets "wal". When
// the lock is never released, the function gives up after five waits and returns the mode the file
// already had, "delete".
TEST(JournalMode, RetriesWhileAnotherConnectionHoldsTheFileThenKeepsItsMode) {
  struct Case {
    int released_after_sleeps;  // -1: never released
    std::string mode;
    int sleeps;
  };
  for (const Case& c : std::vector<Case>{{0, "wal", 0}, {2, "wal", 2}, {5, "wal", 5}, {-1, "delete", 5}}) {
    TempDir dir;
    const fs::path file = fixture_db(dir, "legacy_duplicate_imei");
    SQLite::Database holder(file.string(), SQLite::OPEN_READWRITE);
    // IMMEDIATE takes the write lock at once instead of at the first write.
    holder.exec("BEGIN IMMEDIATE");
    holder.exec("UPDATE stock_items SET quantity = quantity + 1 WHERE id = 3");
    if (c.released_after_sleeps == 0) holder.exec("COMMIT");

    SQLite::Database db(file.string(), SQLite::OPEN_READWRITE, 0);  // no busy wait: each try fails at once
    std::vector<std::chrono::milliseconds> waits;
    const std::string mode = _set_journal_mode(db, [&](std::chrono::milliseconds wait) {
      waits.push_back(wait);
      // The wait is recorded before this check, so the count includes the current one. It starts
      // at 1, so the cases 0 and -1 never commit here.
      if (static_cast<int>(waits.size()) == c.released_after_sleeps) holder.exec("COMMIT");
    });
    EXPECT_EQ(mode, c.mode) << "released after " << c.released_after_sleeps;
    // The callback only records the requested second, so the retries cost the test no real time.
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(c.sleeps, std::chrono::seconds(1)));
    // Only this case still has an open transaction. After a COMMIT, a ROLLBACK would itself raise
    // an error.
    if (c.released_after_sleeps < 0) holder.exec("ROLLBACK");
  }
}

// A read-only connection cannot switch the mode. That failure would not pass with time, so it has
// to come out without a single call of the wait callback.
TEST(JournalMode, AnErrorOtherThanALockIsRaisedAtOnce) {
  TempDir dir;
  const fs::path file = fixture_db(dir, "legacy_duplicate_imei");
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  int sleeps = 0;
  EXPECT_THROW(_set_journal_mode(db, [&](std::chrono::milliseconds) { ++sleeps; }), SQLite::Exception);
  EXPECT_EQ(sleeps, 0);
}

TEST(AddColumns, AddsOnlyTheMissingColumnsInOrderAndKeepsTheRows) {
  TempDir dir;
  SQLite::Database db(fixture_db(dir, "legacy_bare_tables").string(), SQLite::OPEN_READWRITE);
  EXPECT_TRUE(_table_exists(db, "clients"));
  EXPECT_FALSE(_table_exists(db, "message_log"));
  // phone is already in the table and is passed over, while email and is_demo go to the end.
  // SQLite adds a NOT NULL column to a table only with a non-null default, which also fills the
  // rows already there.
  _add_columns(db, "clients", {{"phone", "TEXT"}, {"email", "TEXT"}, {"is_demo", "INTEGER NOT NULL DEFAULT 0"}});
  // A table that does not exist is skipped, neither created nor reported as an error.
  _add_columns(db, "message_log", {{"status", "TEXT"}});

  EXPECT_EQ(column_order(db, "clients"), (std::vector<std::string>{"id", "name", "phone", "cpf", "email", "is_demo"}));
  EXPECT_EQ(_columns(db, "clients"), (std::set<std::string>{"id", "name", "phone", "cpf", "email", "is_demo"}));
  EXPECT_FALSE(_table_exists(db, "message_log"));
  SQLite::Statement rows(db, "SELECT name, phone, cpf, email, is_demo FROM clients ORDER BY id");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getString(), "Joana Silva");
  EXPECT_EQ(rows.getColumn(1).getString(), "(11) 98888-1234");
  EXPECT_EQ(rows.getColumn(2).getString(), "123.456.789-09");
  EXPECT_TRUE(rows.getColumn(3).isNull());
  EXPECT_EQ(rows.getColumn(4).getInt(), 0);
}

// The result pairs the number of IMEIs that occur more than once after trimming with whether the
// unique index could be made. The third case adds a trailing blank to a second IMEI and so raises
// the groups from 1 to 2. An empty IMEI does not stand in the way of the unique index.
TEST(ImeiIndex, FollowsTheDuplicatesAfterTrimming) {
  struct Case {
    std::string extra_sql;
    int64_t groups;
    bool unique;
  };
  const std::vector<Case> cases = {
      {"", 1, false},  // "356000000000001" and " 356000000000001"
      {"DELETE FROM stock_items WHERE id = 2", 0, true},
      {"INSERT INTO stock_items (name, imei, created_at) VALUES ('X', '356000000000002 ', 'x');", 2, false},
      {"DELETE FROM stock_items WHERE id = 2; INSERT INTO stock_items (name, imei, created_at) VALUES ('Y', '', 'x');",
       0, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    SQLite::Database db(fixture_db(dir, "legacy_duplicate_imei", c.extra_sql).string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(_prepare_stock_imei_index(db), std::make_pair(c.groups, c.unique)) << c.extra_sql;
    // Exactly one of the two indexes exists: the unique one without duplicates, the plain lookup
    // one with them.
    EXPECT_EQ(index_exists(db, "idx_stock_imei_unique"), c.unique) << c.extra_sql;
    EXPECT_EQ(index_exists(db, "idx_stock_imei_lookup"), !c.unique) << c.extra_sql;
  }

  TempDir dir;
  SQLite::Database db(fixture_db(dir, "legacy_without_stock").string(), SQLite::OPEN_READWRITE);
  // Without a stock table the result is also false, yet there is no lookup index either, so false
  // alone does not tell that one was made.
  EXPECT_EQ(_prepare_stock_imei_index(db), std::make_pair(int64_t{0}, false));
  EXPECT_FALSE(index_exists(db, "idx_stock_imei_unique"));
  EXPECT_FALSE(index_exists(db, "idx_stock_imei_lookup"));
}

// Runs the whole pass twice on one file. The first must add what repair_columns lists and keep the
// rows, the second must leave schema and device rows identical.
TEST(PrepareDatabase, WidensAnOlderFileAndASecondPassChangesNothing) {
  TempDir dir;
  const fs::path file = fixture_db(dir, "legacy_bare_tables");
  const Report report = prepare_database(file);
  EXPECT_EQ(report.journal_mode, "wal");
  EXPECT_EQ(report.integrity, "ok");
  EXPECT_EQ(report.duplicate_imei_groups, 0);
  EXPECT_TRUE(report.unique_imei_index);

  // Read-only, so the checks cannot change the file that the second pass is compared on.
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  for (const auto& [table, columns] : repair_columns()) {
    const auto present = _columns(db, table);
    for (const auto& [name, declaration] : columns) EXPECT_TRUE(present.count(name)) << table << "." << name;
  }
  // Columns already there keep their place; added ones follow in list order.
  EXPECT_EQ(column_order(db, "clients"),
            (std::vector<std::string>{"id", "name", "phone", "cpf", "email", "address", "notes", "is_demo", "created_at"}));
  SQLite::Statement devices(db, "SELECT unlock_type FROM devices ORDER BY id");
  std::vector<std::string> unlock_types;
  while (devices.executeStep()) unlock_types.push_back(devices.getColumn(0).getString());
  EXPECT_EQ(unlock_types, (std::vector<std::string>{"Padrão de desenho", "Senha/PIN", "Nenhum"}));
  // In SQLite a NULL operand makes the whole concatenation NULL, and group_concat would drop that
  // row. The '-' keeps both clients visible and shows that created_at stayed empty.
  EXPECT_EQ(db.execAndGet("SELECT group_concat(is_demo || '/' || COALESCE(created_at, '-')) FROM clients").getString(),
            "0/-,0/-");
  EXPECT_EQ(db.execAndGet("SELECT group_concat(status) FROM sales").getString(), "Concluída,Concluída,Concluída,Concluída");

  // Both snapshots are taken after the first pass, so they capture what the second one must
  // preserve.
  const std::string schema = schema_of(db);
  const std::string rows = db.execAndGet("SELECT group_concat(id || unlock_type || model) FROM devices").getString();
  EXPECT_EQ(prepare_database(file).integrity, "ok");
  EXPECT_EQ(schema_of(db), schema);
  EXPECT_EQ(db.execAndGet("SELECT group_concat(id || unlock_type || model) FROM devices").getString(), rows);
}

// Neither parent folder exists beforehand. The result is a sound, empty database in WAL mode, with
// no IMEI index because there is nothing to index.
TEST(PrepareDatabase, CreatesTheFolderAndAnEmptyFile) {
  TempDir dir;
  const fs::path file = dir.path() / "novo" / "dados" / "zelto_smart.db";
  const Report report = prepare_database(file);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(report.journal_mode, "wal");
  EXPECT_EQ(report.integrity, "ok");
  EXPECT_EQ(report.duplicate_imei_groups, 0);
  EXPECT_FALSE(report.unique_imei_index) << "no stock_items table yet";
}

// Damage inside the cells of a table page and damage at the end of one: both stop with the
// integrity message and its findings, and leave the file untouched.
TEST(PrepareDatabase, ADamagedFileIsReportedAndLeftAsItWas) {
  struct Case {
    std::string name;
    // Added to the table's root page number: 0 damages the root page itself, 1 the page after it.
    int page_after_root;
    int from, to;  // byte range inside that page, negative counts from the page's end
    std::string finding;
  };
  for (const Case& c : std::vector<Case>{{"scrambled cells", 1, 2000, 2100, "out of order"},
                                         {"overwritten page end", 0, -60, 0, "off end of page"}}) {
    TempDir dir;
    // The 2000 rows spread the archive table over several pages, so there is a page after its root
    // to damage.
    const std::string archive = c.page_after_root == 0 ? "" : R"(
        CREATE TABLE notes_archive (id INTEGER PRIMARY KEY, body TEXT);
        WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000)
        INSERT INTO notes_archive SELECT x, 'anotação ' || x FROM n;)";
    const fs::path file = fixture_db(dir, "legacy_bare_tables", archive);
    std::string schema;
    int64_t page = 0, page_size = 0;
    {
      // The inner block closes this connection before the bytes of the file are read and replaced.
      SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
      schema = schema_of(db);
      const std::string table = c.page_after_root == 0 ? "clients" : "notes_archive";
      page = db.execAndGet("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'").getInt64() + c.page_after_root;
      page_size = db.execAndGet("PRAGMA page_size").getInt64();
    }
    std::string bytes = read_file(file);
    // SQLite numbers its pages from 1. With 4096-byte pages, page 3 starts at byte 8192.
    const int64_t start = (page - 1) * page_size;
    const int64_t from = c.from < 0 ? start + page_size + c.from : start + c.from;
    // Zero means the page's end here, but its start in the line above. For -60 to 0 on that page
    // 3, the range is bytes 12228 up to 12288.
    const int64_t to = c.to <= 0 ? start + page_size + c.to : start + c.to;
    std::fill(bytes.begin() + from, bytes.begin() + to, 'A');
    // The temporary stream is flushed and closed at the end of this statement, before
    // prepare_database opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    try {
      prepare_database(file);
      // Records a failure without throwing, so the handler below cannot swallow it.
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const SQLite::Exception& e) {
      const std::string message = e.what();
      // rfind with position 0 can match only at the start, which makes this a test of the prefix.
      EXPECT_EQ(message.rfind("A verificação de integridade retornou: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.finding), std::string::npos) << message;
    }
    // The schema table starts on page 1, outside the damaged page, so it can still be read and
    // compared.
    SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(schema_of(db), schema) << c.name << ": no column was added";
  }
}

}  // namespace
}  // namespace zv::database_preflight
