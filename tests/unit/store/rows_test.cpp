#include "app/store/db.h"

#include <gtest/gtest.h>

#include <string>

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

// Read cell by cell, every row arrives once and in order, its cells what its JSON holds; past the
// last row the rows stay done.
TEST(Rows, StatementRowsAnswerEveryRowOnceCellByCell) {
  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE);
  for (const int count : {0, 1, 255, 256, 257, 600}) {
    SCOPED_TRACE(count);
    const std::string sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                            std::to_string(count) +
                            ") SELECT i AS id, 'cliente ' || i AS name, i / 4.0 AS price, NULLIF(i % 3, 0) AS note "
                            "FROM n WHERE " + std::to_string(count) + " > 0";
    const json expected = fresh_rows(db, sql.c_str());
    ASSERT_EQ(expected.size(), static_cast<size_t>(count));
    SQLite::Statement stmt(db, sql);
    StatementRows rows(stmt);
    const int name = rows.column("name");
    const int note = rows.column("note");
    EXPECT_EQ(rows.column("missing"), -1);
    json row;
    for (const json& want : expected) {
      ASSERT_TRUE(rows.step());
      EXPECT_EQ(rows.cell(name).text, want["name"].get<std::string>());
      EXPECT_EQ(rows.cell(note).type, want["note"].is_null() ? tmpl::Cell::Type::null : tmpl::Cell::Type::integer);
      rows.read_into(row);
      EXPECT_EQ(row, want);
    }
    EXPECT_FALSE(rows.step());
    EXPECT_FALSE(rows.step());
  }
}

}  // namespace
}  // namespace zv::store
