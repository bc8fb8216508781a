// Connections and row helpers. Every handler takes its own connection with get_db() and lets it go
// at scope end; rows travel to templates as JSON objects keyed by column name.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>
#include <SQLiteCpp/VariadicBind.h>
#include <nlohmann/json.hpp>

#include "app/web/template/template.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::store {

using json = nlohmann::json;

// What a request reads. A whole-shop list reads its tables through a mapping of the file; every
// other request reads its few pages without one, since SQLite maps the file anew after any commit.
enum class Reads { some_rows, whole_tables };

// A connection taken with get_db(), used as a SQLite::Database. At scope end it goes back to a few
// connections kept open for the next requests, unless a transaction or a statement was left open
// on it; kept connections unused for a moment are closed (their mapping of the file counts in the
// program's memory).
class Connection {
 public:
  Connection(std::unique_ptr<SQLite::Database> db, std::string path, Reads reads);
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  SQLite::Database& operator*() const { return *db_; }
  SQLite::Database* operator->() const { return db_.get(); }
  operator SQLite::Database&() const { return *db_; }  // NOLINT: used wherever a connection is

 private:
  std::unique_ptr<SQLite::Database> db_;
  std::string path_;
  Reads reads_;
};

// A connection to the database file: 30 s busy wait, foreign keys on, synchronous FULL. A kept one
// when there is one: opening a connection reads the whole schema and maps the file anew, and the
// first reads of a new mapping cost a page fault each. Kept connections serve requests of the same
// kind of reads only.
Connection get_db(Reads reads = Reads::some_rows);
// A new connection to a file (tests, tools, connections kept for one purpose).
SQLite::Database open_db(const std::string& path, Reads reads = Reads::some_rows);
// Closes the connections kept for reuse (when the server stops, and when the connection observer
// changes: they were opened without it).
void close_kept_connections();
// Called with every connection the two above open, before it is handed out; the query-plan test
// traces statements with it. Install before serving requests; empty to remove.
void set_connection_observer(std::function<void(SQLite::Database&)> observer);

// The cell as a text to write into: the buffer of a text it already holds is kept, so that a row
// refilled in place for every row of a list allocates no text again.
std::string& text_cell(json& cell);

// Converts the current row of a statement to a JSON object keyed by column name.
json row_to_json(SQLite::Statement& stmt);

// Reads rows of one statement fast: column names are taken and ordered once, so that each row's
// object is built by appending keys in order instead of searching for each one.
class RowReader {
 public:
  explicit RowReader(SQLite::Statement& stmt);
  json read() const;
  // Reads the current row into `row`. When `row` still holds an earlier row of this statement, its
  // keys and text buffers are reused instead of allocated anew.
  void read_into(json& row) const;
  // The position of the cell a row holds under `key` (-1: none), and that cell of the current row.
  int column(std::string_view key) const;
  const SQLite::Column& cell(int index) const { return cells()[static_cast<size_t>(index)]; }

 private:
  // The cells of the current row, parallel to columns_, taken from the statement once: a column
  // taken per cell would take and drop a shared reference to the statement every time.
  const std::vector<SQLite::Column>& cells() const;

  SQLite::Statement& stmt_;
  std::vector<std::pair<std::string, int>> columns_;  // (name, index) sorted by name, names unique
  mutable std::vector<SQLite::Column> cells_;
};

// Steps through a prepared statement and answers every row as a JSON array of objects.
json rows_of(SQLite::Statement& stmt);

// A statement's rows as the template engine takes them: cell by cell where a list's loop allows,
// as JSON objects otherwise. Each cell is what read_into() puts under its key. The statement must
// outlive it.
class StatementRows final : public tmpl::ColumnRows {
 public:
  explicit StatementRows(SQLite::Statement& stmt);
  bool step() override;
  int column(std::string_view key) const override;
  tmpl::Cell cell(int index) const override;
  void read_into(json& row) const override;

 private:
  SQLite::Statement& stmt_;
  RowReader reader_;
};

// Steps through a prepared statement one row per call, filling `row` with the next row as an object
// and answering false after the last (through StatementRows). For pages that write thousands of rows
// without holding them all; the statement must outlive the answer.
std::function<bool(json& row)> row_stream(SQLite::Statement& stmt);

// Runs a query with bound parameters and answers every row as a JSON array of objects.
template <typename... Args>
json query_rows(SQLite::Database& db, const std::string& sql, const Args&... args) {
  SQLite::Statement stmt(db, sql);
  if constexpr (sizeof...(Args) > 0) SQLite::bind(stmt, args...);
  return rows_of(stmt);
}

// The first row of a query, or std::nullopt.
template <typename... Args>
std::optional<json> query_row(SQLite::Database& db, const std::string& sql, const Args&... args) {
  SQLite::Statement stmt(db, sql);
  if constexpr (sizeof...(Args) > 0) SQLite::bind(stmt, args...);
  if (!stmt.executeStep()) return std::nullopt;
  return row_to_json(stmt);
}

// The first column of the first row as a number (0 when there is no row or it is NULL).
template <typename... Args>
double query_number(SQLite::Database& db, const std::string& sql, const Args&... args) {
  SQLite::Statement stmt(db, sql);
  if constexpr (sizeof...(Args) > 0) SQLite::bind(stmt, args...);
  if (!stmt.executeStep() || stmt.getColumn(0).isNull()) return 0.0;
  return stmt.getColumn(0).getDouble();
}

// Runs a statement with bound parameters; answers the number of changed rows.
template <typename... Args>
int execute(SQLite::Database& db, const std::string& sql, const Args&... args) {
  SQLite::Statement stmt(db, sql);
  if constexpr (sizeof...(Args) > 0) SQLite::bind(stmt, args...);
  return stmt.exec();
}

// Optional integers bind as NULL when empty. Bind whole numbers as int64_t (not long long).
void bind_optional(SQLite::Statement& stmt, int index, const std::optional<int64_t>& value);

}  // namespace zv::store
