// The repair pass that runs before anything else opens the database file: write-ahead logging, the
// columns that files of older versions lack, the choice of the IMEI index and an integrity check.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zv::database_preflight {

struct Report {
  std::string journal_mode;  // as SQLite names it ("wal"), or "desconhecido"
  std::string integrity;     // the first answer of the quick check ("ok")
  int64_t duplicate_imei_groups = 0;
  bool unique_imei_index = false;
};

// (column name, declaration as written after the name in ALTER TABLE ... ADD COLUMN)
using Column = std::pair<std::string, std::string>;
using TableColumns = std::pair<std::string, std::vector<Column>>;

// The columns the repair pass adds, table by table, in the order they are added.
const std::vector<TableColumns>& repair_columns();

// Repairs and widens the file at `db_path` (created with its folder when missing) on a connection of
// its own, closed before answering. Raises SQLite::Exception when the file fails its integrity check
// (and then changes nothing in it) or a repair fails (and then keeps none of the repairs).
Report prepare_database(const std::filesystem::path& db_path);

// How the journal-mode retries wait; tests pass their own instead of sleeping.
using Sleep = std::function<void(std::chrono::milliseconds)>;
void sleep_for(std::chrono::milliseconds duration);

// Asks for write-ahead logging: six tries one second apart while another process holds the file
// ("locked" or "busy"), then answers the mode already in force. Other errors are raised at once.
std::string _set_journal_mode(SQLite::Database& db, const Sleep& sleep = sleep_for);

// Adds each listed column the table lacks, in list order; a missing table is left alone.
void _add_columns(SQLite::Database& db, const std::string& table, const std::vector<Column>& columns);

std::set<std::string> _columns(SQLite::Database& db, const std::string& table);
bool _table_exists(SQLite::Database& db, const std::string& table);

// Keeps exactly one IMEI index on stock_items: the partial unique one when no two items share an
// IMEI after trimming blanks, the plain lookup one otherwise. Answers (duplicate groups, unique index
// in place); (0, false) when there is no stock_items table.
std::pair<int64_t, bool> _prepare_stock_imei_index(SQLite::Database& db);

}  // namespace zv::database_preflight
