// Signing in and out, the start page redirect, the health probe and the owner's first access.
#pragma once
#include "app/web/app.h"

#include <functional>
#include <string>

namespace zv::access {

void register_signin_routes(web::App& app);

// Where a user lands after signing in; the permission module installs the real rule.
void set_landing_endpoint(std::function<std::string()> landing);

// True while the principal administrator still has no usable password.
bool owner_needs_first_password();

}  // namespace zv::access
