// The company settings page and the public logo route.
#pragma once
#include "app/web/app.h"

namespace zv::settings {

void register_settings_routes(web::App& app);

}  // namespace zv::settings
