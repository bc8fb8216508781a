/*
 * Checks when get_db hands out a kept connection again and when it must not. A connection goes
 * back when its Connection object leaves scope, which is why many tests use inner blocks. The
 * SQLite handle identifies the connection, so equal pointers mean that it was reused.
 */
#include "app/store/db.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace zv::store {
namespace {

sqlite3* handle_of(const Connection& db) { return db->getHandle(); }

TEST(Connections, AHandedBackConnectionServesTheNextRequest) {
  test::TestApp app;
  // Kept outside the block only to compare addresses after the connection has gone back.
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
    // Started as plain SQL, with no transaction object to roll it back, so it is still open when
    // the connection is handed back.
    db->exec("BEGIN IMMEDIATE");
    execute(db, "INSERT INTO app_settings (setting_key, setting_value) VALUES ('left.open', 'x')");
  }
  Connection next = get_db();
  // Autocommit is on when no transaction is open, so this shows that the new holder starts clean.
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
  // Changing the schema from another connection makes what the kept one knows of the tables
  // outdated; it has to read the schema again before the last query can work.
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
  // The kept connection of the first folder is idle at this point, so comparing file names shows
  // that reuse depends on the database path and not merely on a connection being free.
  EXPECT_EQ(std::string(sqlite3_db_filename(handle_of(db), "main")), second_app.paths().db_path.string());
  EXPECT_EQ(query_number(db, "SELECT COUNT(*) FROM app_settings WHERE setting_key = 'first.folder'"), 0);
}

TEST(Connections, OnlyWholeTableReadsGoThroughAMapping) {
  test::TestApp app;
  auto mapped_bytes = [](const Connection& db) { return query_number(db, "PRAGMA mmap_size"); };
  sqlite3* list_handle = nullptr;
  sqlite3* search_handle = nullptr;
  {
    // Both are held at the same time so that they are two separate connections, one of each kind.
    Connection list = get_db(Reads::whole_tables);
    Connection search = get_db();
    EXPECT_GT(mapped_bytes(list), 0);
    EXPECT_EQ(mapped_bytes(search), 0);
    list_handle = handle_of(list);
    search_handle = handle_of(search);
  }
  // Both are kept; each kind of request gets back its own kind, whichever went back last.
  Connection search = get_db();
  EXPECT_EQ(handle_of(search), search_handle);
  EXPECT_EQ(mapped_bytes(search), 0);
  Connection list = get_db(Reads::whole_tables);
  EXPECT_EQ(handle_of(list), list_handle);
  // The kept list connection is still in use here, so a second list needs a further one, which
  // must have a mapping too.
  Connection another_list = get_db(Reads::whole_tables);
  EXPECT_NE(handle_of(another_list), search_handle) << "a connection without a mapping never serves a list";
  EXPECT_GT(mapped_bytes(another_list), 0);
}

}  // namespace
}  // namespace zv::store
