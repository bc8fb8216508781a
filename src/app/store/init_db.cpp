#include "app/store/init_db.h"

#include "app/core/clock.h"
#include "app/messages/waits.h"
#include "app/store/db.h"
#include "app/store/indexes.h"
#include "app/store/passwords.h"
#include "app/store/paths.h"
#include "app/store/schema.h"
#include "app/store/sequences.h"
#include "app/store/settings.h"
#include "app/store/table_changes.h"
#include "app/store/upgrade.h"
#include "database_preflight/preflight.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace zv::store {
namespace {

InitHooks hooks = default_init_hooks();  // see set_init_hooks() in init_db.h

bool mentions_lock(std::string message) {
  std::transform(message.begin(), message.end(), message.begin(), [](unsigned char c) { return std::tolower(c); });
  return message.find("locked") != std::string::npos || message.find("busy") != std::string::npos;
}

void set_journal_mode_wal(SQLite::Database& db) {
  try {
    db.exec("PRAGMA journal_mode = WAL");
  } catch (const SQLite::Exception& e) {
    // Another process holding the file only delays the switch; the mode is a lasting property of
    // the file, normally set already by the repair pass.
    if (!mentions_lock(e.what())) throw;
  }
}

// The first account gets the password given at installation; without one it gets a hash nothing
// verifies, and the sign-in page then offers the owner a one-time first-access form.
void insert_first_administrator(SQLite::Database& db) {
  if (db.execAndGet("SELECT COUNT(*) FROM users").getInt64() > 0) return;
  const char* password = std::getenv(ADMIN_PASSWORD_ENV);
  const std::string hash = (password && *password) ? generate_password_hash(password, OWNER_PASSWORD_METHOD)
                                                   : unusable_password_hash();
  const std::string now = core::now_timestamp();
  execute(db, R"(INSERT INTO users (username, display_name, role, password_hash, active, is_owner, created_at, updated_at)
      VALUES ('administracao', 'Administrador', 'Administrador', ?, 1, 1, ?, ?))",
          hash, now, now);
}

void set_sequence_floors(SQLite::Database& db) {
  ensure_sequence(db, "os", db.execAndGet("SELECT COALESCE(MAX(os_number), 0) FROM service_orders").getInt64());
  ensure_sequence(db, "sale", db.execAndGet("SELECT COALESCE(MAX(sale_number), 0) FROM sales").getInt64());
}

}  // namespace

InitHooks default_init_hooks() {
  InitHooks defaults;
  defaults.prepare_database = [](const std::string& db_path) {
    const auto report = database_preflight::prepare_database(db_path);
    spdlog::info("Database prepared: journal mode {}, integrity {}, {} duplicate IMEI group(s), {} IMEI index",
                 report.journal_mode, report.integrity, report.duplicate_imei_groups,
                 report.unique_imei_index ? "unique" : "plain");
  };
  defaults.upgrade_columns = upgrade_columns;
  defaults.backfill_warranty_texts = backfill_warranty_texts;
  defaults.prepare_commercial_baseline = prepare_commercial_baseline;
  return defaults;
}

void set_init_hooks(InitHooks h) { hooks = std::move(h); }

void init_db() {
  const std::string db_path = paths().db_path.string();
  if (hooks.prepare_database) hooks.prepare_database(db_path);

  Connection db = get_db();
  set_journal_mode_wal(db);
  db->exec("PRAGMA wal_autocheckpoint = 1000");
  create_missing_tables(db);

  // Start-up, before the server answers anyone: there is no request for the write action to answer.
  SQLite::Transaction transaction(db);
  if (hooks.upgrade_columns) hooks.upgrade_columns(db);
  ensure_imei_index(db);
  insert_default_settings(db);
  if (hooks.backfill_warranty_texts) hooks.backfill_warranty_texts(db);
  insert_first_administrator(db);
  if (hooks.prepare_commercial_baseline) hooks.prepare_commercial_baseline(db);
  set_sequence_floors(db);
  transaction.commit();
  // After the upgrades, so that every indexed column exists on an older file too.
  ensure_query_indexes(db);
  // The table of orders waiting for a customer message, refilled from its rule: a file from an older
  // version, a restored archive or rows written without its triggers come out right.
  messages::prepare_message_waits(db);
  // Last: every write above has been counted, and the new generation tells this file's counters from
  // those of any file it replaced.
  prepare_table_changes(db);
}

}  // namespace zv::store
