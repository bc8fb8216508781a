/*
 * Builds the program's table of pages and turns its rows into routes. The rows are made once and
 * never change afterwards, so the name index and its callers can hold plain pointers into them. A
 * subsystem passes a handler with an endpoint name, the index finds the row, and the application
 * receives the row's methods, path and access. The pass that fills the remaining rows with
 * placeholders asks the application what is already registered, so it belongs after every
 * subsystem has attached its handlers.
 */
#include "app/access/route_table.h"

#include <map>
#include <stdexcept>

namespace zv::access {

// Trailing fields left out of a row take the defaults of EndpointInfo: empty keys and landing 0.
// "client_detail" therefore needs a sign-in but no key, and is never a landing page. In "clients",
// a GET needs clients.view, a POST needs clients.create, and the page is third in the landing
// order. The ranks in use run from 1 to 14 without repeats, so a new landing page needs a rank of
// its own to keep the order definite.
const std::vector<EndpointInfo>& all_endpoints() {
  constexpr web::Access PUBLIC = web::Access::Public;
  constexpr web::Access SIGNED_IN = web::Access::SignInRequired;
  // endpoint, methods, path, access, view key, write key, landing rank
  static const std::vector<EndpointInfo> endpoints = {
      {"static", "GET", "/static/<path:filename>", PUBLIC},
      {"login", "GET,POST", "/login", PUBLIC},
      {"logout", "GET", "/logout", PUBLIC},
      {"first_access", "POST", "/primeiro-acesso", PUBLIC},
      // Public, but the handler answers only while the owner has no password yet.
      {"first_access_restore", "POST", "/primeiro-acesso/restaurar", PUBLIC},
      {"health", "GET", "/health", PUBLIC},
      {"index", "GET", "/", SIGNED_IN},
      {"dashboard", "GET", "/dashboard", SIGNED_IN, "dashboard.view", "dashboard.view", 1},
      {"orders", "GET", "/os", SIGNED_IN, "orders.view", "orders.view", 2},
      {"new_order", "GET,POST", "/os/nova", SIGNED_IN, "orders.create", "orders.create"},
      {"edit_order", "GET,POST", "/os/<int:order_id>/editar", SIGNED_IN, "orders.edit", "orders.edit"},
      {"delete_order", "POST", "/os/<int:order_id>/excluir", SIGNED_IN, "orders.delete", "orders.delete"},
      {"order_detail", "GET", "/os/<int:order_id>", SIGNED_IN, "orders.view", "orders.view"},
      {"uploaded_file", "GET", "/uploads/<int:order_id>/<path:filename>", SIGNED_IN, "orders.view", "orders.view"},
      {"search_clients_api", "GET", "/api/clientes/buscar", SIGNED_IN},
      // Each area is searched only for those who may open it.
      {"quick_find", "GET", "/api/busca-rapida", SIGNED_IN},
      {"clients", "GET,POST", "/clientes", SIGNED_IN, "clients.view", "clients.create", 3},
      {"client_detail", "GET", "/clientes/<int:client_id>", SIGNED_IN},
      {"edit_client", "GET,POST", "/clientes/<int:client_id>/editar", SIGNED_IN, "clients.edit", "clients.edit"},
      {"devices", "GET", "/aparelhos", SIGNED_IN, "devices.view", "devices.view", 4},
      {"stock", "GET,POST", "/estoque", SIGNED_IN, "stock.view", "stock.create", 9},
      {"edit_stock_item", "GET,POST", "/estoque/<int:item_id>/editar", SIGNED_IN, "stock.edit", "stock.edit"},
      {"delete_stock_item", "POST", "/estoque/<int:item_id>/excluir", SIGNED_IN, "stock.delete", "stock.delete"},
      {"stock_movement", "POST", "/estoque/<int:item_id>/movimentar", SIGNED_IN, "stock.edit", "stock.edit"},
      {"cellphones", "GET,POST", "/celulares", SIGNED_IN, "cellphones.view", "cellphones.create", 8},
      {"sales", "GET,POST", "/vendas", SIGNED_IN, "sales.view", "sales.create", 7},
      {"sale_detail", "GET", "/vendas/<int:sale_id>", SIGNED_IN, "sales.view", "sales.view"},
      {"cancel_sale", "POST", "/vendas/<int:sale_id>/cancelar", SIGNED_IN, "sales.cancel", "sales.cancel"},
      {"finance", "GET,POST", "/financeiro", SIGNED_IN, "finance.view", "finance.create", 10},
      {"finance_delete", "POST", "/financeiro/<int:movement_id>/excluir", SIGNED_IN, "finance.delete",
       "finance.delete"},
      {"reports", "GET", "/relatorios", SIGNED_IN, "reports.view", "reports.view", 11},
      {"finance_export", "GET", "/financeiro/exportar.csv", SIGNED_IN, "finance.view", "finance.view"},
      {"reports_export", "GET", "/relatorios/exportar.csv", SIGNED_IN, "reports.view", "reports.view"},
      {"warranty", "GET", "/garantias", SIGNED_IN, "warranty.view", "warranty.view", 5},
      {"messages", "GET", "/mensagens", SIGNED_IN, "messages.view", "messages.view", 6},
      {"send_customer_message", "POST", "/mensagens/<int:order_id>/<message_type>/enviar", SIGNED_IN,
       "messages.send", "messages.send"},
      {"backups", "GET,POST", "/backups", SIGNED_IN, "backups.view", "backups.manage", 13},
      {"create_manual_backup", "POST", "/backups/criar", SIGNED_IN, "backups.manage", "backups.manage"},
      {"open_backups_folder", "POST", "/backups/abrir-pasta", SIGNED_IN, "backups.view", "backups.view"},
      {"download_backup", "GET", "/backups/arquivo/<path:filename>", SIGNED_IN, "backups.view", "backups.view"},
      {"restore_listed_backup", "POST", "/backups/restaurar/<path:filename>", SIGNED_IN, "backups.manage",
       "backups.manage"},
      {"restore_uploaded_backup", "POST", "/backups/restaurar-arquivo", SIGNED_IN, "backups.manage", "backups.manage"},
      {"settings", "GET,POST", "/configuracoes", SIGNED_IN, "settings.view", "settings.edit", 12},
      {"change_password", "GET,POST", "/minha-senha", SIGNED_IN},
      {"users", "GET,POST", "/usuarios", SIGNED_IN, "users.view", "users.manage", 14},
      {"user_edit", "GET,POST", "/usuarios/<int:user_id>/editar", SIGNED_IN, "users.manage", "users.manage"},
      {"user_toggle", "POST", "/usuarios/<int:user_id>/status", SIGNED_IN, "users.manage", "users.manage"},
      {"user_reset_password", "POST", "/usuarios/<int:user_id>/senha", SIGNED_IN, "users.manage", "users.manage"},
      {"company_logo", "GET", "/identidade/logotipo", PUBLIC},
  };
  // Returned by reference to the static vector, so addresses of its rows stay valid while the
  // program runs.
  return endpoints;
}

// An exact, case-sensitive lookup by endpoint name, not by path: "orders" finds a row, "/os" gives
// nullptr.
const EndpointInfo* find_endpoint(const std::string& endpoint) {
  // Built on first use from the constant table; the function-local static makes that thread-safe.
  static const std::map<std::string, const EndpointInfo*> by_name = [] {
    std::map<std::string, const EndpointInfo*> index;
    // The map stores addresses of the table's own rows, which is why the loop variable must be a
    // reference; a copy would leave dangling pointers. emplace keeps the first entry for a
    // repeated name, so a second row with the same endpoint would never be found here.
    for (const EndpointInfo& info : all_endpoints()) index.emplace(info.endpoint, &info);
    return index;
  }();
  auto it = by_name.find(endpoint);
  return it == by_name.end() ? nullptr : it->second;
}

// One handler serves all the methods of its row, so a handler for a "GET,POST" row has to look at
// request.method itself.
void handle(web::App& app, const std::string& endpoint, web::Handler handler) {
  const EndpointInfo* info = find_endpoint(endpoint);
  // A name without a row throws during registration, so a misspelt endpoint shows up there rather
  // than as a page that cannot be reached.
  if (!info) throw std::invalid_argument("endpoint missing from the route table: " + endpoint);
  app.route(info->endpoint, info->methods, info->path, std::move(handler), info->access);
}

void register_missing_endpoints(web::App& app) {
  for (const EndpointInfo& info : all_endpoints()) {
    // Endpoints that already have a handler are left alone; only the gaps are filled.
    if (app.has_endpoint(info.endpoint)) continue;
    // The placeholder keeps the methods, path and access of its row, so the address is registered
    // on the same terms as the real page would be.
    app.route(info.endpoint, info.methods, info.path, [](web::Request&) { return web::Response::error(404); },
              info.access);
    // Marked in addition to the 404 route, because has_endpoint alone could not tell a placeholder
    // from a working page.
    app.mark_unavailable(info.endpoint);
  }
}

}  // namespace zv::access
