// A connection kept for one shared figure's computations. Opening a connection and reading the
// schema (with its triggers), then faulting in the pages of a new mapping, cost more than the few
// statements a figure runs after a commit. Commits of other connections and processes, a restore
// included, are seen as by any connection.
#pragma once
#include "app/store/db.h"
#include "app/store/paths.h"

#include <memory>
#include <mutex>
#include <string>

namespace zv::store {

class KeptConnection {
 public:
  // Runs `compute` on the kept connection, one computation at a time. The connection is opened on
  // first use, again when the database file is another one, and again after a computation failed.
  template <typename Compute>
  auto run(Compute&& compute) -> decltype(compute(std::declval<SQLite::Database&>())) {
    std::lock_guard lock(mutex_);
    const std::string current = paths().db_path.string();
    try {
      if (!db_ || path_ != current) {
        db_.reset();
        db_ = std::make_unique<SQLite::Database>(open_db(current));
        path_ = current;
      }
      return compute(*db_);
    } catch (...) {
      db_.reset();
      throw;
    }
  }

 private:
  std::mutex mutex_;
  std::string path_;
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace zv::store
