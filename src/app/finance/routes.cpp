#include "app/finance/routes.h"

#include "app/access/route_table.h"
#include "app/core/clock.h"
#include "app/finance/dashboard.h"

namespace zv::finance {
namespace {

web::Response dashboard(web::Request& request) {
  web::json values = *shared_dashboard_figures(core::today());
  values["active"] = "dashboard";
  return web::render(request, "dashboard.html", std::move(values));
}

}  // namespace

void register_finance_routes(web::App& app) { access::handle(app, "dashboard", dashboard); }

}  // namespace zv::finance
