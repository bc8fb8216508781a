// Every page of the program in one table: methods, path, access, the permission keys for viewing
// and for writing, and its place in the landing order. Subsystems attach their handlers by endpoint
// name; any endpoint still without one answers 404, so that url_for and the permission check are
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
  std::string view_key = "";   // needed for GET and HEAD; empty: none
  std::string write_key = "";  // needed for POST; empty: none
  // Rank among the pages a user is sent to after signing in or after a refusal (the first one the
  // user may view wins); 0: never a landing page.
  int landing = 0;
};

// The table; the paths do not overlap, so the order of the rows does not matter to the router.
const std::vector<EndpointInfo>& all_endpoints();
// The row of an endpoint; nullptr for a name the table does not hold.
const EndpointInfo* find_endpoint(const std::string& endpoint);

// Registers the handler of an endpoint of the table under the table's methods, path and access,
// so that every path is written in one place.
void handle(web::App& app, const std::string& endpoint, web::Handler handler);

// Registers a plain 404 for each endpoint of the table that has no handler yet.
void register_missing_endpoints(web::App& app);

}  // namespace zv::access
