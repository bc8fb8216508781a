// The access subsystem's pages (users, own password) and the permission check of every request.
#pragma once
#include "app/web/app.h"

namespace zv::access {

// Installs the permission check and landing rule, and registers the user and password pages.
void register_access_routes(web::App& app);

}  // namespace zv::access
