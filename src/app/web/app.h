// The web application: route table, request pipeline (permission check, sign-in guard, handler),
// page rendering with the values every page receives, notices and url_for.
#pragma once
#include "app/web/http.h"
#include "app/web/template/template.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zv::web {

using Handler = std::function<Response(Request&)>;

enum class Access { SignInRequired, Public };

struct Route {
  std::string endpoint;
  std::vector<std::string> methods;  // "GET", "POST"
  std::string pattern;               // "/os/<int:order_id>/editar", "/static/<path:filename>"
  Handler handler;
  Access access = Access::SignInRequired;
};

// Runs before the sign-in guard; answers a response to stop the request there (a refusal).
using BeforeHook = std::function<std::optional<Response>(Request&)>;
// Answers whether the user (the signed-in one when null) holds a permission key.
using PermissionCheck = std::function<bool(const std::string& key, const json* user)>;
// Computes one of the values every page receives, from the settings read for that page.
using PageValueProvider = std::function<json(const std::map<std::string, std::string>& settings)>;

// The web part of the application context: route table, templates, the permission check and the
// page values. Thread contract: it is configured (route, mark_unavailable, set_before_hook,
// set_permission_check, add_page_value) on one thread before any server thread starts; from then
// on only its const members are used, from any number of threads at once.
class App {
 public:
  explicit App(std::filesystem::path resource_dir);

  // Registers a route. methods: "GET", "POST" or "GET,POST".
  void route(const std::string& endpoint, const std::string& methods, const std::string& pattern, Handler handler,
             Access access = Access::SignInRequired);
  bool has_endpoint(const std::string& endpoint) const;
  // Endpoints registered only to keep the route table complete (they answer 404): pages hide
  // links to them through the template function page_exists(endpoint).
  void mark_unavailable(const std::string& endpoint) { unavailable_.insert(endpoint); }
  bool page_exists(const std::string& endpoint) const {
    return has_endpoint(endpoint) && !unavailable_.count(endpoint);
  }
  const std::vector<Route>& routes() const { return routes_; }

  // Adds (or replaces) a value every page receives under `name`; the handler's values win over it.
  void add_page_value(const std::string& name, PageValueProvider provider);
  // The page values of the providers, in name order.
  json page_values(const std::map<std::string, std::string>& settings) const;

  void set_before_hook(BeforeHook hook) { before_hook_ = std::move(hook); }
  void set_permission_check(PermissionCheck check) { permission_check_ = std::move(check); }
  bool has_permission(const std::string& key, const json* user = nullptr) const;

  // Matches, checks and runs a request; never throws.
  Response dispatch(Request& request) const;

  // "/os/7/editar?print=1": path parameters fill the pattern, the rest become the query string.
  std::string url_for(const std::string& endpoint, const json& params = json::object()) const;

  tmpl::Environment& templates() { return *templates_; }
  const tmpl::Environment& templates() const { return *templates_; }
  const std::filesystem::path& resource_dir() const { return resource_dir_; }

 private:
  struct CompiledRoute;
  std::vector<Route> routes_;
  std::vector<std::shared_ptr<CompiledRoute>> compiled_;
  std::set<std::string> unavailable_;
  std::map<std::string, PageValueProvider> page_values_;
  BeforeHook before_hook_;
  PermissionCheck permission_check_;
  std::filesystem::path resource_dir_;
  std::unique_ptr<tmpl::Environment> templates_;
};

// The application this process serves, for handlers and helpers that have no other way to it
// (url_for, render, has_permission). Thread contract: set_app runs on the main thread after the
// application is configured and before any server thread starts, and the application outlives every
// thread that serves it; threads only read it. Tests set it again between tests while no server runs.
const App& app();
void set_app(const App* instance);
// The request being dispatched on the calling thread (each thread sees only its own); null outside a
// dispatch.
Request* current_request();

// The signed-in user's row (active = 1), read anew; a stale session is cleared. nullopt: nobody.
// The row holds the password hash: never hand it to a page as it is (render() leaves it out).
std::optional<json> current_user(Request& request);
std::optional<json> current_user();  // for the calling thread's request
// The signed-in user's id, read the same way; nullopt: nobody.
std::optional<int64_t> signed_in_user_id(Request& request);
// Throws Forbidden (answered 403) unless the signed-in user holds the permission.
void require_permission(const std::string& key);

// Renders a page template with the handler's values plus the values every page receives.
Response render(Request& request, const std::string& template_name, json values = json::object(), int status = 200);
// The same, with lists the template reads one row at a time (pages of thousands of rows).
Response render(Request& request, const std::string& template_name, json values, const tmpl::RowStreams& streams);

// Queues a one-time notice ("success", "error", "info") for the next page rendered.
void flash(Request& request, const std::string& message, const std::string& category = "info");

std::string url_for(const std::string& endpoint, const json& params = json::object());
Response redirect_to(const std::string& endpoint, const json& params = json::object());

}  // namespace zv::web
