// The client and device pages and the client search answered as JSON.
#pragma once
#include "app/web/app.h"

namespace zv::clients {

void register_client_routes(web::App& app);

web::Response search_clients_api(web::Request& request);
web::Response clients(web::Request& request);
web::Response client_detail(web::Request& request);
web::Response edit_client(web::Request& request);
web::Response devices(web::Request& request);

}  // namespace zv::clients
