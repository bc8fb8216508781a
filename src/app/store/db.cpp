#include "app/store/db.h"

#include "app/store/paths.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zv::store {
namespace {

std::function<void(SQLite::Database&)> connection_observer;

// Requests come a few at a time (the window's own connections); more would only hold mappings.
constexpr size_t MOST_KEPT_CONNECTIONS = 4;
// Long enough for a page and the requests that follow it (a search typed letter by letter), short
// enough that a whole-shop list's mapping of the file is handed back soon after.
constexpr auto KEPT_CONNECTION_LIFETIME = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

struct KeptEntry {
  std::unique_ptr<SQLite::Database> db;
  std::string path;
  Reads reads = Reads::some_rows;
  Clock::time_point since;
};

// Connections handed back, oldest first. Connections are closed outside the lock: a close may
// checkpoint the log.
class ConnectionPool {
 public:
  std::unique_ptr<SQLite::Database> take(const std::string& path, Reads reads) {
    std::vector<KeptEntry> other_files;  // closed once the lock is released
    std::lock_guard lock(mutex_);
    // Connections to another file (an earlier test's data folder) will not be asked for again.
    for (KeptEntry& entry : kept_)
      if (entry.path != path) other_files.push_back(std::move(entry));
    std::erase_if(kept_, [](const KeptEntry& entry) { return !entry.db; });
    // The most recently used of the kind asked for: its cache is the warmest.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->reads != reads) continue;
      std::unique_ptr<SQLite::Database> db = std::move(it->db);
      kept_.erase(std::next(it).base());
      return db;
    }
    return nullptr;
  }

  void give_back(std::unique_ptr<SQLite::Database> db, std::string path, Reads reads) {
    std::vector<KeptEntry> surplus;
    {
      std::lock_guard lock(mutex_);
      if (!closer_started_) {
        std::thread([this] { close_when_unused(); }).detach();
        closer_started_ = true;
      }
      kept_.push_back({std::move(db), std::move(path), reads, Clock::now()});
      if (kept_.size() > MOST_KEPT_CONNECTIONS) {
        surplus.push_back(std::move(kept_.front()));
        kept_.erase(kept_.begin());
      }
    }
    wake_.notify_one();
  }

  void close_all() {
    std::vector<KeptEntry> all;
    std::lock_guard lock(mutex_);
    all.swap(kept_);
  }

 private:
  void close_when_unused() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (kept_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const Clock::time_point due = kept_.front().since + KEPT_CONNECTION_LIFETIME;
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      std::vector<KeptEntry> expired;
      while (!kept_.empty() && kept_.front().since + KEPT_CONNECTION_LIFETIME <= Clock::now()) {
        expired.push_back(std::move(kept_.front()));
        kept_.erase(kept_.begin());
      }
      lock.unlock();
      expired.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<KeptEntry> kept_;
  bool closer_started_ = false;
};

ConnectionPool& pool() {
  static auto* instance = new ConnectionPool();  // never destroyed: its thread may still wait at exit
  return *instance;
}

}  // namespace

void set_connection_observer(std::function<void(SQLite::Database&)> observer) {
  connection_observer = std::move(observer);
  close_kept_connections();  // they were opened without it
}

void close_kept_connections() { pool().close_all(); }

Connection::Connection(std::unique_ptr<SQLite::Database> db, std::string path, Reads reads)
    : db_(std::move(db)), path_(std::move(path)), reads_(reads) {}

Connection::~Connection() {
  if (!db_) return;  // moved from
  sqlite3* handle = db_->getHandle();
  // A transaction or a statement left open would become the next request's: such a one is closed.
  if (sqlite3_get_autocommit(handle) == 0 || sqlite3_next_stmt(handle, nullptr) != nullptr) return;
  try {
    pool().give_back(std::move(db_), std::move(path_), reads_);
  } catch (const std::exception&) {
    // No room or no thread to keep it: the connection is simply closed, as it was before keeping.
  }
}

SQLite::Database open_db(const std::string& path, Reads reads) {
  // A connection serves one thread at a time (a handler's own, or a kept one behind its lock), so
  // SQLite's lock around every call, taken several times per cell of a list, would buy nothing.
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 30000);
  db.exec("PRAGMA foreign_keys = ON");
  db.exec("PRAGMA busy_timeout = 30000");
  db.exec("PRAGMA synchronous = FULL");
  // A whole-shop list reads more of the file than a connection's page cache holds: through a mapping
  // its pages are read in place instead of copied out of the file again (half the list's time).
  // Every other request reads without one: after any commit SQLite drops a connection's mapping
  // and maps the file anew, and unmapping and faulting pages back in cost a search or the
  // dashboard more than the few pages it reads. Writes always go through the file.
  db.exec(reads == Reads::whole_tables ? "PRAGMA mmap_size = 1073741824" : "PRAGMA mmap_size = 0");
  if (connection_observer) connection_observer(db);
  return db;
}

Connection get_db(Reads reads) {
  std::string path = paths().db_path.string();
  std::unique_ptr<SQLite::Database> db = pool().take(path, reads);
  if (!db) db = std::make_unique<SQLite::Database>(open_db(path, reads));
  return Connection(std::move(db), std::move(path), reads);
}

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
    text_cell(target).assign(static_cast<const char*>(column.getBlob()), static_cast<size_t>(column.getBytes()));
  }
}

}  // namespace

std::string& text_cell(json& cell) {
  if (!cell.is_string()) cell = std::string();
  return cell.get_ref<std::string&>();
}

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

StatementRows::StatementRows(SQLite::Statement& stmt) : stmt_(stmt), reader_(stmt) {}

bool StatementRows::step() {
  // Asked again after the last row, the rows stay done rather than step a finished statement.
  if (stmt_.isDone()) return false;
  return stmt_.executeStep();
}

int StatementRows::column(std::string_view key) const { return reader_.column(key); }

tmpl::Cell StatementRows::cell(int index) const {
  const SQLite::Column& column = reader_.cell(index);
  tmpl::Cell cell;
  const int type = column.getType();
  if (type == SQLite::INTEGER) {
    cell.type = tmpl::Cell::Type::integer;
    cell.integer = column.getInt64();
  } else if (type == SQLite::FLOAT) {
    cell.type = tmpl::Cell::Type::real;
    cell.real = column.getDouble();
  } else if (type != SQLite::Null) {  // text, and a blob read as its bytes
    cell.type = tmpl::Cell::Type::text;
    cell.text = std::string_view(static_cast<const char*>(column.getBlob()), static_cast<size_t>(column.getBytes()));
  }
  return cell;
}

void StatementRows::read_into(json& row) const { reader_.read_into(row); }

std::function<bool(json& row)> row_stream(SQLite::Statement& stmt) {
  return tmpl::ColumnRowStream(std::make_shared<StatementRows>(stmt));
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

int RowReader::column(std::string_view key) const {
  const auto found = std::lower_bound(columns_.begin(), columns_.end(), key,
                                      [](const auto& column, std::string_view k) { return column.first < k; });
  if (found == columns_.end() || found->first != key) return -1;
  return static_cast<int>(found - columns_.begin());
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
