/*
 * Turns what the user forms post into a role, a key list and a verdict, and builds the JSON the
 * user pages show; nothing here writes to the database. A posted role has to pass through
 * choose_role before choose_permissions, because the latter hands out the defaults of whatever
 * role it is given, which for ADMIN_ROLE is every key.
 */
#include "app/access/accounts.h"

#include "app/access/permissions.h"
#include "app/core/text.h"
#include "app/store/db.h"

namespace zv::access {

std::string choose_role(const std::string& posted, bool chosen_by_owner) {
  if (!role_default_keys(posted)) return CUSTOM_ROLE;
  if (posted == ADMIN_ROLE && !chosen_by_owner) return CUSTOM_ROLE;
  return posted;
}

std::vector<std::string> choose_permissions(const std::vector<std::string>& ticked, const std::string& role) {
  // Returned as posted, unknown keys included; save_user_permissions drops those.
  if (!ticked.empty()) return ticked;
  const std::set<std::string>* defaults = role_default_keys(role);
  if (!defaults) return {};
  return {defaults->begin(), defaults->end()};
}

bool valid_username(const std::string& username) {
  // The size is in bytes, which equals characters here because only ASCII passes the loop.
  if (username.size() < 3 || username.size() > 30) return false;
  for (const char c : username) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}


std::optional<std::string> check_new_account(const std::string& username, const std::string& display_name,
                                             const std::string& password) {
  if (!valid_username(username))
    return "O usuário deve ter de 3 a 30 caracteres, usando letras minúsculas, números, ponto, traço ou sublinhado.";
  if (display_name.empty()) return "Informe o nome do funcionário.";
  if (!core::password_long_enough(password)) return "A senha inicial precisa ter pelo menos 6 caracteres.";
  return std::nullopt;
}

json permission_groups_json() {
  json groups = json::array();
  for (const PermissionGroup& group : PERMISSION_GROUPS) {
    json permissions = json::array();
    // Two plain strings in braces become a JSON array; the key and value pairs pushed below become
    // an object.
    for (const auto& [key, label] : group.permissions) permissions.push_back({key, label});
    groups.push_back({{"label", group.label}, {"permissions", std::move(permissions)}});
  }
  return groups;
}

json role_defaults_json() {
  json roles = json::array();
  for (const auto& [role, keys] : ROLE_DEFAULTS) roles.push_back({role, json(keys)});
  return roles;
}

json list_accounts(SQLite::Database& db) {
  return store::query_rows(db,
                           "SELECT id, username, display_name, role, active, is_owner, created_at, updated_at "
                           "FROM users ORDER BY is_owner DESC, active DESC, display_name COLLATE NOCASE, id");
}

json recent_audit_rows(SQLite::Database& db) {
  return store::query_rows(db,
                           "SELECT a.*, COALESCE(u.display_name, '') AS user_name FROM audit_log a "
                           "LEFT JOIN users u ON u.id = a.user_id ORDER BY a.created_at DESC, a.id DESC LIMIT 100");
}

}  // namespace zv::access
