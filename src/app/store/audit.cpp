/*
 * Inserts one audit_log row per call on the caller's connection, filling a missing user id from a
 * callback held in a function-local static.
 */
#include "app/store/audit.h"

#include "app/core/clock.h"
#include "app/store/db.h"

namespace zv::store {
namespace {

std::function<std::optional<int64_t>()>& resolver() {
  static std::function<std::optional<int64_t>()> instance;
  return instance;
}

}  // namespace

void set_current_user_resolver(std::function<std::optional<int64_t>()> r) { resolver() = std::move(r); }

void log_action(SQLite::Database& db, const std::string& action, const std::string& entity_type,
                std::optional<int64_t> entity_id, const std::string& details, std::optional<int64_t> user_id) {
  // The first pair of parentheses fetches the callback, the second runs it; an empty std::function
  // is skipped because calling it would throw.
  if (!user_id && resolver()) user_id = resolver()();
  SQLite::Statement stmt(db, R"(INSERT INTO audit_log (user_id, action, entity_type, entity_id, details, created_at)
      VALUES (?, ?, ?, ?, ?, ?))");
  bind_optional(stmt, 1, user_id);
  stmt.bind(2, action);
  // An empty entity type is stored as NULL, whereas empty details stay an empty text.
  if (entity_type.empty())
    stmt.bind(3);
  else
    stmt.bind(3, entity_type);
  bind_optional(stmt, 4, entity_id);
  stmt.bind(5, details);
  stmt.bind(6, core::now_timestamp());
  stmt.exec();
}

}  // namespace zv::store
