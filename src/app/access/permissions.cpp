/*
 * Decides which requests a signed-in user may make. enforce_permissions runs before a request,
 * finds the key its endpoint and method need, and asks has_permission, which passes active
 * administrators outright and looks up other users' stored keys through a copy kept per thread. A
 * refused request is redirected to the first landing page the user may view. Role defaults only
 * suggest keys; what counts for a user who is not an administrator is the rows in
 * user_permissions.
 */
#include "app/access/permissions.h"

#include "app/access/route_table.h"
#include "app/access/session_generation.h"
#include "app/store/data_version.h"
#include "app/store/db.h"

#include <algorithm>

namespace zv::access {

// A key must be listed here to be stored, since save_user_permissions drops others. A new key
// joins the administrator defaults by itself; other roles need it added to ROLE_DEFAULTS.
const std::vector<PermissionGroup> PERMISSION_GROUPS = {
    {"Atendimento",
     {
         {"dashboard.view", "Visualizar o dashboard"},
         {"orders.view", "Visualizar ordens de serviço"},
         {"orders.create", "Criar ordens de serviço"},
         {"orders.edit", "Editar ordens de serviço"},
         {"orders.delete", "Excluir ordens de serviço"},
         {"orders.view_device_access", "Visualizar senha ou padrão do aparelho"},
         {"clients.view", "Visualizar clientes"},
         {"clients.create", "Cadastrar clientes"},
         {"clients.edit", "Editar informações dos clientes"},
         {"devices.view", "Visualizar aparelhos dos clientes"},
         {"warranty.view", "Visualizar garantias"},
         {"messages.view", "Visualizar fila de mensagens"},
         {"messages.send", "Enviar mensagens pelo WhatsApp"},
     }},
    {"Comercial",
     {
         {"sales.view", "Visualizar vendas"},
         {"sales.create", "Realizar vendas"},
         {"sales.cancel", "Cancelar vendas"},
         {"sales.discount", "Aplicar descontos"},
         {"cellphones.view", "Visualizar celulares para venda"},
         {"cellphones.create", "Cadastrar celulares para venda"},
     }},
    {"Estoque",
     {
         {"stock.view", "Visualizar estoque"},
         {"stock.create", "Cadastrar produtos de estoque"},
         {"stock.edit", "Editar e movimentar estoque"},
         {"stock.delete", "Excluir produtos"},
         {"stock.view_cost", "Visualizar custos e valor investido"},
     }},
    {"Financeiro",
     {
         {"finance.view", "Visualizar financeiro"},
         {"finance.create", "Criar movimentações financeiras"},
         {"finance.delete", "Excluir movimentações financeiras"},
         {"reports.view", "Visualizar relatórios"},
         {"reports.view_profit", "Visualizar lucro e margens"},
     }},
    {"Administração",
     {
         {"settings.view", "Visualizar configurações"},
         {"settings.edit", "Alterar configurações"},
         {"backups.view", "Visualizar backups"},
         {"backups.manage", "Criar backups e alterar configuração automática"},
         {"users.view", "Visualizar usuários"},
         {"users.manage", "Criar e editar usuários"},
         {"audit.view", "Visualizar histórico de atividades"},
     }},
};

namespace {

std::set<std::string> collect_all_keys() {
  std::set<std::string> keys;
  for (const PermissionGroup& group : PERMISSION_GROUPS)
    for (const auto& [key, label] : group.permissions) keys.insert(key);
  return keys;
}

}  // namespace

// Must stay between PERMISSION_GROUPS and ROLE_DEFAULTS: globals in one source file are
// initialized in order of definition, and ROLE_DEFAULTS copies this set.
const std::set<std::string> ALL_PERMISSION_KEYS = collect_all_keys();

// A vector of pairs, not a map, so that the roles keep this order in role_defaults_json. Editing a
// list does not change the keys already stored for existing users.
const std::vector<std::pair<std::string, std::set<std::string>>> ROLE_DEFAULTS = {
    {ADMIN_ROLE, ALL_PERMISSION_KEYS},
    {"Atendente",
     {"dashboard.view", "orders.view", "orders.create", "orders.edit", "clients.view", "clients.create",
      "clients.edit", "devices.view", "warranty.view", "messages.view", "messages.send"}},
    {"Técnico", {"dashboard.view", "orders.view", "orders.edit", "devices.view", "warranty.view"}},
    {"Vendedor/Caixa",
     {"dashboard.view", "clients.view", "clients.create", "clients.edit", "messages.view", "sales.view",
      "sales.create", "cellphones.view"}},
    {"Estoquista",
     {"dashboard.view", "devices.view", "cellphones.view", "cellphones.create", "stock.view", "stock.create",
      "stock.edit"}},
    {CUSTOM_ROLE, {"dashboard.view"}},
};

namespace {

// Requests that are never checked: signing in and out, the health probe and the static files.
bool skips_check(const std::string& endpoint) {
  return endpoint.empty() || endpoint == "login" || endpoint == "logout" || endpoint == "health" ||
         endpoint == "static";
}

// The table's landing pages by rank.
const std::vector<const EndpointInfo*>& landing_pages() {
  // Built once, on first use. The pointers refer to entries of all_endpoints(), so that table must
  // stay in place.
  static const std::vector<const EndpointInfo*> pages = [] {
    std::vector<const EndpointInfo*> ranked;
    for (const EndpointInfo& info : all_endpoints())
      if (info.landing > 0) ranked.push_back(&info);
    // std::sort does not preserve the order of equal ranks, so two pages need different ranks for
    // a definite order.
    std::sort(ranked.begin(), ranked.end(), [](auto* a, auto* b) { return a->landing < b->landing; });
    return ranked;
  }();
  return pages;
}

std::optional<int64_t> user_id_of(const web::json& user) {
  auto it = user.find("id");
  if (it == user.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace

// Reads a column as yes or no whether it arrives as a number, boolean or text. Missing, null and
// other types count as no. Among texts only "" and "0" are no, so "false" would be yes.
bool flag_set(const web::json& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || it->is_null()) return false;
  if (it->is_number_integer()) return it->get<int64_t>() != 0;
  if (it->is_number()) return it->get<double>() != 0.0;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    return !text.empty() && text != "0";
  }
  return false;
}

// The match is exact, case included. The pointer refers into ROLE_DEFAULTS, so callers must not
// free it.
const std::set<std::string>* role_default_keys(const std::string& role) {
  for (const auto& [name, keys] : ROLE_DEFAULTS)
    if (name == role) return &keys;
  return nullptr;
}

// Any method other than "POST" uses the view key. An empty result means that no key is asked for,
// and an endpoint absent from the table gives the same, so a new page is checked only once its row
// names a key.
std::string required_permission(const std::string& endpoint, const std::string& method) {
  const EndpointInfo* info = find_endpoint(endpoint);
  if (!info) return "";
  return method == "POST" ? info->write_key : info->view_key;
}

// Either mark is enough: an owner counts whatever the role says. The active flag is not looked at
// here; has_permission tests it first.
bool is_administrator(const web::json& user) {
  if (flag_set(user, "is_owner")) return true;
  auto role = user.find("role");
  return role != user.end() && role->is_string() && role->get<std::string>() == ADMIN_ROLE;
}

namespace {

// The permission keys of one user as this thread last read them: a page checks a dozen, and each
// check would open a connection. Read again when the database has changed since or for another user.
struct KeysReading {
  int64_t user_id = 0;
  store::DataVersion version;
  std::set<std::string> keys;
  // False until the first read, so the initial zero id and version are never taken for a real
  // reading.
  bool read = false;
};
// One copy per thread needs no lock. It holds a single user, so a thread that alternates between
// two users reads again at each change.
thread_local KeysReading last_keys_reading;

bool user_allowed(int64_t user_id, const std::string& key) {
  // Taken before the keys are read. If a write lands in between, the keys carry the older version
  // and the next check reads again; the other order could label old keys with the new version and
  // keep them.
  const store::DataVersion version = store::data_version();
  KeysReading& last = last_keys_reading;
  if (!(last.read && last.user_id == user_id && version.same_as(last.version))) {
    store::Connection db = store::get_db();
    last = KeysReading{user_id, version, get_user_permission_keys(db, user_id), true};
  }
  return last.keys.contains(key);
}

}  // namespace

bool has_permission(const std::string& key, const web::json* user) {
  // Declared outside the if because user points into it for the rest of the function.
  std::optional<web::json> signed_in;
  if (!user) {
    signed_in = web::current_user();
    if (!signed_in) return false;
    user = &*signed_in;
  }
  // Comes before the administrator test, so a deactivated administrator is refused too.
  if (!user->is_object() || !flag_set(*user, "active")) return false;
  if (is_administrator(*user)) return true;
  const auto id = user_id_of(*user);
  if (!id) return false;
  return user_allowed(*id, key);
}

// A row with allowed = 0 counts the same as no row.
std::set<std::string> get_user_permission_keys(SQLite::Database& db, int64_t user_id) {
  std::set<std::string> keys;
  SQLite::Statement stmt(db, "SELECT permission_key FROM user_permissions WHERE user_id = ? AND allowed = 1");
  stmt.bind(1, user_id);
  while (stmt.executeStep()) keys.insert(stmt.getColumn(0).getString());
  return keys;
}

// Replaces the user's whole set. The delete and the inserts are separate statements, so they take
// effect together only inside a transaction held by the caller.
void save_user_permissions(SQLite::Database& db, int64_t user_id, const std::vector<std::string>& keys) {
  // Everyone keeps the dashboard, even with an empty list, and the set drops duplicates:
  // "stock.view" posted twice gives two rows, dashboard.view and stock.view.
  std::set<std::string> kept{"dashboard.view"};  // ordered: rows go in in ascending key order
  for (const std::string& key : keys)
    if (ALL_PERMISSION_KEYS.contains(key)) kept.insert(key);
  store::execute(db, "DELETE FROM user_permissions WHERE user_id = ?", user_id);
  SQLite::Statement insert(db, "INSERT INTO user_permissions (user_id, permission_key, allowed) VALUES (?, ?, 1)");
  for (const std::string& key : kept) {
    insert.bind(1, user_id);
    insert.bind(2, key);
    insert.exec();
    // SQLite refuses new bindings on a statement that has run until it is reset.
    insert.reset();
  }
}

// Tries the landing pages in rank order. A user who may view none of them, such as an inactive
// one, gets the password page.
std::string first_allowed_endpoint(const web::json& user) {
  for (const EndpointInfo* page : landing_pages())
    if (has_permission(page->view_key, &user)) return page->endpoint;
  return "change_password";
}

std::string first_allowed_endpoint() {
  const auto user = web::current_user();
  if (!user) return "change_password";
  return first_allowed_endpoint(*user);
}

// Returns nullopt to let the request go on, or the response that refuses it.
std::optional<web::Response> enforce_permissions(web::Request& request) {
  // A sign-in from before the last restore names an account of the data that was replaced.
  drop_outdated_session(request.session);
  // Tested after the session check, so an outdated sign-in is dropped on these requests as well.
  if (skips_check(request.endpoint)) return std::nullopt;
  const auto user = web::current_user(request);
  if (!user) return std::nullopt;  // the sign-in guard sends the visitor to the sign-in page
  const std::string key = required_permission(request.endpoint, request.method);
  if (key.empty()) return std::nullopt;
  if (has_permission(key, &*user)) return std::nullopt;
  web::flash(request, DENIED_NOTICE, "error");
  // This can be the refused endpoint itself: a POST may lack the write key of a page whose view
  // key the user holds.
  const std::string landing = first_allowed_endpoint(*user);
  // Redirecting to the page just refused would loop; the notice waits for the next page shown.
  if (landing == request.endpoint) return web::Response::error(403);
  return web::redirect_to(landing);
}

// The hook and the check handed to the app both rest on has_permission, so they agree on what a
// user may do.
void install_permissions(web::App& app) {
  app.set_before_hook(enforce_permissions);
  app.set_permission_check([](const std::string& key, const web::json* user) { return has_permission(key, user); });
}

}  // namespace zv::access
