#include "app/finance/routes.h"

#include "app/access/route_table.h"
#include "app/core/clock.h"
#include "app/finance/dashboard.h"
#include "app/store/db.h"

namespace zv::finance {
namespace {

web::Response dashboard(web::Request& request) {
  const std::string today = core::today();
  web::json values;
  {
    SQLite::Database db = store::get_db();
    values = dashboard_figures(db, today, today.substr(0, 7));
  }
  values["active"] = "dashboard";
  return web::render(request, "dashboard.html", std::move(values));
}

}  // namespace

void register_finance_routes(web::App& app) { access::handle(app, "dashboard", dashboard); }

}  // namespace zv::finance
