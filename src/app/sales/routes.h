// The point of sale pages: the counter screen, a sale's receipt, and its cancellation.
#pragma once
#include "app/web/app.h"

namespace zv::sales {

web::Response sales(web::Request& request);
web::Response sale_detail(web::Request& request);
web::Response cancel_sale(web::Request& request);

void register_sales_routes(web::App& app);

}  // namespace zv::sales
