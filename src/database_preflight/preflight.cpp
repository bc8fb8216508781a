#include "database_preflight/preflight.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>
#include <tuple>

#include <sqlite3.h>

namespace zv::database_preflight {
namespace {

constexpr int TIMEOUT_MS = 60000;
constexpr int JOURNAL_MODE_TRIES = 6;
constexpr const char* UNKNOWN_MODE = "desconhecido";
constexpr const char* INTEGRITY_MESSAGE = "A verificação de integridade retornou: ";

// Table and column names come from this program's own lists, never from outside; quoting keeps
// them identifiers all the same.
std::string quoted(const std::string& name) {
  std::string text = "\"";
  for (char c : name) text += c == '"' ? std::string("\"\"") : std::string(1, c);
  return text + "\"";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool mentions_lock(const std::string& message) {
  const std::string text = lower(message);
  return text.find("locked") != std::string::npos || text.find("busy") != std::string::npos;
}

// The first answer of a one-column statement, when there is one.
std::optional<std::string> first_text(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement stmt(db, sql);
  if (!stmt.executeStep() || stmt.getColumn(0).isNull()) return std::nullopt;
  return stmt.getColumn(0).getString();
}

// Older versions had no unlock type: its column arrives filled with the default "Senha/PIN", which
// would call a pattern-locked phone PIN-locked. Devices that get the column now take the type their
// stored unlock data shows, as blank types are filled at start-up.
void derive_added_unlock_types(SQLite::Database& db) {
  const std::set<std::string> columns = _columns(db, "devices");
  const std::string pattern = columns.count("device_pattern") ? "device_pattern" : "NULL";
  const std::string password = columns.count("device_password") ? "device_password" : "NULL";
  db.exec("UPDATE devices SET unlock_type = CASE"
          " WHEN TRIM(COALESCE(" + pattern + ", '')) <> '' THEN 'Padrão de desenho'"
          " WHEN TRIM(COALESCE(" + password + ", '')) <> '' THEN 'Senha/PIN'"
          " ELSE 'Nenhum' END");
}

// The first answer of SQLite's quick check. Damage that stops the check itself is reported the
// same way, with SQLite's text, so that the report names the cause either way.
std::string quick_check(SQLite::Database& db) {
  try {
    return first_text(db, "PRAGMA quick_check").value_or("sem resposta");
  } catch (const SQLite::Exception& e) {
    if (mentions_lock(e.what())) throw;
    return e.what();
  }
}

}  // namespace

const std::vector<TableColumns>& repair_columns() {
  static const std::vector<TableColumns> lists = {
      {"clients",
       {{"phone", "TEXT"}, {"cpf", "TEXT"}, {"email", "TEXT"}, {"address", "TEXT"}, {"notes", "TEXT"},
        {"is_demo", "INTEGER NOT NULL DEFAULT 0"}, {"created_at", "TEXT"}}},
      {"devices",
       {{"device_type", "TEXT"}, {"brand", "TEXT"}, {"model", "TEXT"}, {"imei", "TEXT"}, {"color", "TEXT"},
        {"unlock_type", "TEXT NOT NULL DEFAULT 'Senha/PIN'"}, {"device_password", "TEXT"}, {"device_pattern", "TEXT"},
        {"is_demo", "INTEGER NOT NULL DEFAULT 0"}, {"created_at", "TEXT"}}},
      {"service_orders",
       {{"reported_issue", "TEXT"}, {"accessories", "TEXT"}, {"accessories_notes", "TEXT"}, {"checklist_json", "TEXT"},
        {"service_requested", "TEXT"}, {"parts_needed", "TEXT"}, {"quote_value", "REAL NOT NULL DEFAULT 0"},
        {"expected_date", "TEXT"}, {"status", "TEXT NOT NULL DEFAULT 'Recebido'"}, {"seal_number", "TEXT"},
        {"warranty_days", "INTEGER NOT NULL DEFAULT 90"}, {"warranty_notes", "TEXT"}, {"client_signature", "TEXT"},
        {"technician_signature", "TEXT"}, {"technician_name", "TEXT"}, {"is_demo", "INTEGER NOT NULL DEFAULT 0"},
        {"created_at", "TEXT"}, {"updated_at", "TEXT"}, {"ready_at", "TEXT"}, {"delivered_at", "TEXT"}}},
      {"stock_items",
       {{"sku", "TEXT"}, {"category", "TEXT NOT NULL DEFAULT 'Peça'"}, {"brand", "TEXT"}, {"model", "TEXT"},
        {"imei", "TEXT"}, {"color", "TEXT"}, {"storage", "TEXT"}, {"item_condition", "TEXT NOT NULL DEFAULT 'Novo'"},
        {"supplier", "TEXT"}, {"location", "TEXT"}, {"quantity", "INTEGER NOT NULL DEFAULT 0"},
        {"minimum_quantity", "INTEGER NOT NULL DEFAULT 2"}, {"cost_price", "REAL NOT NULL DEFAULT 0"},
        {"sale_price", "REAL NOT NULL DEFAULT 0"}, {"active", "INTEGER NOT NULL DEFAULT 1"},
        {"is_demo", "INTEGER NOT NULL DEFAULT 0"}, {"created_at", "TEXT"}, {"updated_at", "TEXT"}}},
      {"sales",
       {{"client_name", "TEXT"}, {"client_phone", "TEXT"}, {"payment_method", "TEXT"},
        {"subtotal", "REAL NOT NULL DEFAULT 0"}, {"discount_percent", "REAL NOT NULL DEFAULT 0"},
        {"discount", "REAL NOT NULL DEFAULT 0"}, {"total", "REAL NOT NULL DEFAULT 0"}, {"notes", "TEXT"},
        {"status", "TEXT NOT NULL DEFAULT 'Concluída'"}, {"created_at", "TEXT"}, {"cancelled_at", "TEXT"},
        {"cancellation_reason", "TEXT"}, {"cancelled_by", "INTEGER"}}},
      {"users",
       {{"display_name", "TEXT"}, {"role", "TEXT NOT NULL DEFAULT 'Administrador'"},
        {"active", "INTEGER NOT NULL DEFAULT 1"}, {"is_owner", "INTEGER NOT NULL DEFAULT 0"}, {"created_at", "TEXT"},
        {"updated_at", "TEXT"}}},
      {"cash_movements",
       {{"is_demo", "INTEGER NOT NULL DEFAULT 0"}, {"created_by", "INTEGER"},
        {"source_type", "TEXT NOT NULL DEFAULT 'manual'"}, {"source_id", "INTEGER"}, {"deleted_at", "TEXT"},
        {"deleted_by", "INTEGER"}, {"deletion_reason", "TEXT"}, {"created_at", "TEXT"}}},
  };
  return lists;
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::string _set_journal_mode(SQLite::Database& db, const Sleep& sleep) {
  std::optional<SQLite::Exception> last_error;
  for (int attempt = 1; attempt <= JOURNAL_MODE_TRIES; ++attempt) {
    try {
      return first_text(db, "PRAGMA journal_mode = WAL").value_or(UNKNOWN_MODE);
    } catch (const SQLite::Exception& e) {
      if (!mentions_lock(e.what())) throw;
      last_error = e;
    }
    if (attempt < JOURNAL_MODE_TRIES) sleep(std::chrono::seconds(1));
  }
  // Another process keeps the file: start-up goes on in the mode the file already has.
  if (auto mode = first_text(db, "PRAGMA journal_mode")) return *mode;
  if (last_error) throw *last_error;
  return UNKNOWN_MODE;
}

bool _table_exists(SQLite::Database& db, const std::string& table) {
  SQLite::Statement stmt(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  stmt.bind(1, table);
  return stmt.executeStep();
}

std::set<std::string> _columns(SQLite::Database& db, const std::string& table) {
  std::set<std::string> names;
  SQLite::Statement stmt(db, "SELECT name FROM pragma_table_info(?)");
  stmt.bind(1, table);
  while (stmt.executeStep()) names.insert(stmt.getColumn(0).getString());
  return names;
}

void _add_columns(SQLite::Database& db, const std::string& table, const std::vector<Column>& columns) {
  if (!_table_exists(db, table)) return;
  const std::set<std::string> present = _columns(db, table);
  for (const auto& [name, declaration] : columns) {
    if (present.count(name)) continue;
    db.exec("ALTER TABLE " + quoted(table) + " ADD COLUMN " + quoted(name) + " " + declaration);
  }
}

std::pair<int64_t, bool> _prepare_stock_imei_index(SQLite::Database& db) {
  if (!_table_exists(db, "stock_items")) return {0, false};
  const int64_t groups = db.execAndGet(R"(SELECT COUNT(*) FROM (SELECT 1 FROM stock_items
      WHERE TRIM(COALESCE(imei, '')) <> '' GROUP BY TRIM(imei) HAVING COUNT(*) > 1))")
                             .getInt64();
  if (groups > 0) {
    db.exec("DROP INDEX IF EXISTS idx_stock_imei_unique");
    db.exec("CREATE INDEX IF NOT EXISTS idx_stock_imei_lookup ON stock_items(imei)");
    return {groups, false};
  }
  db.exec("DROP INDEX IF EXISTS idx_stock_imei_lookup");
  db.exec(R"(CREATE UNIQUE INDEX IF NOT EXISTS idx_stock_imei_unique ON stock_items(imei)
      WHERE imei IS NOT NULL AND TRIM(imei) <> '')");
  return {0, true};
}

Report prepare_database(const std::filesystem::path& db_path) {
  if (db_path.has_parent_path()) std::filesystem::create_directories(db_path.parent_path());
  SQLite::Database db(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
                      TIMEOUT_MS);
  db.exec("PRAGMA busy_timeout = 60000");
  db.exec("PRAGMA foreign_keys = OFF");
  Report report;
  report.journal_mode = _set_journal_mode(db);
  db.exec("PRAGMA synchronous = FULL");

  // A damaged file is checked before anything is written to it, so that a repair cannot make the
  // damage worse; the check is the same either way.
  report.integrity = quick_check(db);
  if (lower(report.integrity) != "ok") throw SQLite::Exception(INTEGRITY_MESSAGE + report.integrity, SQLITE_CORRUPT);

  // All repairs or none: a failure leaves the file as the older version wrote it. This module runs
  // before the application exists, so it opens its own transaction rather than the write action.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  const bool unlock_type_added = _table_exists(db, "devices") && !_columns(db, "devices").count("unlock_type");
  for (const auto& [table, columns] : repair_columns()) _add_columns(db, table, columns);
  if (unlock_type_added) derive_added_unlock_types(db);
  std::tie(report.duplicate_imei_groups, report.unique_imei_index) = _prepare_stock_imei_index(db);
  transaction.commit();
  return report;
}

}  // namespace zv::database_preflight
