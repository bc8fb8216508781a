/*
 * Keeps a view or trigger in step with its text in code: the statement SQLite stored is compared
 * with the wanted one, and the object is dropped and created again when they differ.
 */
#include "app/store/schema_objects.h"

namespace zv::store {

std::optional<std::string> stored_sql(SQLite::Database& db, const std::string& type, const std::string& name) {
  SQLite::Statement stored(db, "SELECT sql FROM sqlite_master WHERE type = ? AND name = ?");
  stored.bind(1, type);
  stored.bind(2, name);
  if (!stored.executeStep()) return std::nullopt;
  return stored.getColumn(0).getString();
}

bool create_or_replace(SQLite::Database& db, const std::string& kind, const std::string& name,
                       const std::string& definition) {
  std::string type = kind;
  for (char& c : type) c = static_cast<char>(c - 'A' + 'a');
  const std::optional<std::string> stored = stored_sql(db, type, name);
  // SQLite stores the text without IF NOT EXISTS; comparing with those words included would
  // rebuild the object on each call.
  if (stored && *stored == "CREATE " + kind + " " + definition) return false;
  if (stored) db.exec("DROP " + kind + " " + name);
  db.exec("CREATE " + kind + " IF NOT EXISTS " + definition);
  return true;
}

}  // namespace zv::store
