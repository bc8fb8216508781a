/*
 * Answers the requests of the point of sale: it turns forms into calls on the sale operations and
 * their results into pages, notices and redirects. Selling is checked in two steps: the cart and
 * the right to give a discount before the write action starts, then stock, prices and the maximum
 * discount inside it by complete_sale. Both writing handlers hand web::write_action a lambda that
 * works on the connection it is given, plus the answers to use when the work is refused. A
 * completed sale and a cancellation both lead to sale_detail, which reads the stored sale afresh.
 */
#include "app/sales/routes.h"

#include "app/access/route_table.h"
#include "app/core/clock.h"
#include "app/sales/sale.h"
#include "app/store/db.h"
#include "app/store/sequences.h"
#include "app/web/form.h"
#include "app/web/write_action.h"

#include <algorithm>

namespace zv::sales {
namespace {

// Cost prices reach a page only for those who may see them; the counter screen needs none.
void hide_costs(json& rows) {
  // The rows stay as they are for a user with the permission; for the others the key is removed
  // from the data itself, so no template can print it.
  if (web::app().has_permission("stock.view_cost")) return;
  for (json& row : rows) row.erase("cost_price");
}

// Swaps the point for a comma after formatting, so 12.5 becomes "12.5" and then "12,5", while 20
// stays "20".
std::string comma_decimal(double value) {
  std::string text = shortest_number_text(value);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

web::Response refuse(web::Request& request, const std::string& notice) {
  web::flash(request, notice, "error");
  return web::redirect_to("sales");
}

web::Response show_sales(web::Request& request) {
  store::Connection db = store::get_db();
  json products = sellable_products(db);
  hide_costs(products);
  const store::Settings settings = store::get_settings(db);
  // Without this permission the page offers 0 percent, whatever the default in the settings.
  const bool can_discount = web::app().has_permission("sales.discount");
  json values = {{"active", "sales"},
                 {"recent_sales", recent_sales(db)},
                 // Outside a transaction the peek commits at once: it may create the sequence row.
                 {"next_number", store::peek_next_number(db, SALE_SEQUENCE, 0)},
                 {"default_discount_percent", can_discount ? default_discount_percent(settings) : 0.0},
                 {"max_discount_percent", max_discount_percent(settings)}};
  // The percentages as a person types them: "5", "12,5".
  values["default_discount_text"] = comma_decimal(values["default_discount_percent"].get<double>());
  values["max_discount_text"] = comma_decimal(values["max_discount_percent"].get<double>());
  // Copied here before the next statement moves the rows away; in the other order product_data
  // would get the emptied value. Both copies come after hide_costs, so neither holds a cost the
  // user may not see.
  values["product_data"] = products;
  values["products"] = std::move(products);
  return web::render(request, "sales.html", std::move(values));
}

web::Response complete(web::Request& request) {
  // Declared outside the try block because the order takes it over further down.
  std::vector<CartLine> cart;
  try {
    cart = read_cart(request.form.get("cart_json"));
  } catch (const UserError& empty) {
    return refuse(request, empty.what());
  }
  const double percent = web::read_decimal(request.form, "discount_percent", {.min = 0.0, .max = 100.0});
  // Only a discount above 0 needs the permission, so a sale at 0 percent goes through for users
  // without it.
  if (percent > 0.0 && !web::app().has_permission("sales.discount"))
    return refuse(request, "Seu usuário não possui permissão para aplicar descontos.");

  SaleOrder order;
  order.cart = std::move(cart);
  order.discount_percent = percent;
  order.client_name = web::read_text(request.form, "client_name");
  order.client_phone = web::read_text(request.form, "client_phone");
  order.payment_method = request.form.get("payment_method", "Pix");
  order.notes = web::read_text(request.form, "notes");
  order.may_exceed_maximum = web::app().has_permission("settings.edit");
  order.user_id = web::signed_in_user_id(request);
  const web::WriteAnswers answers = {.refused = [] { return web::redirect_to("sales"); },
                                     .lead_in = "Não foi possível concluir a venda: ",
                                     .unexpected = web::Unexpected::Notice};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    // Taken once inside the action, so the sale, its stock movements and its cash row carry the
    // same time.
    order.now = core::now_timestamp();
    const CompletedSale sale = complete_sale(db, order);
    // sale_detail compares the print value with "1" to set print_mode.
    return web::redirect_to("sale_detail", {{"sale_id", sale.id}, {"print", "1"}});
  });
}

}  // namespace

web::Response sales(web::Request& request) {
  if (request.method == "POST") return complete(request);
  return show_sales(request);
}

web::Response sale_detail(web::Request& request) {
  const int64_t sale_id = request.path_int("sale_id");
  store::Connection db = store::get_db();
  auto sale = find_sale(db, sale_id);
  // An id with no sale ends here, before its lines are read.
  if (!sale) throw NotFound();
  json items = sale_lines(db, sale_id);
  hide_costs(items);
  // A discount that is not a number, such as null, shows as 0. It is read before the list below
  // moves the sale out.
  const double percent = (*sale)["discount_percent"].is_number() ? (*sale)["discount_percent"].get<double>() : 0.0;
  json values = {{"active", "sales"},
                 {"discount_percent_text", comma_decimal(percent)},
                 {"sale", std::move(*sale)},
                 {"items", std::move(items)},
                 {"print_mode", request.query.get("print") == "1"},
                 {"paper", request.query.get("papel") == "80mm" ? "80mm" : "a4"}};
  return web::render(request, "sale_detail.html", std::move(values));
}

web::Response cancel_sale(web::Request& request) {
  const int64_t sale_id = request.path_int("sale_id");
  const std::string reason = web::read_text(request.form, "cancellation_reason");
  const auto user_id = web::signed_in_user_id(request);
  const json back = {{"sale_id", sale_id}};
  // The lambda holds a reference to back, which outlives it because write_action is called within
  // this function.
  const web::WriteAnswers answers = {.refused = [&] { return web::redirect_to("sale_detail", back); },
                                     .lead_in = "Não foi possível cancelar a venda: ",
                                     .unexpected = web::Unexpected::Notice};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    try {
      // The five arguments select the domain operation, not this handler. Before "::" only
      // namespaces and types are looked up, so the function named sales does not get in the way.
      const int64_t number = sales::cancel_sale(db, sale_id, reason, user_id, core::now_timestamp());
      web::flash(request,
                 "Venda #" + sale_number_text(number) +
                     " cancelada. Os produtos voltaram ao estoque e o valor foi estornado do caixa.",
                 "success");
    } catch (const AlreadyCancelled& refused) {
      // Nothing is written before this refusal, and its notice has no lead-in.
      web::flash(request, refused.what(), "error");
    }
    // Reached after a success and after the refusal caught above; any other exception, NotFound
    // included, leaves the lambda for write_action to deal with.
    return web::redirect_to("sale_detail", back);
  });
}

void register_sales_routes(web::App& app) {
  access::handle(app, "sales", sales);
  access::handle(app, "sale_detail", sale_detail);
  // The handler shares its name with the domain operation it calls.
  access::handle(app, "cancel_sale", static_cast<web::Response (*)(web::Request&)>(&cancel_sale));
}

}  // namespace zv::sales
