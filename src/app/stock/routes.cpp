#include "app/stock/routes.h"

#include "app/access/route_table.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/stock/catalogue.h"
#include "app/stock/movements.h"
#include "app/store/db.h"
#include "app/web/parsers.h"

namespace zv::stock {
namespace {

constexpr const char* VIEW_COST = "stock.view_cost";

std::string text_field(const web::Request& request, const std::string& name) {
  return web::trim(request.form.get(name));
}

// A text that takes a value of its own only when the field was not sent at all.
std::string text_field_or(const web::Request& request, const std::string& name, const std::string& missing) {
  const auto value = request.form.find(name);
  return value ? web::trim(*value) : missing;
}

int64_t at_least_zero(int64_t value) { return value < 0 ? 0 : value; }

std::optional<int64_t> signed_in_user_id(web::Request& request) {
  const auto user = web::current_user(request);
  if (!user) return std::nullopt;
  return (*user)["id"].get<int64_t>();
}

bool can_view_cost() { return web::app().has_permission(VIEW_COST); }

// The texts shared by the registration and edit forms.
ProductFields read_product_texts(const web::Request& request) {
  ProductFields fields;
  fields.name = text_field(request, "name");
  fields.sku = text_field(request, "sku");
  fields.category = text_field(request, "category");
  if (fields.category.empty()) fields.category = "Peça";
  fields.brand = text_field(request, "brand");
  fields.model = text_field(request, "model");
  fields.imei = text_field(request, "imei");
  fields.color = text_field(request, "color");
  fields.storage = text_field(request, "storage");
  fields.item_condition = text_field_or(request, "item_condition", "Novo");
  fields.supplier = text_field(request, "supplier");
  fields.location = text_field(request, "location");
  fields.sale_price = web::parse_decimal(request.form.find("sale_price"));
  return fields;
}

// Users without the cost permission get no cost figures in their pages at all.
void hide_costs(json& rows) {
  for (json& row : rows) row.erase("cost_price");
}

std::string return_endpoint(const std::string& return_to) {
  return return_to == "cellphones" ? "cellphones" : "stock";
}

std::optional<json> active_product(SQLite::Database& db, int64_t item_id) {
  auto item = find_product(db, item_id);
  if (!item || (*item)["active"].get<int64_t>() != 1) return std::nullopt;
  return item;
}

web::Response show_stock(web::Request& request) {
  StockFilters filters;
  filters.query = web::trim(request.query.get("q"));
  filters.category = web::trim(request.query.get("category"));
  filters.situation = web::trim(request.query.get("situation"));

  SQLite::Database db = store::get_db();
  const bool show_cost = can_view_cost();
  json totals = stock_totals(db);
  if (!show_cost) totals.erase("invested");
  json values = {{"active", "stock"},
                 {"movements", recent_movements(db)},
                 {"totals", std::move(totals)},
                 {"categories", active_categories(db)},
                 {"query", filters.query},
                 {"category", filters.category},
                 {"situation", filters.situation}};
  // A catalogue can hold tens of thousands of products: the page reads them one at a time while
  // it is written, rather than holding them all.
  SQLite::Statement products = product_list_query(db, filters);
  auto next_product = store::row_stream(products);
  tmpl::RowStreams streams;
  streams["items"] = [&next_product, show_cost](json& row) {
    if (!next_product(row)) return false;
    // Blanked rather than erased: a row that keeps its keys is refilled in place for the next
    // product instead of being built anew.
    if (!show_cost) row["cost_price"] = nullptr;
    return true;
  };
  return web::render(request, "stock.html", std::move(values), streams);
}

web::Response register_stock_item(web::Request& request) {
  ProductFields fields = read_product_texts(request);
  fields.quantity = at_least_zero(web::parse_int(request.form.find("quantity"), 0));
  fields.cost_price = can_view_cost() ? web::parse_decimal(request.form.find("cost_price")) : 0.0;
  const auto user_id = signed_in_user_id(request);
  try {
    SQLite::Database db = store::get_db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    fields.minimum_quantity =
        at_least_zero(web::parse_int(request.form.find("minimum_quantity"), default_minimum_stock(db)));
    register_product(db, fields, "Estoque inicial", user_id, core::now_timestamp());
    tx.commit();
    web::flash(request, "Produto adicionado ao estoque com sucesso.", "success");
  } catch (const SQLite::Exception& error) {
    if (!is_constraint_violation(error)) throw;
    web::flash(request, "Não foi possível cadastrar. Verifique se o IMEI já existe.", "error");
  }
  return web::redirect_to("stock");
}

}  // namespace

web::Response stock(web::Request& request) {
  if (request.method == "POST") return register_stock_item(request);
  return show_stock(request);
}

web::Response edit_stock_item(web::Request& request) {
  const int64_t item_id = request.path_int("item_id");
  if (request.method != "POST") {
    SQLite::Database db = store::get_db();
    auto item = active_product(db, item_id);
    if (!item) throw NotFound();
    const bool phone = (*item)["category"] == PHONE_CATEGORY;
    if (!can_view_cost()) item->erase("cost_price");
    return web::render(request, "edit_product.html",
                       {{"active", phone ? "cellphones" : "stock"},
                        {"item", std::move(*item)},
                        {"return_to", request.query.get("return_to", "stock")}});
  }

  const std::string return_to = request.form.get("return_to", "stock");
  ProductFields fields = read_product_texts(request);
  fields.minimum_quantity = at_least_zero(web::parse_int(request.form.find("minimum_quantity"), 2));
  const bool view_cost = can_view_cost();
  const auto user_id = signed_in_user_id(request);
  json back = {{"item_id", item_id}};
  if (return_to != "stock") back["return_to"] = return_to;
  try {
    SQLite::Database db = store::get_db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    const auto current = active_product(db, item_id);
    if (!current) throw NotFound();
    const int64_t stored_quantity = (*current)["quantity"].get<int64_t>();
    fields.quantity = at_least_zero(web::parse_int(request.form.find("quantity"), stored_quantity));
    fields.cost_price = view_cost ? web::parse_decimal(request.form.find("cost_price"))
                                  : (*current)["cost_price"].get<double>();
    update_product(db, item_id, fields, user_id, core::now_timestamp());
    tx.commit();
  } catch (const SQLite::Exception& error) {
    if (is_constraint_violation(error))
      web::flash(request, "Não foi possível atualizar. Verifique se o IMEI já pertence a outro produto.", "error");
    else
      web::flash(request, std::string("Não foi possível atualizar o produto: ") + error.what(), "error");
    return web::redirect_to("edit_stock_item", back);
  }
  web::flash(request, "Produto atualizado com sucesso.", "success");
  return web::redirect_to(return_endpoint(return_to));
}

web::Response delete_stock_item(web::Request& request) {
  const int64_t item_id = request.path_int("item_id");
  const std::string return_to = request.form.get("return_to", "stock");
  try {
    SQLite::Database db = store::get_db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    const auto item = active_product(db, item_id);
    if (!item) throw NotFound();
    deactivate_product(db, item_id, core::now_timestamp());
    tx.commit();
    web::flash(request,
               (*item)["name"].get<std::string>() + " foi excluído do catálogo. O histórico de vendas foi preservado.",
               "success");
  } catch (const SQLite::Exception& error) {
    web::flash(request, std::string("Não foi possível excluir o produto: ") + error.what(), "error");
  }
  return web::redirect_to(return_endpoint(return_to));
}

web::Response stock_movement(web::Request& request) {
  const int64_t item_id = request.path_int("item_id");
  const std::string movement_type = request.form.get("movement_type", "entrada");
  const int64_t quantity = web::parse_int(request.form.find("quantity"), 0);
  const std::string reason = web::trim(request.form.get("reason"));
  const auto user_id = signed_in_user_id(request);
  try {
    SQLite::Database db = store::get_db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    const ChangeResult result = manual_movement(db, item_id, movement_type, quantity, reason, user_id,
                                                core::now_timestamp());
    tx.commit();
    web::flash(request,
               "Estoque atualizado: " + result.item_name + " agora possui " + std::to_string(result.new_quantity) +
                   " unidade(s).",
               "success");
  } catch (const UserError& error) {
    web::flash(request, error.what(), "error");
  } catch (const SQLite::Exception& error) {
    web::flash(request, error.what(), "error");
  }
  return web::redirect_to("stock");
}

web::Response cellphones(web::Request& request) {
  if (request.method != "POST") {
    const std::string query = web::trim(request.query.get("q"));
    SQLite::Database db = store::get_db();
    json phones = list_phones(db, query);
    if (!can_view_cost()) hide_costs(phones);
    json values = {{"active", "cellphones"}, {"query", query}};
    values["phones"] = std::move(phones);
    return web::render(request, "cellphones.html", std::move(values));
  }

  ProductFields fields;
  fields.brand = text_field(request, "brand");
  fields.model = text_field(request, "model");
  fields.storage = text_field(request, "storage");
  fields.name = phone_name(fields.brand, fields.model, fields.storage);
  fields.category = PHONE_CATEGORY;
  fields.sku = text_field(request, "sku");
  fields.imei = text_field(request, "imei");
  fields.color = text_field(request, "color");
  fields.item_condition = text_field_or(request, "item_condition", "Novo");
  fields.supplier = text_field(request, "supplier");
  fields.location = text_field_or(request, "location", "Vitrine");
  fields.quantity = 1;
  fields.minimum_quantity = 0;
  fields.cost_price = can_view_cost() ? web::parse_decimal(request.form.find("cost_price")) : 0.0;
  fields.sale_price = web::parse_decimal(request.form.find("sale_price"));
  const auto user_id = signed_in_user_id(request);
  try {
    SQLite::Database db = store::get_db();
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    register_product(db, fields, "Cadastro de celular para venda", user_id, core::now_timestamp());
    tx.commit();
    web::flash(request, "Celular cadastrado e disponibilizado para venda.", "success");
  } catch (const SQLite::Exception& error) {
    if (!is_constraint_violation(error)) throw;
    web::flash(request, "Este IMEI já está cadastrado no sistema.", "error");
  }
  return web::redirect_to("cellphones");
}

void register_stock_routes(web::App& app) {
  access::handle(app, "stock", stock);
  access::handle(app, "edit_stock_item", edit_stock_item);
  access::handle(app, "delete_stock_item", delete_stock_item);
  access::handle(app, "stock_movement", stock_movement);
  access::handle(app, "cellphones", cellphones);
}

}  // namespace zv::stock
