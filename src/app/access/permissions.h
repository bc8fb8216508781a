// Permission keys, the default key set of each role, and the check that runs before every request
// (the key each page needs is in its row of the route table). Nothing is cached: every check reads
// the user and their keys anew.
#pragma once
#include "app/web/app.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zv::access {

struct PermissionGroup {
  std::string label;
  std::vector<std::pair<std::string, std::string>> permissions;  // (key, label) in page order
};

extern const std::vector<PermissionGroup> PERMISSION_GROUPS;
extern const std::set<std::string> ALL_PERMISSION_KEYS;
// Role name -> default keys, in the order the pages offer the roles.
extern const std::vector<std::pair<std::string, std::set<std::string>>> ROLE_DEFAULTS;

inline constexpr const char* ADMIN_ROLE = "Administrador";
inline constexpr const char* CUSTOM_ROLE = "Personalizado";
inline constexpr const char* DENIED_NOTICE = "Seu usuário não possui permissão para acessar ou realizar esta ação.";

// An integer-like column of a row (is_owner, active): NULL, 0, "" and "0" are false; older files may
// hold text.
bool flag_set(const web::json& row, const char* column);

// The default keys of a role; nullptr for a name that is not a role.
const std::set<std::string>* role_default_keys(const std::string& role);

// The key an endpoint needs for a method: its row's write key for "POST", its view key for every
// other method; empty when it needs none.
std::string required_permission(const std::string& endpoint, const std::string& method);

// True for the principal administrator and for the role "Administrador" (active or not).
bool is_administrator(const web::json& user);

// Whether a user (the signed-in one when null) holds a key. Inactive or absent users hold nothing.
bool has_permission(const std::string& key, const web::json* user = nullptr);

// The keys stored for a user with allowed = 1, on the caller's connection.
std::set<std::string> get_user_permission_keys(SQLite::Database& db, int64_t user_id);

// Replaces a user's keys: unknown keys are dropped and dashboard.view is always added. Never commits.
void save_user_permissions(SQLite::Database& db, int64_t user_id, const std::vector<std::string>& keys);

// The first page, by landing rank, whose view key the user holds; "change_password" when none.
std::string first_allowed_endpoint();
std::string first_allowed_endpoint(const web::json& user);

// The check before every request: nullopt lets the request through; otherwise the refusal
// (a redirect to the first allowed page with a notice, or 403 when that page is the one asked for).
std::optional<web::Response> enforce_permissions(web::Request& request);

// Installs the check and the template permission function on the application.
void install_permissions(web::App& app);

}  // namespace zv::access
