// The order pages that read and delete: the order list, the order's page (also its printout and
// its 80 mm receipt), the deletion, and the warranty page.
#pragma once
#include "app/web/app.h"

namespace zv::orders {

web::Response orders(web::Request& request);
web::Response order_detail(web::Request& request);
web::Response delete_order(web::Request& request);
web::Response warranty(web::Request& request);

void register_order_page_routes(web::App& app);

}  // namespace zv::orders
