// The sixteen tables, in creation order, and the IMEI index rule for stock items.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <utility>
#include <vector>

namespace zv::store {

// (table name, CREATE TABLE IF NOT EXISTS statement) in the order the tables are created.
const std::vector<std::pair<std::string, std::string>>& table_definitions();

// Creates the missing tables; an existing table is never changed here.
void create_missing_tables(SQLite::Database& db);

// True when two stock items share an IMEI after trimming (blank IMEIs ignored).
bool has_duplicate_imeis(SQLite::Database& db);

// Keeps exactly one of the two IMEI indexes: the partial unique one when IMEIs are unique, the
// plain lookup one when duplicates exist (so they can still be stored).
void ensure_imei_index(SQLite::Database& db);

}  // namespace zv::store
