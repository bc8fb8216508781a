#include "app/access/route_table.h"

#include <stdexcept>

namespace zv::access {

const std::vector<EndpointInfo>& all_endpoints() {
  using web::Access;
  static const std::vector<EndpointInfo> endpoints = {
      {"login", "GET,POST", "/login", Access::Public},
      {"logout", "GET", "/logout", Access::Public},
      {"health", "GET", "/health", Access::Public},
      {"index", "GET", "/"},
      {"dashboard", "GET", "/dashboard"},
      {"orders", "GET", "/os"},
      {"new_order", "GET,POST", "/os/nova"},
      {"edit_order", "GET,POST", "/os/<int:order_id>/editar"},
      {"delete_order", "POST", "/os/<int:order_id>/excluir"},
      {"order_detail", "GET", "/os/<int:order_id>"},
      {"uploaded_file", "GET", "/uploads/<int:order_id>/<path:filename>"},
      {"search_clients_api", "GET", "/api/clientes/buscar"},
      {"clients", "GET,POST", "/clientes"},
      {"client_detail", "GET", "/clientes/<int:client_id>"},
      {"edit_client", "GET,POST", "/clientes/<int:client_id>/editar"},
      {"devices", "GET", "/aparelhos"},
      {"stock", "GET,POST", "/estoque"},
      {"edit_stock_item", "GET,POST", "/estoque/<int:item_id>/editar"},
      {"delete_stock_item", "POST", "/estoque/<int:item_id>/excluir"},
      {"stock_movement", "POST", "/estoque/<int:item_id>/movimentar"},
      {"cellphones", "GET,POST", "/celulares"},
      {"sales", "GET,POST", "/vendas"},
      {"sale_detail", "GET", "/vendas/<int:sale_id>"},
      {"cancel_sale", "POST", "/vendas/<int:sale_id>/cancelar"},
      {"finance", "GET,POST", "/financeiro"},
      {"finance_delete", "POST", "/financeiro/<int:movement_id>/excluir"},
      {"reports", "GET", "/relatorios"},
      {"warranty", "GET", "/garantias"},
      {"messages", "GET", "/mensagens"},
      {"send_customer_message", "POST", "/mensagens/<int:order_id>/<message_type>/enviar"},
      {"backups", "GET,POST", "/backups"},
      {"create_manual_backup", "POST", "/backups/criar"},
      {"open_backups_folder", "POST", "/backups/abrir-pasta"},
      {"download_backup", "GET", "/backups/arquivo/<path:filename>"},
      {"settings", "GET,POST", "/configuracoes"},
      {"change_password", "GET,POST", "/minha-senha"},
      {"users", "GET,POST", "/usuarios"},
      {"user_edit", "GET,POST", "/usuarios/<int:user_id>/editar"},
      {"user_toggle", "POST", "/usuarios/<int:user_id>/status"},
      {"user_reset_password", "POST", "/usuarios/<int:user_id>/senha"},
      {"company_logo", "GET", "/identidade/logotipo", Access::Public},
  };
  return endpoints;
}

void handle(web::App& app, const std::string& endpoint, web::Handler handler) {
  for (const EndpointInfo& info : all_endpoints()) {
    if (info.endpoint != endpoint) continue;
    app.route(info.endpoint, info.methods, info.path, std::move(handler), info.access);
    return;
  }
  throw std::invalid_argument("endpoint missing from the route table: " + endpoint);
}

void register_missing_endpoints(web::App& app) {
  for (const EndpointInfo& info : all_endpoints()) {
    if (app.has_endpoint(info.endpoint)) continue;
    app.route(info.endpoint, info.methods, info.path, [](web::Request&) { return web::Response::error(404); },
              info.access);
    app.mark_unavailable(info.endpoint);
  }
}

}  // namespace zv::access
