#include "app/store/db.h"

#include "app/store/paths.h"

#include <algorithm>

namespace zv::store {

SQLite::Database open_db(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX, 30000);
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("PRAGMA busy_timeout = 30000");
  db.exec("PRAGMA synchronous = FULL");
  return db;
}

SQLite::Database get_db() { return open_db(paths().db_path.string()); }

namespace {

json cell_value(SQLite::Statement& stmt, int index) {
  SQLite::Column column = stmt.getColumn(index);
  const int type = column.getType();
  if (type == SQLite::INTEGER) return column.getInt64();
  if (type == SQLite::FLOAT) return column.getDouble();
  if (type == SQLite::Null) return nullptr;
  return column.getString();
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

RowReader::RowReader(SQLite::Statement& stmt) : stmt_(stmt) {
  const int count = stmt.getColumnCount();
  for (int i = 0; i < count; ++i) columns_.emplace_back(stmt.getColumnName(i), i);
  // A later column of the same name wins, as assigning by name would do.
  std::stable_sort(columns_.begin(), columns_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

json RowReader::read() const {
  json row = json::object();
  auto& object = row.get_ref<json::object_t&>();
  for (size_t i = 0; i < columns_.size(); ++i) {
    const auto& [name, index] = columns_[i];
    if (i + 1 < columns_.size() && columns_[i + 1].first == name) continue;
    object.emplace_hint(object.end(), name, cell_value(stmt_, index));
  }
  return row;
}

void bind_optional(SQLite::Statement& stmt, int index, const std::optional<int64_t>& value) {
  if (value)
    stmt.bind(index, static_cast<int64_t>(*value));
  else
    stmt.bind(index);
}

}  // namespace zv::store
