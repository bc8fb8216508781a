#include "app/store/db.h"

#include <gtest/gtest.h>

namespace zv::store {
namespace {

// Rows whose cells change type from one row to the next, as loose SQLite columns allow.
constexpr const char* MIXED_ROWS = R"(
    SELECT 1 AS id, 'Tela Samsung A10 com moldura' AS name, 12.5 AS price, NULL AS note
    UNION ALL SELECT 2, 'Cabo', NULL, 'texto longo o bastante para não caber no buffer curto'
    UNION ALL SELECT 3, 42, 7, ''
    UNION ALL SELECT 4, NULL, 0.25, 'x')";

json fresh_rows(SQLite::Database& db, const char* sql) {
  SQLite::Statement stmt(db, sql);
  return rows_of(stmt);
}

TEST(Rows, CellsKeepTheirSqliteTypes) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
  const json rows = fresh_rows(db, MIXED_ROWS);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], json({{"id", 1}, {"name", "Tela Samsung A10 com moldura"}, {"price", 12.5}, {"note", nullptr}}));
  EXPECT_EQ(rows[2]["name"], 42);
  EXPECT_EQ(rows[2]["note"], "");
  EXPECT_TRUE(rows[3]["name"].is_null());
  // A later column of the same name wins, as assigning by name would.
  EXPECT_EQ(fresh_rows(db, "SELECT 1 AS a, 2 AS b, 3 AS a"), json::array({{{"a", 3}, {"b", 2}}}));
}

TEST(Rows, AStreamReusingOneObjectReadsWhatFreshReadsRead) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
  const json expected = fresh_rows(db, MIXED_ROWS);
  SQLite::Statement stmt(db, MIXED_ROWS);
  auto next = row_stream(stmt);
  json row = {{"unrelated", true}};  // an object of another shape is replaced, not merged
  for (const json& want : expected) {
    ASSERT_TRUE(next(row));
    EXPECT_EQ(row, want);
  }
  EXPECT_FALSE(next(row));
}

TEST(Rows, AStreamedRowWithAKeyRemovedIsReadWholeAgain) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
  SQLite::Statement stmt(db, "SELECT 1 AS id, 10.0 AS cost_price UNION ALL SELECT 2, 20.0");
  auto next = row_stream(stmt);
  json row;
  ASSERT_TRUE(next(row));
  row.erase("cost_price");
  ASSERT_TRUE(next(row));
  EXPECT_EQ(row, json({{"id", 2}, {"cost_price", 20.0}}));
}

// A page's stream adds figures derived from each row (a message's text): the columns are still read
// afresh into the same object.
TEST(Rows, AStreamedRowKeepsTheKeysItsReaderAdded) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
  const json expected = fresh_rows(db, MIXED_ROWS);
  SQLite::Statement stmt(db, MIXED_ROWS);
  auto next = row_stream(stmt);
  json row;
  for (const json& want : expected) {
    ASSERT_TRUE(next(row));
    json columns = row;
    for (const char* added : {"a_first", "message", "zz_last"}) columns.erase(added);
    EXPECT_EQ(columns, want);
    for (const char* added : {"a_first", "message", "zz_last"}) row[added] = row["id"];
  }
  EXPECT_FALSE(next(row));
}

}  // namespace
}  // namespace zv::store
