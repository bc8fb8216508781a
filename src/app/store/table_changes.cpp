/*
 * Lets callers tell whether tables changed without reading their rows. Start-up creates a counter
 * row per watched table or group of columns, and triggers that raise it inside the writer's own
 * transaction. A reading collects the generation and the chosen counters; two readings are then
 * compared number by number. Anything that prevents a full reading gives an invalid one, which
 * matches nothing, so the caller sees a change rather than stale agreement.
 */
#include "app/store/table_changes.h"

#include "app/store/schema_objects.h"

#include <random>

namespace zv::store {
namespace {

constexpr const char* GENERATION_ROW = "(generation)";  // never a table name: parentheses

// IS NOT treats NULL as a value, so NULL to 'x' counts and NULL to NULL does not; with <> both
// would give NULL and the trigger would stay silent. For id and name the text is "OLD.id IS NOT
// NEW.id OR OLD.name IS NOT NEW.name". The list must not be empty, or WHEN would have no
// condition.
std::string update_condition(const std::vector<std::string>& columns) {
  std::string condition;
  for (const std::string& column : columns)
    condition += (condition.empty() ? "" : " OR ") + ("OLD." + column + " IS NOT NEW." + column);
  return condition;
}

// (name, definition from the name on) of the three triggers that count the writes to `table` in the
// counter row `counter`, the updates only when one of `columns` changes.
std::vector<std::pair<std::string, std::string>> triggers_of(const std::string& counter, const std::string& prefix,
                                                             const std::string& table,
                                                             const std::vector<std::string>& columns) {
  // The trigger updates an existing row and never inserts one, so a write is counted only if the
  // counter row is there. The names are pasted into the SQL unescaped and must hold no quote.
  const auto body = [&](const char* counted) {
    return std::string(" BEGIN\n  UPDATE table_changes SET ") + counted + " WHERE table_name = '" + counter + "';\nEND";
  };
  // An insert raises both counters and the other writes raise `changes` alone; that difference is
  // what only_inserts_since relies on.
  return {
      {prefix + "_insert",
       prefix + "_insert AFTER INSERT ON " + table + body("changes = changes + 1, inserts = inserts + 1")},
      {prefix + "_delete", prefix + "_delete AFTER DELETE ON " + table + body("changes = changes + 1")},
      {prefix + "_update",
       prefix + "_update AFTER UPDATE ON " + table + " WHEN " + update_condition(columns) + body("changes = changes + 1")},
  };
}

int64_t random_generation() {
  std::random_device device;
  const uint64_t high = device();
  // Joins two draws; with 32-bit draws the shift by 31 keeps the result below 2^63, so the signed
  // value is never negative.
  return static_cast<int64_t>((high << 31) ^ device());
}

using Columns = std::vector<std::string>;

// The counted tables with the columns whose changes count (inserted and deleted rows always do).
const std::vector<std::pair<std::string, Columns>>& counted_tables() {
  // What the shared client directory, its activity figures and the quick-find's lists read, and
  // the cash book's totals.
  static const std::vector<std::pair<std::string, Columns>> tables = {
      {"clients", {"id", "name", "phone", "cpf", "email", "address", "notes"}},
      {"service_orders", {"id", "client_id", "created_at"}},
      {"devices", {"id", "client_id", "brand", "model", "imei"}},
      {"stock_items", {"id", "name", "sku", "brand", "model", "imei", "category", "active"}},
      {"cash_movements", {"id", "kind", "amount", "deleted_at"}},
  };
  return tables;
}

// The counters that follow columns of several tables: the counter's row name, the name its triggers
// start with, and the tables with their columns.
struct SharedCounter {
  std::string name;
  std::string trigger_prefix;
  std::vector<std::pair<std::string, Columns>> tables;
};

const std::vector<SharedCounter>& shared_counters() {
  // Clients and devices list just their id here: renaming a client leaves the order counts alone,
  // while adding or deleting one moves them. A table may also have its own counter, so one write
  // can fire several triggers.
  static const std::vector<SharedCounter> counters = {
      {ORDER_COUNTS,
       "table_changes_order_counts",
       {{"service_orders", {"id", "status", "client_id", "device_id", "warranty_days", "delivered_at"}},
        {"clients", {"id"}},
        {"devices", {"id"}}}},
      {STOCK_FIGURES,
       "table_changes_stock_figures",
       {{"stock_items",
         {"id", "name", "sku", "category", "brand", "model", "quantity", "minimum_quantity", "active"}}}},
  };
  return counters;
}

}  // namespace

void prepare_table_changes(SQLite::Database& db) {
  // Takes the write lock at once and makes rows, triggers and generation appear together; an
  // exception before the commit rolls everything back.
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  db.exec("CREATE TABLE IF NOT EXISTS table_changes (table_name TEXT PRIMARY KEY, changes INTEGER NOT NULL, "
          "inserts INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID");
  // Existing counters keep their values across starts.
  SQLite::Statement add_row(db, "INSERT OR IGNORE INTO table_changes (table_name, changes) VALUES (?, 0)");
  const auto add = [&](const std::string& counter) {
    add_row.bind(1, counter);
    add_row.exec();
    add_row.reset();
  };
  for (const auto& [table, columns] : counted_tables()) {
    add(table);
    for (const auto& [name, definition] : triggers_of(table, "table_changes_" + table, table, columns))
      create_or_replace(db, "TRIGGER", name, definition);
  }
  for (const SharedCounter& counter : shared_counters()) {
    add(counter.name);
    for (const auto& [table, columns] : counter.tables)
      for (const auto& [name, definition] : triggers_of(counter.name, counter.trigger_prefix + "_" + table, table, columns))
        create_or_replace(db, "TRIGGER", name, definition);
  }
  // Overwritten at each start, so a reading taken before it never equals one taken after.
  SQLite::Statement generation(db, "INSERT INTO table_changes (table_name, changes) VALUES (?, ?) "
                                   "ON CONFLICT (table_name) DO UPDATE SET changes = excluded.changes");
  generation.bind(1, GENERATION_ROW);
  generation.bind(2, random_generation());
  generation.exec();
  transaction.commit();
}

bool TableChanges::only_inserts_since(const TableChanges& earlier) const {
  if (!valid || !earlier.valid || generation != earlier.generation || changes.size() != earlier.changes.size())
    return false;
  // If changes go from 10 to 13 and inserts from 4 to 7, both grew by 3 and rows were only added.
  // With changes at 14 there was also an update or a delete. Equal readings pass too. Both must
  // have been asked for the same tables in the same order, as positions are compared, not names.
  for (size_t i = 0; i < changes.size(); ++i)
    if (changes[i] - earlier.changes[i] != inserts[i] - earlier.inserts[i]) return false;
  return true;
}

TableChanges read_table_changes(SQLite::Database& db, const std::vector<std::string>& tables) {
  try {
    // One statement, so that every counter comes from the same moment.
    std::string sql = "SELECT (SELECT changes FROM table_changes WHERE table_name = ?)";
    for (size_t i = 0; i < tables.size(); ++i)
      sql += ", (SELECT changes FROM table_changes WHERE table_name = ?)"
             ", (SELECT inserts FROM table_changes WHERE table_name = ?)";
    SQLite::Statement stmt(db, sql);
    stmt.bind(1, GENERATION_ROW);
    // Parameters count from 1 and the generation takes the first, so table 0 uses 2 and 3, table 1
    // uses 4 and 5. Result columns count from 0 and lie one lower: 1 and 2, then 3 and 4.
    for (size_t i = 0; i < tables.size(); ++i) {
      stmt.bind(static_cast<int>(2 * i + 2), tables[i]);
      stmt.bind(static_cast<int>(2 * i + 3), tables[i]);
    }
    if (!stmt.executeStep()) return {};
    for (int i = 0; i < stmt.getColumnCount(); ++i)
      if (stmt.getColumn(i).isNull()) return {};  // no table, or a table not counted
    TableChanges reading;
    reading.generation = stmt.getColumn(0).getInt64();
    for (size_t i = 0; i < tables.size(); ++i) {
      reading.changes.push_back(stmt.getColumn(static_cast<int>(2 * i + 1)).getInt64());
      reading.inserts.push_back(stmt.getColumn(static_cast<int>(2 * i + 2)).getInt64());
    }
    reading.valid = true;
    return reading;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace zv::store
