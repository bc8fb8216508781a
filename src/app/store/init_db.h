// Start-up preparation of the database: runs once per process before the server accepts requests.
#pragma once
#include <functional>
#include <string>

namespace SQLite { class Database; }

namespace zv::store {

// Prepares the database file at paths().db_path: repair pass, write-ahead logging, missing tables,
// upgrades, default settings, the first administrator account, sequence floors. Raises on failure.
void init_db();

// The steps that bring files of older versions up to date; tests replace them to inject failures.
struct InitHooks {
  std::function<void(const std::string& db_path)> prepare_database;      // before anything is opened
  std::function<void(SQLite::Database&)> upgrade_columns;               // inside the start-up transaction
  std::function<void(SQLite::Database&)> backfill_warranty_texts;
  std::function<void(SQLite::Database&)> prepare_commercial_baseline;
};
InitHooks default_init_hooks();
// Thread contract: set on the main thread before init_db() runs, never while it runs.
void set_init_hooks(InitHooks hooks);

// Environment variable holding the first administrator's password at installation.
inline constexpr const char* ADMIN_PASSWORD_ENV = "ZELTO_ADMIN_PASSWORD";

}  // namespace zv::store
