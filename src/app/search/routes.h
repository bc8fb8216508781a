// The quick-find's JSON endpoint.
#pragma once
#include "app/web/app.h"

namespace zv::search {

web::Response quick_find_api(web::Request& request);

void register_search_routes(web::App& app);

}  // namespace zv::search
