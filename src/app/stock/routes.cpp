#include "app/stock/routes.h"

#include "app/access/route_table.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/stock/catalogue.h"
#include "app/stock/movements.h"
#include "app/store/db.h"
#include "app/web/form.h"
#include "app/web/form_pages.h"
#include "app/web/write_action.h"

#include <stdexcept>

namespace zv::stock {
namespace {

constexpr const char* VIEW_COST = "stock.view_cost";

// The texts shared by the registration and edit forms; the struct's initialisers are the defaults.
const auto PRODUCT_TEXTS = web::FormBinding<ProductFields>()
                               .text("name", &ProductFields::name)
                               .text("sku", &ProductFields::sku)
                               .text("category", &ProductFields::category, {.if_blank = web::Keep::Default})
                               .text("brand", &ProductFields::brand)
                               .text("model", &ProductFields::model)
                               .text("imei", &ProductFields::imei)
                               .text("color", &ProductFields::color)
                               .text("storage", &ProductFields::storage)
                               .text("item_condition", &ProductFields::item_condition, {.if_absent = web::Keep::Default})
                               .text("supplier", &ProductFields::supplier)
                               .text("location", &ProductFields::location)
                               .decimal("sale_price", &ProductFields::sale_price);

// A phone for sale: one unit, shown in the shop window unless a place is given.
const auto PHONE_FORM = web::FormBinding<ProductFields>()
                            .text("brand", &ProductFields::brand)
                            .text("model", &ProductFields::model)
                            .text("storage", &ProductFields::storage)
                            .text("sku", &ProductFields::sku)
                            .text("imei", &ProductFields::imei)
                            .text("color", &ProductFields::color)
                            .text("item_condition", &ProductFields::item_condition, {.if_absent = web::Keep::Default})
                            .text("supplier", &ProductFields::supplier)
                            .text("location", &ProductFields::location, {.if_absent = web::Keep::Default})
                            .decimal("sale_price", &ProductFields::sale_price);

// Stock quantities: never negative, never beyond the quantity limit.
constexpr web::WholeRule QUANTITY = {.min = 0, .limit = &core::QUANTITY_LIMIT};
// The least a product should keep, where the form leaves it empty: `fallback`.
constexpr web::WholeRule minimum_rule(int64_t fallback) {
  return {.fallback = fallback, .min = 0, .limit = &core::QUANTITY_LIMIT};
}

bool can_view_cost() { return web::app().has_permission(VIEW_COST); }

// The cost typed in the form, for those who may see costs; `otherwise` for the others.
double cost_from_form(const web::Request& request, double otherwise) {
  return can_view_cost() ? web::read_decimal(request.form, "cost_price") : otherwise;
}

// A row link's text before and after the product's id, made once for a whole list: the link url_for
// gives for the id 0, cut around it. Rows write head, id, tail.
json row_link(const std::string& endpoint, json params) {
  params["item_id"] = 0;
  const std::string url = web::app().url_for(endpoint, params);
  const size_t at = url.find("/0/");
  if (at == std::string::npos) throw std::logic_error("row_link: no item id inside the path of " + endpoint);
  return {{"head", url.substr(0, at + 1)}, {"tail", url.substr(at + 2)}};
}

// The rows' edit link of a list. It carries the list's filter, so that the list comes back filtered
// after the save.
json edit_link(const std::string& list_query, json params = json::object()) {
  if (!list_query.empty()) params["back"] = list_query;
  return row_link("edit_stock_item", std::move(params));
}

std::string return_endpoint(const std::string& return_to) {
  return return_to == "cellphones" ? "cellphones" : "stock";
}

std::optional<json> active_product(SQLite::Database& db, int64_t item_id) {
  auto item = find_product(db, item_id);
  if (!item || (*item)["active"].get<int64_t>() != 1) return std::nullopt;
  return item;
}

// The stock page; `refused` carries the new-product form as typed after a refusal (answered 400).
web::Response show_stock(web::Request& request, json refused = nullptr) {
  StockFilters filters;
  filters.query = web::read_text(request.query, "q");
  filters.category = web::read_text(request.query, "category");
  filters.situation = web::read_text(request.query, "situation");

  store::Connection db = store::get_db(store::Reads::whole_tables);
  const bool show_cost = can_view_cost();
  json totals = stock_totals(db);
  if (!show_cost) totals.erase("invested");
  json values = {{"active", "stock"},
                 {"movements", recent_movements(db)},
                 {"totals", std::move(totals)},
                 {"categories", active_categories(db)},
                 {"query", filters.query},
                 {"category", filters.category},
                 {"situation", filters.situation},
                 {"list_query", web::list_query(request)}};
  values["edit_link"] = edit_link(values["list_query"].get<std::string>());
  if (refused.is_object()) {
    for (auto& [key, value] : refused.items()) values[key] = std::move(value);
  }
  // A catalogue can hold tens of thousands of products: the page reads them one at a time while
  // it is written, rather than holding them all. Users without the cost permission get no cost
  // figures in their pages at all: the column is not read.
  SQLite::Statement products = product_list_query(db, filters, show_cost);
  tmpl::RowStreams streams;
  streams["items"] = store::row_stream(products);
  web::Response response = web::render(request, "stock.html", std::move(values), streams);
  if (refused.is_object()) response.status = 400;
  return response;
}

// Where a refusal met while reading or saving a product form belongs: the number field being read
// when it was met, or the IMEI for the one constraint a product can break.
struct ProductFieldCursor {
  std::string field;
  std::string refused_field(bool conflict) const { return conflict ? "imei" : field; }
};

web::Response register_stock_item(web::Request& request) {
  const auto user_id = web::signed_in_user_id(request);
  ProductFieldCursor at;
  bool conflict = false;
  const web::WriteAnswers answers = {
      .refused =
          [&] {
            json refused;
            web::mark_refused(request, refused, at.refused_field(conflict));
            return show_stock(request, std::move(refused));
          },
      .conflict_notice = "Não foi possível cadastrar. Verifique se o IMEI já existe."};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    at.field = "sale_price";
    ProductFields fields = PRODUCT_TEXTS.read(request);
    at.field = "quantity";
    fields.quantity = web::read_whole(request.form, "quantity", QUANTITY);
    at.field = "cost_price";
    fields.cost_price = cost_from_form(request, 0.0);
    at.field = "minimum_quantity";
    fields.minimum_quantity =
        web::read_whole(request.form, "minimum_quantity", minimum_rule(default_minimum_stock(db)));
    at.field.clear();
    conflict = true;  // from here on only the IMEI's unique index can refuse the write
    register_product(db, fields, "Estoque inicial", user_id, core::now_timestamp());
    web::flash(request, "Produto adicionado ao estoque com sucesso.", "success");
    return web::redirect_to("stock");
  });
}

// The filter fields of each list a product row is acted on from.
web::Response back_to_list(const web::Request& request, const std::string& endpoint, int64_t item_id) {
  if (endpoint == "cellphones") return web::back_to_list(request, endpoint, item_id, {"q"});
  return web::back_to_list(request, endpoint, item_id, {"q", "category", "situation"});
}

// The edit form of a product: as stored, or as typed when `refused` is given (answered 400).
web::Response render_edit_form(web::Request& request, int64_t item_id, json refused = nullptr) {
  store::Connection db = store::get_db();
  auto item = active_product(db, item_id);
  if (!item) throw NotFound();
  const bool phone = (*item)["category"] == PHONE_CATEGORY;
  if (!can_view_cost()) item->erase("cost_price");
  const web::FieldList& source = refused.is_object() ? request.form : request.query;
  json values = {{"active", phone ? "cellphones" : "stock"},
                 {"item", std::move(*item)},
                 {"return_to", source.get("return_to", "stock")},
                 {"back", source.get("back")}};
  if (!refused.is_object()) return web::render(request, "edit_product.html", std::move(values));
  for (auto& [key, value] : refused.items()) values[key] = std::move(value);
  return web::render(request, "edit_product.html", std::move(values), 400);
}

// The phones page; `refused` carries the registration form as typed after a refusal (answered 400).
web::Response show_cellphones(web::Request& request, json refused = nullptr) {
  const std::string query = web::read_text(request.query, "q");
  const std::string list_query = web::list_query(request);
  store::Connection db = store::get_db(store::Reads::whole_tables);
  json values = {{"active", "cellphones"},
                 {"query", query},
                 {"list_query", list_query},
                 {"edit_link", edit_link(list_query, {{"return_to", "cellphones"}})}};
  if (refused.is_object()) {
    for (auto& [key, value] : refused.items()) values[key] = std::move(value);
  }
  // Read row by row while the page is written; users without the cost permission get no cost
  // figures in their pages at all: the column is not read.
  SQLite::Statement phones = phone_list_query(db, query, can_view_cost());
  tmpl::RowStreams streams;
  streams["phones"] = store::row_stream(phones);
  web::Response response = web::render(request, "cellphones.html", std::move(values), streams);
  if (refused.is_object()) response.status = 400;
  return response;
}

web::Response register_phone(web::Request& request) {
  const auto user_id = web::signed_in_user_id(request);
  ProductFieldCursor at;
  bool conflict = false;
  const web::WriteAnswers answers = {.refused =
                                         [&] {
                                           json refused;
                                           web::mark_refused(request, refused, at.refused_field(conflict));
                                           return show_cellphones(request, std::move(refused));
                                         },
                                     .conflict_notice = "Este IMEI já está cadastrado no sistema."};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    ProductFields fields;
    fields.location = "Vitrine";
    at.field = "sale_price";
    PHONE_FORM.read_into(request, fields);
    fields.name = phone_name(fields.brand, fields.model, fields.storage);
    fields.category = PHONE_CATEGORY;
    fields.quantity = 1;
    fields.minimum_quantity = 0;
    at.field = "cost_price";
    fields.cost_price = cost_from_form(request, 0.0);
    at.field.clear();
    conflict = true;  // from here on only the IMEI's unique index can refuse the write
    register_product(db, fields, "Cadastro de celular para venda", user_id, core::now_timestamp());
    web::flash(request, "Celular cadastrado e disponibilizado para venda.", "success");
    return web::redirect_to("cellphones");
  });
}

}  // namespace

web::Response stock(web::Request& request) {
  if (request.method == "POST") return register_stock_item(request);
  return show_stock(request);
}

web::Response edit_stock_item(web::Request& request) {
  const int64_t item_id = request.path_int("item_id");
  if (request.method != "POST") return render_edit_form(request, item_id);

  const std::string return_to = request.form.get("return_to", "stock");
  const auto user_id = web::signed_in_user_id(request);
  ProductFieldCursor at;
  bool conflict = false;
  const web::WriteAnswers answers = {
      .refused =
          [&] {
            json refused;
            web::mark_refused(request, refused, at.refused_field(conflict));
            return render_edit_form(request, item_id, std::move(refused));
          },
      .lead_in = "Não foi possível atualizar o produto: ",
      .conflict_notice = "Não foi possível atualizar. Verifique se o IMEI já pertence a outro produto.",
      .unexpected = web::Unexpected::Notice};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    const auto current = active_product(db, item_id);
    if (!current) throw NotFound();
    at.field = "sale_price";
    ProductFields fields = PRODUCT_TEXTS.read(request);
    at.field = "minimum_quantity";
    fields.minimum_quantity = web::read_whole(request.form, "minimum_quantity", minimum_rule(2));
    at.field = "quantity";
    fields.quantity = web::read_whole(request.form, "quantity", QUANTITY, (*current)["quantity"].get<int64_t>());
    at.field = "cost_price";
    fields.cost_price = cost_from_form(request, (*current)["cost_price"].get<double>());
    at.field.clear();
    conflict = true;  // from here on only the IMEI's unique index can refuse the write
    update_product(db, item_id, fields, user_id, core::now_timestamp());
    web::flash(request, "Produto atualizado com sucesso.", "success");
    return back_to_list(request, return_endpoint(return_to), item_id);
  });
}

web::Response delete_stock_item(web::Request& request) {
  const int64_t item_id = request.path_int("item_id");
  const std::string back = return_endpoint(request.form.get("return_to", "stock"));
  const web::WriteAnswers answers = {.refused = [&] { return back_to_list(request, back, item_id); },
                                     .lead_in = "Não foi possível excluir o produto: ",
                                     .unexpected = web::Unexpected::Notice};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    const auto item = active_product(db, item_id);
    if (!item) throw NotFound();
    deactivate_product(db, item_id, core::now_timestamp());
    web::flash(request,
               (*item)["name"].get<std::string>() + " foi excluído do catálogo. O histórico de vendas foi preservado.",
               "success");
    return back_to_list(request, back, item_id);
  });
}

web::Response stock_movement(web::Request& request) {
  const int64_t item_id = request.path_int("item_id");
  const std::string movement_type = request.form.get("movement_type", "entrada");
  const std::string reason = web::read_text(request.form, "reason");
  const auto user_id = web::signed_in_user_id(request);
  const web::WriteAnswers answers = {.refused = [&] { return back_to_list(request, "stock", item_id); },
                                     .unexpected = web::Unexpected::Notice};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    const int64_t quantity =
        web::read_whole(request.form, "quantity", {.fallback = 0, .limit = &core::QUANTITY_LIMIT});
    const ChangeResult result =
        manual_movement(db, item_id, movement_type, quantity, reason, user_id, core::now_timestamp());
    web::flash(request,
               "Estoque atualizado: " + (result.item_name.empty() ? std::string("(sem nome)") : result.item_name) + " agora possui " + std::to_string(result.new_quantity) +
                   " unidade(s).",
               "success");
    return back_to_list(request, "stock", item_id);
  });
}

web::Response cellphones(web::Request& request) {
  if (request.method == "POST") return register_phone(request);
  return show_cellphones(request);
}

void register_stock_routes(web::App& app) {
  access::handle(app, "stock", stock);
  access::handle(app, "edit_stock_item", edit_stock_item);
  access::handle(app, "delete_stock_item", delete_stock_item);
  access::handle(app, "stock_movement", stock_movement);
  access::handle(app, "cellphones", cellphones);
}

}  // namespace zv::stock
