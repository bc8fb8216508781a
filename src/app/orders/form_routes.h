// The order form's pages: a new order and the edit of an order, each shown and saved.
#pragma once
#include "app/web/app.h"

namespace zv::orders {

// GET, POST /os/nova
web::Response new_order(web::Request& request);
// GET, POST /os/<order id>/editar
web::Response edit_order(web::Request& request);

void register_order_form_routes(web::App& app);

}  // namespace zv::orders
