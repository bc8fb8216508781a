/*
 * Answers the requests for the dashboard, the cash book and the reports. Read handlers gather JSON
 * values from the finance modules, then render a template or write the values as CSV. The two
 * handlers that change the cash book read their input first, do the change inside
 * web::write_action and answer with a redirect. The reports page and its export both start from
 * report_values, so they are built from the same queries.
 */
#include "app/finance/routes.h"

#include "app/access/route_table.h"
#include "app/core/clock.h"
#include "app/finance/cash_book.h"
#include "app/finance/csv.h"
#include "app/finance/dashboard.h"
#include "app/finance/reports.h"
#include "app/store/db.h"
#include "app/web/form.h"
#include "app/web/write_action.h"

namespace zv::finance {
namespace {

// Looked up in reports_export before the profit row is written.
constexpr const char* VIEW_PROFIT = "reports.view_profit";

// Built once on first use and returned by reference; the finance page receives the whole map,
// while the export looks labels up through source_label.
const std::map<std::string, std::string>& source_labels() {
  static const std::map<std::string, std::string> labels = {
      {"manual", "Manual"}, {"order", "OS"}, {"sale", "Venda"}, {"sale_cancel", "Cancelamento de venda"}};
  return labels;
}

// A source without a label is shown as stored. The empty default covers a missing key only: a null
// source_type would throw.
std::string source_label(const json& row) {
  const std::string source = row.value("source_type", std::string());
  const auto it = source_labels().find(source);
  return it == source_labels().end() ? source : it->second;
}

// Missing and null become an empty cell; a value that is not a string is written as its JSON text,
// so the number 3 gives "3".
std::string text_of(const json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Null, missing or textual values count as 0, so a money or quantity cell can be formatted without
// further checks.
double number_of(const json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The name goes between the quotes unescaped, so it must hold no quote or line break; the callers
// build it from a fixed word and a date or month.
web::Response csv_download(std::string body, const std::string& name) {
  web::Response response;
  response.body = std::move(body);
  response.content_type = "text/csv; charset=utf-8";
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

web::Response dashboard(web::Request& request) {
  // Dereferencing copies the shared figures, which are const and may be in use by other requests;
  // the page's own key is then added to the copy.
  web::json values = *shared_dashboard_figures(core::today());
  values["active"] = "dashboard";
  return web::render(request, "dashboard.html", std::move(values));
}

// Totals and both lists are read over the same connection, with nothing taken from the shared
// balance that the dashboard uses.
web::Response show_finance(web::Request& request) {
  store::Connection db = store::get_db();
  json values = {{"active", "finance"},
                 {"movements", live_movements(db)},
                 {"deleted_movements", voided_movements(db)},
                 {"totals", totals_json(cash_totals(db))},
                 {"source_labels", source_labels()}};
  return web::render(request, "finance.html", std::move(values));
}

web::Response record_entry(web::Request& request) {
  // A form without a kind is recorded as money going out.
  const std::string kind = request.form.get("kind", CASH_OUT);
  const double amount = web::read_decimal(request.form, "amount");
  const std::string description =
      web::read_text(request.form, "description", {.if_absent = web::Keep::Default}, "Movimentação manual");
  const auto user_id = web::signed_in_user_id(request);
  // A refused entry leads back to the same page as a successful one.
  const web::WriteAnswers answers = {.refused = [] { return web::redirect_to("finance"); }};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    record_manual_entry(db, kind, description, amount, user_id, core::now_timestamp());
    // Placed after the record is made, so an exception from record_manual_entry skips the success
    // message.
    web::flash(request, "Movimentação financeira registrada.", "success");
    return web::redirect_to("finance");
  });
}

// Page and form share one route: POST records an entry, and any other method shows the page.
web::Response finance(web::Request& request) {
  if (request.method == "POST") return record_entry(request);
  return show_finance(request);
}

web::Response finance_delete(web::Request& request) {
  const int64_t movement_id = request.path_int("movement_id");
  const std::string reason = web::read_text(request.form, "deletion_reason");
  const auto user_id = web::signed_in_user_id(request);
  const web::WriteAnswers answers = {.refused = [] { return web::redirect_to("finance"); }};
  // As in record_entry, the success message is set after the change, so a failure in void_movement
  // does not announce a deletion.
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    void_movement(db, movement_id, reason, user_id, core::now_timestamp());
    web::flash(request, "Movimentação excluída dos totais financeiros. O registro foi mantido na auditoria.",
               "success");
    return web::redirect_to("finance");
  });
}

web::Response finance_export(web::Request&) {
  store::Connection db = store::get_db();
  CsvWriter csv;
  // Ten columns serve both lists, so every row below must fill ten cells: live entries leave the
  // three deletion columns empty, and voided ones leave "Lançado por" empty.
  csv.row({"Situação", "Data", "Tipo", "Descrição", "Origem", "Valor", "Lançado por", "Excluído em", "Excluído por",
           "Motivo da exclusão"});
  for (const json& row : live_movements(db, 0)) {
    // Anything other than CASH_IN, a missing kind included, is written as "Saída".
    const bool in = row.value("kind", std::string()) == CASH_IN;
    csv.row({"Ativa", csv_date(text_of(row, "created_at")), in ? "Entrada" : "Saída",
             csv_text(text_of(row, "description")), csv_text(source_label(row)), csv_money(number_of(row, "amount")),
             csv_text(text_of(row, "created_by_name")), "", "", ""});
  }
  for (const json& row : voided_movements(db, 0)) {
    const bool in = row.value("kind", std::string()) == CASH_IN;
    csv.row({"Excluída", csv_date(text_of(row, "created_at")), in ? "Entrada" : "Saída",
             csv_text(text_of(row, "description")), csv_text(source_label(row)), csv_money(number_of(row, "amount")),
             "", csv_date(text_of(row, "deleted_at")), csv_text(text_of(row, "deleted_by_name")),
             csv_text(text_of(row, "deletion_reason"))});
  }
  return csv_download(csv.text(), "financeiro-" + core::today() + ".csv");
}

json report_values(web::Request& request) {
  // The requested month is checked before use; without a well-formed one, the first seven
  // characters of today serve, "2026-03-09" giving "2026-03".
  const std::string month = report_month(request.query.get("month"), core::today().substr(0, 7));
  store::Connection db = store::get_db();
  json values = period_figures(db, month, core::today());
  // Copies the shared stock values into this request's own object, leaving the kept one untouched.
  values.update(*shared_stock_figures(db));
  return values;
}

web::Response reports(web::Request& request) {
  json values = report_values(request);
  values["active"] = "reports";
  return web::render(request, "reports.html", std::move(values));
}

web::Response reports_export(web::Request& request) {
  // operator[] on a const object does not create a missing key, so each key read below must have
  // been set by period_figures or stock_figures.
  const json values = report_values(request);
  const std::string month = values["month"];
  // "2026-03" becomes "03/2026".
  const std::string month_label = month.substr(5, 2) + "/" + month.substr(0, 4);
  CsvWriter csv;
  csv.row({csv_text("Relatório de " + month_label)});
  csv.row({});
  csv.row({"Resumo", "Quantidade", "Valor"});
  csv.row({"Ordens de serviço", std::to_string(values["os_summary"]["total"].get<int64_t>()),
           csv_money(values["os_summary"]["revenue"].get<double>())});
  csv.row({"Vendas concluídas", std::to_string(values["sales_summary"]["total"].get<int64_t>()),
           csv_money(values["sales_summary"]["revenue"].get<double>())});
  csv.row({"Descontos em vendas", "", csv_money(values["sales_summary"]["discounts"].get<double>())});
  // The values hold the profit whatever the user may see, so this test alone decides whether the
  // row appears in the file.
  if (web::app().has_permission(VIEW_PROFIT)) csv.row({"Lucro das vendas", "", csv_money(values["profit"].get<double>())});
  csv.row({});
  csv.row({"Status da OS", "Quantidade"});
  // An order group without a status has a null here, which text_of turns into an empty cell.
  for (const json& row : values["status_rows"])
    csv.row({csv_text(text_of(row, "status")), std::to_string(row["total"].get<int64_t>())});
  csv.row({});
  csv.row({"Produto mais vendido", "Unidades", "Total"});
  // The sums pass through number_of because SUM gives null when all the added values are null.
  for (const json& row : values["top_products"])
    csv.row({csv_text(text_of(row, "description")), csv_number(number_of(row, "quantity")),
             csv_money(number_of(row, "total"))});
  csv.row({});
  csv.row({"Categoria", "Produtos", "Unidades"});
  for (const json& row : values["category_rows"])
    csv.row({csv_text(text_of(row, "category")), csv_number(number_of(row, "products")),
             csv_number(number_of(row, "units"))});
  csv.row({});
  csv.row({"Estoque baixo", "Código", "Quantidade", "Mínimo"});
  for (const json& row : values["low_items"])
    csv.row({csv_text(text_of(row, "name")), csv_text(text_of(row, "sku")), csv_number(number_of(row, "quantity")),
             csv_number(number_of(row, "minimum_quantity"))});
  csv.row({});
  csv.row({"Dia", "OS", "Vendas"});
  for (const json& row : values["daily"])
    csv.row({text_of(row, "label"), csv_money(number_of(row, "os")), csv_money(number_of(row, "sales"))});
  // Named after the month reported, not the day of the download.
  return csv_download(csv.text(), "relatorio-" + month + ".csv");
}

}  // namespace

// Each handler is tied to its route by name; "finance" appears once because finance() itself
// separates POST from the rest.
void register_finance_routes(web::App& app) {
  access::handle(app, "dashboard", dashboard);
  access::handle(app, "finance", finance);
  access::handle(app, "finance_delete", finance_delete);
  access::handle(app, "finance_export", finance_export);
  access::handle(app, "reports", reports);
  access::handle(app, "reports_export", reports_export);
}

}  // namespace zv::finance
