// Indexes the pages' queries need on a shop with years of data, beyond the keys of the schema.
// They change no stored data, so every start creates the missing ones.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <utility>
#include <vector>

namespace zv::store {

// (index name, CREATE INDEX IF NOT EXISTS statement), in creation order.
const std::vector<std::pair<std::string, std::string>>& query_indexes();

// Creates the indexes that are missing.
void ensure_query_indexes(SQLite::Database& db);

}  // namespace zv::store
