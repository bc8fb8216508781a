// The activity log: one row per notable action, written inside the caller's transaction.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zv::store {

// Writes an activity-log entry. Without a user id, the signed-in user of the current request is
// taken (through the resolver the web frame installs); nobody signed in leaves it empty.
void log_action(SQLite::Database& db, const std::string& action, const std::string& entity_type = "",
                std::optional<int64_t> entity_id = std::nullopt, const std::string& details = "",
                std::optional<int64_t> user_id = std::nullopt);

// Answers the signed-in user's id for the calling thread's request. Thread contract: installed by the
// application's loader on the main thread before any server thread starts, then only called, from
// any thread (the resolver reads the calling thread's own request).
void set_current_user_resolver(std::function<std::optional<int64_t>()> resolver);

}  // namespace zv::store
