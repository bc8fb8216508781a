/*
 * Answers the client list with its registration form, the client page, the edit form, the device
 * list and the JSON client search. Look-ups by id and the search use the shared groups, whose
 * entries carry no activity, while the list uses the shared directory, because its rows show order
 * counts. Entries are handed around as plain pointers, so each handler keeps the directory they
 * point into alive while it uses them. Writes run inside web::write_action, whose lambda answers
 * with a redirect or the form again. The two list pages read their rows during web::render, so the
 * row sources must outlive that call.
 */
#include "app/clients/routes.h"

#include "app/access/route_table.h"
#include "app/clients/device_list.h"
#include "app/clients/directory.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/settings.h"
#include "app/web/form.h"
#include "app/web/form_pages.h"
#include "app/web/write_action.h"

#include <algorithm>
#include <iterator>

namespace zv::clients {
namespace {

constexpr const char* COMPANY_NAME_FALLBACK = "assistência técnica";

const web::TextRule CLIENT_TEXT = {.clean = &unicode_trim};
const auto CLIENT_FORM = web::FormBinding<ClientFields>()
                             .text("name", &ClientFields::name, CLIENT_TEXT)
                             .text("phone", &ClientFields::phone, CLIENT_TEXT)
                             .text("cpf", &ClientFields::cpf, CLIENT_TEXT)
                             .text("email", &ClientFields::email, CLIENT_TEXT)
                             .text("address", &ClientFields::address, CLIENT_TEXT)
                             .text("notes", &ClientFields::notes, CLIENT_TEXT);

std::string company_name(SQLite::Database& db) {
  return store::setting_or(store::get_settings(db), "company_name", COMPANY_NAME_FALLBACK);
}

// A row's cell by key, found without building a key; added when the row does not have it yet.
web::json& client_cell(web::json& row, std::string_view key) {
  // Throws when the row is not an object, so read_into turns it into one first.
  auto& object = row.get_ref<web::json::object_t&>();
  const auto found = object.find(key);
  if (found != object.end()) return found->second;
  return object.emplace(std::string(key), nullptr).first->second;
}

// The entry from the shared groups (no activity); the groups stay alive while the entry is used.
struct SharedEntry {
  std::shared_ptr<const ClientDirectory> directory;
  const ClientEntry* entry;
};

// The directory goes into the result before the look-up, so the pointer found always belongs to
// the directory held beside it. An id in no group throws NotFound and never yields a null entry.
SharedEntry entry_or_404(int64_t client_id) {
  SharedEntry found{shared_client_groups(), nullptr};
  found.entry = find_client_group(*found.directory, client_id);
  if (!found.entry) throw NotFound();
  return found;
}

web::Response register_client(web::Request& request) {
  const ClientFields fields = CLIENT_FORM.read(request);
  // A refusal leads back to the list with novo=1, which clients() turns into show_form.
  const web::WriteAnswers answers = {.refused = [] { return web::redirect_to("clients", {{"novo", 1}}); },
                                     .lead_in = "Não foi possível cadastrar o cliente: ",
                                     .unexpected = web::Unexpected::Notice};
  // The write lock is taken before the look-up, so that two registrations of the same person
  // cannot both miss each other.
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    // A match on document, phone or name is not an error: nothing is written, and the page of the
    // client already there opens instead.
    if (const auto existing = find_existing_client_id(db, fields.cpf, fields.phone, fields.name)) {
      web::flash(request, "Este cliente já está cadastrado. O histórico existente foi aberto.", "info");
      return web::redirect_to("client_detail", {{"client_id", *existing}});
    }
    // The page redirected to finds this row through the shared groups, which take in added rows
    // without grouping everything again.
    const int64_t new_id = insert_client(db, fields, core::now_timestamp());
    web::flash(request, "Cliente cadastrado com sucesso.", "success");
    return web::redirect_to("client_detail", {{"client_id", new_id}});
  });
}

// The edit form: as stored, or as typed when `refused` is given (answered 400). `back` is the filter
// of the list the edit was opened from; null when it was opened elsewhere.
web::Response render_client_form(web::Request& request, int64_t client_id, json refused = nullptr) {
  // The temporary SharedEntry lives until the end of this statement, long enough for entry_to_json
  // to read the entry. Keeping only its pointer for later lines would let go of the groups behind
  // it.
  json values = {{"active", "clients"}, {"client", entry_to_json(*entry_or_404(client_id).entry)}};
  // A refused form comes from a POST and carries the filter in its body; the first opening has it
  // in the query.
  const std::optional<std::string> back =
      refused.is_object() ? request.form.find("back") : request.query.find("back");
  values["back"] = back ? json(*back) : json();
  if (!refused.is_object()) return web::render(request, "edit_client.html", std::move(values));
  // Laid over the page's values last, so a refused value replaces a stored one under the same key.
  for (auto& [key, value] : refused.items()) values[key] = std::move(value);
  return web::render(request, "edit_client.html", std::move(values), 400);
}

web::Response update_client(web::Request& request, int64_t client_id) {
  const ClientFields fields = CLIENT_FORM.read(request);
  // Captured by reference below: back_to_form sets it just before calling refused(). It stays
  // empty when write_action itself asks for the refused answer, as no single field is then to
  // blame.
  std::string refused_field;
  const auto refused = [&] {
    json values;
    web::mark_refused(request, values, refused_field);
    return render_client_form(request, client_id, std::move(values));
  };
  const auto back_to_form = [&](const std::string& notice, const std::string& field) {
    web::flash(request, notice, "error");
    refused_field = field;
    return refused();
  };
  const web::WriteAnswers answers = {
      .refused = refused, .lead_in = "Não foi possível salvar o cliente: ", .unexpected = web::Unexpected::Notice};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    // One directory serves both the entry and the conflict check.
    const ClientDirectory directory = build_client_groups(db);
    // Points into the local directory, as does the conflict below, so neither may leave this
    // lambda.
    const ClientEntry* entry = find_client_group(directory, client_id);
    if (!entry) throw NotFound();
    // Refusals that write nothing: their notices carry no lead-in.
    if (fields.name.empty()) return back_to_form("Informe o nome do cliente.", "name");
    // The client's own row ids go along with the typed values, since those rows hold the same
    // document and phone when these are left unchanged.
    if (const ClientEntry* conflict = find_client_edit_conflict(directory, entry->ids, fields.cpf, fields.phone))
      return back_to_form("O telefone ou CPF informado já pertence a " + conflict->name +
                              ". Revise os dados antes de salvar.",
                          "phone");
    // One client may be several rows, and all of them get the same fields: with ids 3 and 8, both
    // are written, while the audit has one line under entry->id. Since this changes existing rows,
    // the shared groups are next built afresh rather than extended.
    update_client_rows(db, entry->ids, fields);
    store::log_action(db, "client_update", "client", entry->id, client_update_details(fields));
    web::flash(request, "Informações do cliente atualizadas com sucesso.", "success");
    // Opened from the list: back to it, filtered as it was, the client's row in view.
    if (request.form.has("back")) return web::back_to_list(request, "clients", entry->id, {"q"});
    return web::redirect_to("client_detail", {{"client_id", entry->id}});
  });
}

}  // namespace

web::Response search_clients_api(web::Request& request) {
  const web::App& app = web::app();
  // Any one of the three permissions is enough.
  if (!app.has_permission("orders.create") && !app.has_permission("orders.edit") && !app.has_permission("clients.view"))
    throw Forbidden();
  const std::string q = unicode_lower(web::read_text(request.query, "q", CLIENT_TEXT));
  web::json found = web::json::array();
  // A shorter text answers an empty list without reading the groups.
  if (core::character_count(q) >= 2) {
    const std::shared_ptr<const ClientDirectory> groups = shared_client_groups();
    const std::vector<const ClientEntry*> entries = search_client_directory(*groups, q);
    // Opened only when something matched, as it serves just the order counts, which the shared
    // groups lack. The loop that dereferences it does not run when there are no entries.
    std::optional<store::Connection> db;
    if (!entries.empty()) db.emplace(store::get_db());
    for (const ClientEntry* entry : entries) {
      found.push_back({{"id", entry->id},
                       {"name", entry->name},
                       {"phone", entry->phone},
                       {"cpf", entry->cpf},
                       {"email", entry->email},
                       {"order_count", count_client_orders(*db, entry->ids)}});
    }
  }
  return web::Response::json_body({{"clients", found}});
}

namespace {

// The rows of the client list: what a row shows, and no more (the address and notes stay on the
// client's page). The WhatsApp link is made once per row, when first read.
class ClientListRows final : public tmpl::ColumnRows {
 public:
  ClientListRows(const std::vector<const ClientEntry*>& entries, const ClientWhatsAppLinks& whatsapp)
      : entries_(entries), whatsapp_(whatsapp) {}
  // Must be called before the first cell(), since entry_ is null until then. Clearing the flag
  // makes the next read of the link build it for the new client.
  bool step() override {
    if (next_ == entries_.size()) return false;
    entry_ = entries_[next_++];
    url_written_ = false;
    return true;
  }
  // The index returned is the one cell() switches on: "id" gives 3, and case 3 answers e.id. An
  // unknown key gives -1.
  int column(std::string_view key) const override {
    const auto found = std::find(std::begin(kKeys), std::end(kKeys), key);
    return found == std::end(kKeys) ? -1 : static_cast<int>(found - std::begin(kKeys));
  }
  // The case numbers follow the order of kKeys, so a key added or moved there needs the cases
  // renumbered; the default serves index 9, the link. Text cells are views into the entry or into
  // url_, and the link's view holds only until a later row writes its own.
  tmpl::Cell cell(int index) const override {
    const ClientEntry& e = *entry_;
    switch (index) {
      case 0: return text(e.cpf);
      case 1: return number(e.device_count);
      case 2: return text(e.email);
      case 3: return number(e.id);
      // A client without orders gets an empty cell, which read_into writes as null.
      case 4: return e.last_order_at ? text(*e.last_order_at) : tmpl::Cell{};
      case 5: return text(e.name);
      case 6: return number(e.order_count);
      case 7: return text(e.phone);
      case 8: return number(static_cast<int64_t>(e.ids.size()));
      default: return text(whatsapp_url());
    }
  }
  // Overwrites all ten keys, so a row object used again keeps none of the previous client's
  // values. It also builds the link, whether or not the page shows it.
  void read_into(web::json& row) const override {
    if (!row.is_object()) row = web::json::object();
    for (int i = 0; i < static_cast<int>(std::size(kKeys)); ++i) {
      web::json& target = client_cell(row, kKeys[i]);
      const tmpl::Cell c = cell(i);
      if (c.type == tmpl::Cell::Type::integer) target = c.integer;
      else if (c.type == tmpl::Cell::Type::text) store::text_cell(target).assign(c.text);
      else target = nullptr;
    }
  }

 private:
  // In the order a row's JSON keeps them.
  static constexpr std::string_view kKeys[] = {"cpf",  "device_count", "email",     "id",        "last_order_at",
                                               "name", "order_count",  "phone",     "row_count", "whatsapp_url"};
  static tmpl::Cell text(std::string_view value) { return {.type = tmpl::Cell::Type::text, .text = value}; }
  static tmpl::Cell number(int64_t value) {
    tmpl::Cell cell;
    cell.type = tmpl::Cell::Type::integer;
    cell.integer = value;
    return cell;
  }
  const std::string& whatsapp_url() const {
    if (!url_written_) whatsapp_.write(*entry_, url_);
    url_written_ = true;
    return url_;
  }

  // Both refer to locals of clients(), which must stay in place until the page is written.
  const std::vector<const ClientEntry*>& entries_;
  const ClientWhatsAppLinks& whatsapp_;
  size_t next_ = 0;
  const ClientEntry* entry_ = nullptr;
  // Mutable because cell() is const yet fills the link on first use.
  mutable std::string url_;
  mutable bool url_written_ = false;
};

}  // namespace

web::Response clients(web::Request& request) {
  web::require_permission("clients.view");
  if (request.method == "POST") {
    // Registering needs this permission on top of clients.view, checked above.
    web::require_permission("clients.create");
    return register_client(request);
  }
  const std::string q = web::read_text(request.query, "q", CLIENT_TEXT);
  const std::shared_ptr<const ClientDirectory> directory = shared_client_directory();
  std::vector<const ClientEntry*> listed;
  listed.reserve(directory->size());
  for (const ClientEntry& entry : *directory)
    if (q.empty() || matches_list_filter(entry, q)) listed.push_back(&entry);
  // The inner block gives the connection back before the page is rendered, as the rows need only
  // the entries and the company name.
  std::string company;
  {
    store::Connection db = store::get_db();
    company = company_name(db);
  }
  const ClientWhatsAppLinks whatsapp(company);
  // The directory may hold tens of thousands of customers: each row is read as the page is written,
  // cell by cell from the entry, rather than all of them before it.
  tmpl::RowStreams streams;
  streams["clients"] = tmpl::ColumnRowStream(std::make_shared<ClientListRows>(listed, whatsapp));
  return web::render(request, "clients.html",
                     {{"active", "clients"},
                      {"client_count", static_cast<int64_t>(listed.size())},
                      {"query", q},
                      {"list_query", web::list_query(request)},
                      {"show_form", request.query.get("novo") == "1"}},
                     streams);
}

web::Response client_detail(web::Request& request) {
  web::require_permission("clients.view");
  web::json values = {{"active", "clients"}};
  {
    // The block ends before rendering: by then the values hold what the page needs, and the groups
    // and connection can go.
    const SharedEntry found = entry_or_404(request.path_int("client_id"));
    const ClientEntry& entry = *found.entry;
    store::Connection db = store::get_db();
    web::json orders = client_orders(db, entry.ids);
    // Worked out before the next line moves the orders away.
    values["stats"] = client_order_stats(orders);
    values["orders"] = std::move(orders);
    values["client_whatsapp_url"] = client_whatsapp_url(entry, company_name(db));
    values["client"] = entry_to_json(entry);
  }
  return web::render(request, "client_detail.html", std::move(values));
}

web::Response edit_client(web::Request& request) {
  // Checked before the method is looked at, so showing the form and saving it need the same
  // permission.
  web::require_permission("clients.edit");
  const int64_t client_id = request.path_int("client_id");
  if (request.method == "POST") return update_client(request, client_id);
  return render_client_form(request, client_id);
}

web::Response devices(web::Request& request) {
  const std::string q = web::read_text(request.query, "q", CLIENT_TEXT);
  // The connection, then the statement, then the streams: each uses the one before it, and leaving
  // the function destroys them in reverse order.
  store::Connection db = store::get_db(store::Reads::whole_tables);
  const int64_t count = device_list_count(db, q);
  // Every device the shop ever received, read row by row while the page is written.
  SQLite::Statement rows = device_list_query(db, q);
  tmpl::RowStreams streams;
  streams["devices"] = store::row_stream(rows);
  return web::render(request, "devices.html", {{"active", "devices"}, {"device_count", count}, {"query", q}}, streams);
}

// The redirects above use the names "clients" and "client_detail", so renaming a route here means
// changing them too.
void register_client_routes(web::App& app) {
  access::handle(app, "search_clients_api", search_clients_api);
  access::handle(app, "clients", clients);
  access::handle(app, "client_detail", client_detail);
  access::handle(app, "edit_client", edit_client);
  access::handle(app, "devices", devices);
}

}  // namespace zv::clients
