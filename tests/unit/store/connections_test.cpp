#include "app/store/db.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace zv::store {
namespace {

sqlite3* handle_of(const Connection& db) { return db->getHandle(); }

TEST(Connections, AHandedBackConnectionServesTheNextRequest) {
  test::TestApp app;
  sqlite3* first = nullptr;
  {
    Connection db = get_db();
    first = handle_of(db);
  }
  Connection again = get_db();
  EXPECT_EQ(handle_of(again), first);
  Connection meanwhile = get_db();
  EXPECT_NE(handle_of(meanwhile), first) << "a connection in use is never handed out twice";
}

TEST(Connections, AConnectionLeftInATransactionIsNotReused) {
  test::TestApp app;
  {
    Connection db = get_db();
    db->exec("BEGIN IMMEDIATE");
    execute(db, "INSERT INTO app_settings (setting_key, setting_value) VALUES ('left.open', 'x')");
  }
  Connection next = get_db();
  EXPECT_TRUE(sqlite3_get_autocommit(handle_of(next)));
  EXPECT_EQ(query_number(next, "SELECT COUNT(*) FROM app_settings WHERE setting_key = 'left.open'"), 0)
      << "the write of the abandoned transaction was rolled back with its connection";
  // The file is not locked by it either: a write goes through at once.
  SQLite::Transaction write(next, SQLite::TransactionBehavior::IMMEDIATE);
  write.commit();
}

TEST(Connections, AKeptConnectionSeesWhatOthersCommittedMeanwhile) {
  test::TestApp app;
  { Connection warm = get_db(); EXPECT_EQ(query_number(warm, "SELECT COUNT(*) FROM clients"), 0); }

  SQLite::Database other = app.db();  // another connection, as another process would hold
  execute(other, "INSERT INTO clients (name, phone, created_at) VALUES ('Ana', '11999990000', '2026-01-01T00:00:00')");
  other.exec("CREATE TABLE added_meanwhile (id INTEGER PRIMARY KEY)");

  Connection kept = get_db();
  EXPECT_EQ(query_number(kept, "SELECT COUNT(*) FROM clients"), 1);
  EXPECT_EQ(query_number(kept, "SELECT COUNT(*) FROM added_meanwhile"), 0) << "a new table is known too";
}

TEST(Connections, AnotherDataFolderGetsItsOwnConnections) {
  test::TestApp first_app;
  { Connection db = get_db(); execute(db, "INSERT INTO app_settings (setting_key, setting_value) VALUES ('first.folder', '1')"); }
  test::TestApp second_app;  // configures its own folder
  Connection db = get_db();
  EXPECT_EQ(std::string(sqlite3_db_filename(handle_of(db), "main")), second_app.paths().db_path.string());
  EXPECT_EQ(query_number(db, "SELECT COUNT(*) FROM app_settings WHERE setting_key = 'first.folder'"), 0);
}

}  // namespace
}  // namespace zv::store
