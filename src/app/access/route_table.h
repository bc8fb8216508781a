// Every page of the program with its methods and path. Subsystems register their handlers; any
// endpoint still without one is registered as a 404 so that url_for and the permission table are
// complete from the start.
#pragma once
#include "app/web/app.h"

#include <string>
#include <vector>

namespace zv::access {

struct EndpointInfo {
  std::string endpoint;
  std::string methods;  // "GET", "POST" or "GET,POST"
  std::string path;
  web::Access access = web::Access::SignInRequired;
};

const std::vector<EndpointInfo>& all_endpoints();

// Registers a plain 404 for each endpoint of the table that has no handler yet.
void register_missing_endpoints(web::App& app);

}  // namespace zv::access
