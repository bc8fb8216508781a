// The finance pages: the dashboard, the cash book and the monthly reports, with their CSV exports.
#pragma once
#include "app/web/app.h"

namespace zv::finance {

void register_finance_routes(web::App& app);

}  // namespace zv::finance
