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

// Registers the handler of an endpoint of the table under the table's methods, path and access,
// so that every path is written in one place.
void handle(web::App& app, const std::string& endpoint, web::Handler handler);

// Registers a plain 404 for each endpoint of the table that has no handler yet.
void register_missing_endpoints(web::App& app);

}  // namespace zv::access
