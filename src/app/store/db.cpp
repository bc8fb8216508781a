#include "app/store/db.h"

#include "app/store/paths.h"

namespace zv::store {

SQLite::Database open_db(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX, 30000);
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("PRAGMA busy_timeout = 30000");
  db.exec("PRAGMA synchronous = FULL");
  return db;
}

SQLite::Database get_db() { return open_db(paths().db_path.string()); }

json row_to_json(SQLite::Statement& stmt) {
  json row = json::object();
  const int count = stmt.getColumnCount();
  for (int i = 0; i < count; ++i) {
    SQLite::Column column = stmt.getColumn(i);
    json& cell = row[stmt.getColumnName(i)];
    const int type = column.getType();
    if (type == SQLite::INTEGER)
      cell = column.getInt64();
    else if (type == SQLite::FLOAT)
      cell = column.getDouble();
    else if (type == SQLite::Null)
      cell = nullptr;
    else
      cell = column.getString();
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
