#include "app/clients/routes.h"

#include "app/access/route_table.h"
#include "app/clients/directory.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/settings.h"

namespace zv::clients {
namespace {

constexpr const char* COMPANY_NAME_FALLBACK = "assistência técnica";

void require_permission(const char* key) {
  if (!web::app().has_permission(key)) throw Forbidden();
}

ClientFields read_client_fields(const web::Request& request) {
  ClientFields fields;
  fields.name = unicode_trim(request.form.get("name"));
  fields.phone = unicode_trim(request.form.get("phone"));
  fields.cpf = unicode_trim(request.form.get("cpf"));
  fields.email = unicode_trim(request.form.get("email"));
  fields.address = unicode_trim(request.form.get("address"));
  fields.notes = unicode_trim(request.form.get("notes"));
  return fields;
}

std::string company_name(SQLite::Database& db) {
  return store::setting_or(store::get_settings(db), "company_name", COMPANY_NAME_FALLBACK);
}

// The entry from the shared directory; the directory stays alive while the entry is used.
struct SharedEntry {
  std::shared_ptr<const ClientDirectory> directory;
  const ClientEntry* entry;
};

SharedEntry entry_or_404(int64_t client_id) {
  SharedEntry found{shared_client_directory(), nullptr};
  found.entry = find_client_group(*found.directory, client_id);
  if (!found.entry) throw NotFound();
  return found;
}

web::Response register_client(web::Request& request) {
  const ClientFields fields = read_client_fields(request);
  std::optional<int64_t> existing;
  int64_t new_id = 0;
  try {
    SQLite::Database db = store::get_db();
    // Taken at once, so that two registrations of the same person cannot both miss each other.
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    existing = find_existing_client_id(db, fields.cpf, fields.phone, fields.name);
    if (!existing) {
      new_id = insert_client(db, fields, core::now_timestamp());
      transaction.commit();
    }
  } catch (const SQLite::Exception& e) {
    web::flash(request, std::string("Não foi possível cadastrar o cliente: ") + e.what(), "error");
    return web::redirect_to("clients", {{"novo", 1}});
  }
  if (existing) {
    web::flash(request, "Este cliente já está cadastrado. O histórico existente foi aberto.", "info");
    return web::redirect_to("client_detail", {{"client_id", *existing}});
  }
  web::flash(request, "Cliente cadastrado com sucesso.", "success");
  return web::redirect_to("client_detail", {{"client_id", new_id}});
}

web::Response update_client(web::Request& request, int64_t client_id) {
  const ClientFields fields = read_client_fields(request);
  SQLite::Database db = store::get_db();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  // One directory serves both the entry and the conflict check.
  const ClientDirectory directory = build_client_directory(db);
  const ClientEntry* found = find_client_group(directory, client_id);
  if (!found) throw NotFound();
  const ClientEntry& entry = *found;
  if (fields.name.empty()) {
    web::flash(request, "Informe o nome do cliente.", "error");
    return web::redirect_to("edit_client", {{"client_id", client_id}});
  }
  try {
    if (const ClientEntry* conflict = find_client_edit_conflict(directory, entry.ids, fields.cpf, fields.phone)) {
      web::flash(request,
                 "O telefone ou CPF informado já pertence a " + conflict->name + ". Revise os dados antes de salvar.",
                 "error");
      return web::redirect_to("edit_client", {{"client_id", client_id}});
    }
    update_client_rows(db, entry.ids, fields);
    store::log_action(db, "client_update", "client", entry.id, client_update_details(fields));
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    web::flash(request, std::string("Não foi possível salvar o cliente: ") + e.what(), "error");
    return web::redirect_to("edit_client", {{"client_id", client_id}});
  }
  web::flash(request, "Informações do cliente atualizadas com sucesso.", "success");
  return web::redirect_to("client_detail", {{"client_id", entry.id}});
}

}  // namespace

web::Response search_clients_api(web::Request& request) {
  if (!web::app().has_permission("orders.create") && !web::app().has_permission("orders.edit") &&
      !web::app().has_permission("clients.view"))
    throw Forbidden();
  const std::string q = unicode_lower(unicode_trim(request.query.get("q")));
  web::json found = web::json::array();
  if (code_point_count(q) >= 2) {
    const std::shared_ptr<const ClientDirectory> directory = shared_client_directory();
    for (const ClientEntry* entry : search_client_directory(*directory, q)) {
      found.push_back({{"id", entry->id},
                       {"name", entry->name},
                       {"phone", entry->phone},
                       {"cpf", entry->cpf},
                       {"email", entry->email},
                       {"order_count", entry->order_count}});
    }
  }
  return web::Response::json_body({{"clients", found}});
}

web::Response clients(web::Request& request) {
  require_permission("clients.view");
  if (request.method == "POST") {
    require_permission("clients.create");
    return register_client(request);
  }
  const std::string q = unicode_trim(request.query.get("q"));
  web::json entries = web::json::array();
  {
    const std::shared_ptr<const ClientDirectory> directory = shared_client_directory();
    SQLite::Database db = store::get_db();
    const std::string company = company_name(db);
    for (const ClientEntry& entry : *directory) {
      if (!q.empty() && !matches_list_filter(entry, q)) continue;
      web::json value = entry_to_json(entry);
      value["whatsapp_url"] = client_whatsapp_url(entry, company);
      entries.push_back(std::move(value));
    }
  }
  return web::render(request, "clients.html",
                     {{"active", "clients"},
                      {"clients", std::move(entries)},
                      {"query", q},
                      {"show_form", request.query.get("novo") == "1"}});
}

web::Response client_detail(web::Request& request) {
  require_permission("clients.view");
  web::json values = {{"active", "clients"}};
  {
    const SharedEntry found = entry_or_404(request.path_int("client_id"));
    const ClientEntry& entry = *found.entry;
    SQLite::Database db = store::get_db();
    web::json orders = client_orders(db, entry.ids);
    values["stats"] = client_order_stats(orders);
    values["orders"] = std::move(orders);
    values["client_whatsapp_url"] = client_whatsapp_url(entry, company_name(db));
    values["client"] = entry_to_json(entry);
  }
  return web::render(request, "client_detail.html", std::move(values));
}

web::Response edit_client(web::Request& request) {
  require_permission("clients.edit");
  const int64_t client_id = request.path_int("client_id");
  if (request.method == "POST") return update_client(request, client_id);
  const web::json client = entry_to_json(*entry_or_404(client_id).entry);
  return web::render(request, "edit_client.html", {{"active", "clients"}, {"client", std::move(client)}});
}

web::Response devices(web::Request& request) {
  const std::string q = unicode_trim(request.query.get("q"));
  web::json rows;
  {
    SQLite::Database db = store::get_db();
    rows = list_devices(db, q);
  }
  return web::render(request, "devices.html", {{"active", "devices"}, {"devices", std::move(rows)}, {"query", q}});
}

void register_client_routes(web::App& app) {
  access::handle(app, "search_clients_api", search_clients_api);
  access::handle(app, "clients", clients);
  access::handle(app, "client_detail", client_detail);
  access::handle(app, "edit_client", edit_client);
  access::handle(app, "devices", devices);
}

}  // namespace zv::clients
