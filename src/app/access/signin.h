// Signing in and out, the start page redirect, the health probe and the owner's first access.
#pragma once
#include "app/web/app.h"

#include <string>

namespace zv::access {

void register_signin_routes(web::App& app);

// True while the principal administrator still has no usable password.
bool owner_needs_first_password();

}  // namespace zv::access
