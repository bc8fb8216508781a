// The settings store: text values under fixed keys, with the defaults every database starts with.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zv::store {

using Settings = std::map<std::string, std::string>;

// (key, default value) in the order they are inserted.
const std::vector<std::pair<std::string, std::string>>& default_settings();

// Every setting, read anew on each call.
Settings get_settings(SQLite::Database& db);

// Inserts each default whose key is missing; existing values are never overwritten.
void insert_default_settings(SQLite::Database& db);

// Inserts a key or replaces its value. Never commits.
void upsert_setting(SQLite::Database& db, const std::string& key, const std::string& value);

// A setting, or the fallback when the key is missing.
std::string setting_or(const Settings& settings, const std::string& key, const std::string& fallback = "");

}  // namespace zv::store
