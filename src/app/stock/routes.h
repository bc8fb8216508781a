// The stock pages: catalogue with filters and totals, product edit and removal, manual movements,
// and the phones for sale.
#pragma once
#include "app/web/app.h"

namespace zv::stock {

web::Response stock(web::Request& request);
web::Response edit_stock_item(web::Request& request);
web::Response delete_stock_item(web::Request& request);
web::Response stock_movement(web::Request& request);
web::Response cellphones(web::Request& request);

void register_stock_routes(web::App& app);

}  // namespace zv::stock
