#include "app/access/accounts.h"

#include "app/access/permissions.h"
#include "app/store/db.h"

namespace zv::access {

std::string choose_role(const std::string& posted, bool chosen_by_owner) {
  if (!role_default_keys(posted)) return CUSTOM_ROLE;
  if (posted == ADMIN_ROLE && !chosen_by_owner) return CUSTOM_ROLE;
  return posted;
}

std::vector<std::string> choose_permissions(const std::vector<std::string>& ticked, const std::string& role) {
  if (!ticked.empty()) return ticked;
  const std::set<std::string>* defaults = role_default_keys(role);
  if (!defaults) return {};
  return {defaults->begin(), defaults->end()};
}

bool valid_username(const std::string& username) {
  if (username.size() < 3 || username.size() > 30) return false;
  for (const char c : username) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

size_t character_count(const std::string& text) {
  size_t count = 0;
  for (const unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;  // continuation bytes belong to the character before them
  return count;
}

std::optional<std::string> check_new_account(const std::string& username, const std::string& display_name,
                                             const std::string& password) {
  if (!valid_username(username))
    return "O usuário deve ter de 3 a 30 caracteres, usando letras minúsculas, números, ponto, traço ou sublinhado.";
  if (display_name.empty()) return "Informe o nome do funcionário.";
  if (character_count(password) < MIN_PASSWORD_CHARACTERS) return "A senha inicial precisa ter pelo menos 6 caracteres.";
  return std::nullopt;
}

web::json permission_groups_json() {
  web::json groups = web::json::array();
  for (const PermissionGroup& group : PERMISSION_GROUPS) {
    web::json permissions = web::json::array();
    for (const auto& [key, label] : group.permissions) permissions.push_back({key, label});
    groups.push_back({{"label", group.label}, {"permissions", std::move(permissions)}});
  }
  return groups;
}

web::json role_defaults_json() {
  web::json roles = web::json::array();
  for (const auto& [role, keys] : ROLE_DEFAULTS) roles.push_back({role, web::json(keys)});
  return roles;
}

web::json list_accounts(SQLite::Database& db) {
  return store::query_rows(db,
                           "SELECT id, username, display_name, role, active, is_owner, created_at, updated_at "
                           "FROM users ORDER BY is_owner DESC, active DESC, display_name COLLATE NOCASE, id");
}

web::json recent_audit_rows(SQLite::Database& db) {
  return store::query_rows(db,
                           "SELECT a.*, COALESCE(u.display_name, '') AS user_name FROM audit_log a "
                           "LEFT JOIN users u ON u.id = a.user_id ORDER BY a.created_at DESC, a.id DESC LIMIT 100");
}

}  // namespace zv::access
