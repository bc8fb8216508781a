#include "app/store/data_version.h"

#include "app/store/db.h"
#include "app/store/paths.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>

namespace zv::store {
namespace {

// The observer never writes and never keeps a read transaction open (its statement is reset after
// each reading), so it holds no lock that a writer or a checkpoint would wait for.
struct Observer {
  std::mutex mutex;
  std::string path;
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<SQLite::Statement> pragma;
  uint64_t epoch = 0;
};

Observer& observer() {
  static Observer instance;
  return instance;
}

// Opens the observer on the current database file when it has none or watched another one (the lock
// held).
void open_for_current_file(Observer& o) {
  const std::string path = paths().db_path.string();
  if (o.db && o.path == path) return;
  o.pragma.reset();
  o.db.reset();
  o.db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX, 30000);
  o.pragma = std::make_unique<SQLite::Statement>(*o.db, "PRAGMA data_version");
  o.path = path;
  ++o.epoch;
}

}  // namespace

DataVersion data_version() {
  Observer& o = observer();
  std::lock_guard lock(o.mutex);
  try {
    open_for_current_file(o);
    o.pragma->reset();
    if (!o.pragma->executeStep()) return {};
    const int64_t value = o.pragma->getColumn(0).getInt64();
    o.pragma->reset();
    return DataVersion{o.epoch, value, true};
  } catch (const std::exception&) {
    // An unreadable version matches nothing, so every figure is then computed afresh.
    o.pragma.reset();
    o.db.reset();
    return {};
  }
}

ObservedChanges observed_table_changes(const std::vector<std::string>& tables) {
  Observer& o = observer();
  std::lock_guard lock(o.mutex);
  try {
    open_for_current_file(o);
    return {o.epoch, read_table_changes(*o.db, tables)};
  } catch (const std::exception&) {
    o.pragma.reset();
    o.db.reset();
    return {};
  }
}

}  // namespace zv::store
