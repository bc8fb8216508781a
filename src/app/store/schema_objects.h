// Schema objects that a version of the program defines in code (views, triggers) and keeps in step
// with the file: created where missing, replaced where an earlier version wrote another text.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <string>

namespace zv::store {

// The text SQLite keeps for a schema object ("table", "view", "trigger", "index"), or nothing when
// the file has none of that name.
std::optional<std::string> stored_sql(SQLite::Database& db, const std::string& type, const std::string& name);

// Creates the object "CREATE <kind> <definition>" names (`kind` in capitals: "VIEW", "TRIGGER"),
// replacing one of the same name whose text differs; answers whether it did either.
bool create_or_replace(SQLite::Database& db, const std::string& kind, const std::string& name,
                       const std::string& definition);

}  // namespace zv::store
