// Change counters of the tables that shared figures are built from. Triggers in the file count every
// write that changes a column some figure reads (whichever program or process writes), so a figure
// built from the clients, say, outlives the many commits that touch none of them: sign-ins, stock
// movements, cash entries, messages. Each start-up also writes a new random generation, so that a
// restored file whose counters happen to equal the live ones is never taken for the same data.
// Besides a row per table, a counter may follow a few columns of several tables under a name that is
// no table's (in parentheses): the order counts, for one.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zv::store {

// The counter of what the order list's status counts, the warranty page's counts and the dashboard's
// status counts read: an order inserted or deleted, its id, status, client, device, warranty days or
// delivery time changed, and a client or device row inserted, deleted or given another id (the first
// two join orders to them).
inline constexpr const char* ORDER_COUNTS = "(order counts)";
// The counter of what the reports page's stock figures and the dashboard's low stock read and show: a
// product inserted or deleted, its id, name, code, category, brand, model, quantity, minimum or
// catalogue switch changed.
inline constexpr const char* STOCK_FIGURES = "(stock figures)";

// Creates the counter table, a row per counted table and the triggers where missing (replacing a
// trigger whose text differs), and writes a new generation. Start-up, outside any transaction.
void prepare_table_changes(SQLite::Database& db);

// The counters of some tables as one comparable reading. Two equal readings mean that none of those
// tables changed between them; readings that differ by inserted rows alone, that rows were only added.
struct TableChanges {
  bool valid = false;  // an unreadable state equals nothing
  int64_t generation = 0;
  std::vector<int64_t> changes;  // every counted write, per table in the order asked for
  std::vector<int64_t> inserts;  // the inserted rows among them
  bool same_as(const TableChanges& other) const {
    return valid && other.valid && generation == other.generation && changes == other.changes &&
           inserts == other.inserts;
  }
  // Whether every write since `earlier` inserted a row.
  bool only_inserts_since(const TableChanges& earlier) const;
  // How many rows were inserted into the i-th table since `earlier`.
  int64_t inserted_since(const TableChanges& earlier, size_t i) const { return inserts[i] - earlier.inserts[i]; }
};

// Reads the counters of `tables` (clients, service_orders, devices, stock_items, cash_movements,
// ORDER_COUNTS or STOCK_FIGURES) on `db`; never throws.
TableChanges read_table_changes(SQLite::Database& db, const std::vector<std::string>& tables);

}  // namespace zv::store
