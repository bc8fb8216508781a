// Database files of older versions for the upgrade tests, written from the SQL scripts in
// tests/fixtures, and ways to compare a file before and after start-up.
#pragma once
#include "app/store/db.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zv::test {

namespace fs = std::filesystem;

// A fresh data directory (removed at the end) with a database file written from a fixture script.
class LegacyDataDir {
 public:
  explicit LegacyDataDir(const std::string& fixture, const std::string& extra_sql = "");
  ~LegacyDataDir();
  LegacyDataDir(const LegacyDataDir&) = delete;
  LegacyDataDir& operator=(const LegacyDataDir&) = delete;
  const fs::path& root() const { return root_; }
  fs::path data_dir() const { return root_ / "data"; }
  fs::path db_path() const { return data_dir() / "zelto_smart.db"; }
  SQLite::Database open() const;

 private:
  fs::path root_;
};

// Every row of a table by id, each as a JSON object keyed by column name.
std::map<int64_t, nlohmann::json> rows_by_id(SQLite::Database& db, const std::string& table);

// Every table's rows and the schema, as text: two files with the same dump hold the same data.
std::string dump(SQLite::Database& db);

// For every row of `before`, the row of `after` with the same id holds the same values in the
// columns `before` had, except the listed columns; answers the differences found, one per line.
std::string changed_values(const std::map<int64_t, nlohmann::json>& before,
                           const std::map<int64_t, nlohmann::json>& after, const std::string& table,
                           const std::vector<std::string>& may_change = {});

// The window-less server entry as a child process on a free port, with the given environment.
class ServerProcess {
 public:
  ServerProcess(const fs::path& data_dir, const std::map<std::string, std::string>& env);
  ~ServerProcess();
  // Waits until /health answers or the process ends; answers whether it answers.
  bool wait_until_serving(std::chrono::seconds timeout);
  // Ends the process (if it still runs) and answers its exit status.
  int stop();
  std::string output() const;
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int port_ = 0;
  int status_ = -1;
  fs::path output_;
};

}  // namespace zv::test
