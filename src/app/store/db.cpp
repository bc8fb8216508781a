#include "app/store/db.h"

#include "app/store/paths.h"

#include <algorithm>

namespace zv::store {
namespace {

std::function<void(SQLite::Database&)> connection_observer;

}  // namespace

void set_connection_observer(std::function<void(SQLite::Database&)> observer) {
  connection_observer = std::move(observer);
}

SQLite::Database open_db(const std::string& path) {
  // A connection serves one thread at a time (a handler's own, or a kept one behind its lock), so
  // SQLite's lock around every call, taken several times per cell of a list, would buy nothing.
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 30000);
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("PRAGMA busy_timeout = 30000");
  db.exec("PRAGMA synchronous = FULL");
  // Every request opens its own connection, so its page cache starts empty: without a mapping each
  // page a list reads is copied out of the file again (half the time of a whole-shop list). Writes
  // still go through the file; only reads use the mapping.
  db.exec("PRAGMA mmap_size = 1073741824");
  if (connection_observer) connection_observer(db);
  return db;
}

SQLite::Database get_db() { return open_db(paths().db_path.string()); }

namespace {

// A cell of the type the target already holds is written in place (a text keeps its buffer).
void assign_cell(json& target, const SQLite::Column& column) {
  const int type = column.getType();
  if (type == SQLite::INTEGER) {
    const int64_t value = column.getInt64();
    if (target.is_number_integer() && !target.is_number_unsigned()) target.get_ref<json::number_integer_t&>() = value;
    else target = value;
  } else if (type == SQLite::FLOAT) {
    const double value = column.getDouble();
    if (target.is_number_float()) target.get_ref<json::number_float_t&>() = value;
    else target = value;
  } else if (type == SQLite::Null) {
    if (!target.is_null()) target = nullptr;
  } else {  // text, and a blob read as its bytes
    if (!target.is_string()) target = std::string();
    target.get_ref<std::string&>().assign(static_cast<const char*>(column.getBlob()),
                                          static_cast<size_t>(column.getBytes()));
  }
}

}  // namespace

json row_to_json(SQLite::Statement& stmt) { return RowReader(stmt).read(); }

json rows_of(SQLite::Statement& stmt) {
  json rows = json::array();
  if (!stmt.executeStep()) return rows;
  const RowReader reader(stmt);
  do {
    rows.push_back(reader.read());
  } while (stmt.executeStep());
  return rows;
}

std::function<bool(json& row)> row_stream(SQLite::Statement& stmt) {
  return [&stmt, reader = RowReader(stmt)](json& row) {
    if (!stmt.executeStep()) return false;
    reader.read_into(row);
    return true;
  };
}

RowReader::RowReader(SQLite::Statement& stmt) : stmt_(stmt) {
  const int count = stmt.getColumnCount();
  for (int i = 0; i < count; ++i) columns_.emplace_back(stmt.getColumnName(i), i);
  std::stable_sort(columns_.begin(), columns_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A later column of the same name wins, as assigning by name would do.
  std::vector<std::pair<std::string, int>> unique;
  for (size_t i = 0; i < columns_.size(); ++i)
    if (i + 1 == columns_.size() || columns_[i + 1].first != columns_[i].first) unique.push_back(std::move(columns_[i]));
  columns_ = std::move(unique);
}

json RowReader::read() const {
  json row = json::object();
  auto& object = row.get_ref<json::object_t&>();
  const std::vector<SQLite::Column>& cells = this->cells();
  for (size_t i = 0; i < columns_.size(); ++i)
    assign_cell(object.emplace_hint(object.end(), columns_[i].first, nullptr)->second, cells[i]);
  return row;
}

const std::vector<SQLite::Column>& RowReader::cells() const {
  if (cells_.empty()) {
    cells_.reserve(columns_.size());
    for (const auto& column : columns_) cells_.push_back(stmt_.getColumn(column.second));
  }
  return cells_;
}

void RowReader::read_into(json& row) const {
  if (row.is_object() && row.size() >= columns_.size()) {
    // Both are sorted by name: one walk finds every column's cell. Keys the caller added (figures
    // derived from each row, such as a message's text) are stepped over and kept for it to overwrite.
    auto& object = row.get_ref<json::object_t&>();
    const std::vector<SQLite::Column>& cells = this->cells();
    size_t i = 0;
    for (auto cell = object.begin(); i < columns_.size() && cell != object.end(); ++cell) {
      const int order = cell->first.compare(columns_[i].first);
      if (order < 0) continue;
      if (order > 0) break;  // a column is missing from the row
      assign_cell(cell->second, cells[i]);
      ++i;
    }
    if (i == columns_.size()) return;
  }
  row = read();
}

void bind_optional(SQLite::Statement& stmt, int index, const std::optional<int64_t>& value) {
  if (value)
    stmt.bind(index, static_cast<int64_t>(*value));
  else
    stmt.bind(index);
}

}  // namespace zv::store
