// The order pages' routes that belong to the attachments: the order's files served back to the pages.
#pragma once
#include "app/web/app.h"

namespace zv::orders {

// GET /uploads/<order id>/<file name>: a file of the order's folder, never anything outside it.
web::Response uploaded_file(web::Request& request);

void register_order_attachment_routes(web::App& app);

}  // namespace zv::orders
