// User accounts: the role and permission choices of the user forms, the account checks, and the
// values the user pages show.
#pragma once
#include <nlohmann/json.hpp>

#include <SQLiteCpp/SQLiteCpp.h>

#include <optional>
#include <string>
#include <vector>

namespace zv::access {

using json = nlohmann::json;

// A posted role: unknown names, and "Administrador" from anyone but the principal administrator,
// become "Personalizado".
std::string choose_role(const std::string& posted, bool chosen_by_owner);

// The ticked keys, or the role's default keys when none was ticked.
std::vector<std::string> choose_permissions(const std::vector<std::string>& ticked, const std::string& role);

// 3 to 30 characters from a-z, 0-9, ".", "_" and "-".
bool valid_username(const std::string& username);

// The first failed check of a new account, as its notice; nullopt when the account may be created.
std::optional<std::string> check_new_account(const std::string& username, const std::string& display_name,
                                             const std::string& password);

// PERMISSION_GROUPS as [{label, permissions: [[key, label], ...]}, ...].
json permission_groups_json();
// ROLE_DEFAULTS as [[role, [keys ascending]], ...] in role order.
json role_defaults_json();
// Every account: the principal administrator first, then active accounts, then by display name.
json list_accounts(SQLite::Database& db);
// The 100 newest activity-log rows with the acting user's display name as user_name.
json recent_audit_rows(SQLite::Database& db);

}  // namespace zv::access
