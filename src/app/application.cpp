/*
 * Builds the web application once and runs it: folders and session key first, then routes and page
 * values, then the global hooks that request handlers reach through web::app(). The finished
 * Context is handed out as const, and the server and backup scheduler take their paths, key and
 * route table from it. Static files are answered here, while the other pages come from each area's
 * own registration function. Loading has to finish before a server is made, since the server
 * borrows the Context's web application.
 */
#include "app/application.h"

#include "app/access/route_table.h"
#include "app/access/routes.h"
#include "app/backups/routes.h"
#include "app/access/signin.h"
#include "app/clients/routes.h"
#include "app/finance/routes.h"
#include "app/messages/routes.h"
#include "app/messages/queue.h"
#include "app/orders/constants.h"
#include "app/orders/form_routes.h"
#include "app/orders/list_routes.h"
#include "app/orders/routes.h"
#include "app/orders/storage.h"
#include "app/sales/routes.h"
#include "app/search/routes.h"
#include "app/settings/routes.h"
#include "app/stock/routes.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/staged_files.h"
#include "app/web/app.h"
#include "backup_manager/scheduler.h"
#include "platform/platform.h"

#include <fstream>

namespace zv::app {
namespace {

// Both paths are made canonical before they are compared, so ".." and symbolic links are resolved
// first. The comparison goes component by component: with root /r/static, a wanted path of
// /r/static2/a.css differs at the last root component and answers 404, though it shares the same
// leading characters.
web::Response static_file(web::Request& request) {
  namespace fs = std::filesystem;
  const fs::path root = fs::weakly_canonical(web::app().resource_dir() / "static");
  const fs::path wanted = fs::weakly_canonical(root / request.path_param("filename"));
  const auto [end, rest] = std::mismatch(root.begin(), root.end(), wanted.begin(), wanted.end());
  if (end != root.end() || !fs::is_regular_file(wanted)) return web::Response::error(404);
  web::Response response = web::Response::send_file(wanted, web::mime_type_for(wanted));
  // no-cache lets the browser keep its copy but makes it ask again before using it, so a changed
  // stylesheet or script shows up without a new file name.
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

web::json string_list(const std::vector<std::string>& items) { return web::json(items); }

// Gives a list of two-element arrays, [[key, label], ...], which keeps the order of the items.
// Starting from json::array() makes an empty input come out as [] rather than null.
web::json pair_list(const std::vector<std::pair<std::string, std::string>>& items) {
  web::json list = web::json::array();
  for (const auto& [key, label] : items) list.push_back({key, label});
  return list;
}

// The value is moved into the closure once and copied out at each call; the settings argument is
// ignored.
web::PageValueProvider constant(web::json value) {
  return [value = std::move(value)](const store::Settings&) { return value; };
}

void add_page_values(web::App& app) {
  app.add_page_value("message_pending_count", [](const store::Settings&) {
    return web::json(messages::pending_message_count());
  });
  app.add_page_value("storage_notice",
                     [](const store::Settings& settings) { return web::json(orders::storage_notice(settings)); });
  app.add_page_value("status_labels", constant(string_list(orders::STATUS_LABELS)));
  app.add_page_value("checklist_items", constant(pair_list(orders::CHECKLIST_ITEMS)));
  app.add_page_value("checklist_skip_reasons", constant(string_list(orders::CHECKLIST_SKIP_REASONS)));
}

void register_routes(web::App& app) {
  access::handle(app, "static", static_file);
  access::register_signin_routes(app);
  access::register_access_routes(app);
  settings::register_settings_routes(app);
  finance::register_finance_routes(app);
  stock::register_stock_routes(app);
  sales::register_sales_routes(app);
  clients::register_client_routes(app);
  backups::register_backup_routes(app);
  orders::register_order_attachment_routes(app);
  messages::register_message_routes(app);
  orders::register_order_form_routes(app);
  orders::register_order_page_routes(app);
  search::register_search_routes(app);
  // Keep last: pages without a handler yet answer 404.
  access::register_missing_endpoints(app);
}

}  // namespace

// The order matters: the data folder is prepared before the upload folder is swept and the key is
// read, and the routes are registered before set_app publishes the application.
std::shared_ptr<const Context> load_application() {
  auto context = std::make_shared<Context>();
  context->paths = store::paths();
  store::prepare_data_dir(context->paths);
  store::remove_abandoned_stages(context->paths.upload_dir, std::chrono::hours(24));
  context->session_key = store::read_secret_key(context->paths);
  context->web = std::make_unique<web::App>(context->paths.resource_dir);
  register_routes(*context->web);
  add_page_values(*context->web);
  web::set_app(context->web.get());
  // Without a signed-in user the resolver answers nullopt, so the absence of a user is passed on
  // as such and not as an id of 0.
  store::set_current_user_resolver([]() -> std::optional<int64_t> {
    auto user = web::current_user();
    if (!user) return std::nullopt;
    return (*user)["id"].get<int64_t>();
  });
  return context;
}

void start_backup_scheduler(const Context& context, const std::string& app_version) {
  backup_manager::start_backup_scheduler(context.paths.data_dir, context.paths.db_path, app_version);
}

void stop_backup_scheduler() { backup_manager::stop_backup_scheduler(); }

void write_pid_file(const std::filesystem::path& pid_path) {
  std::ofstream out(pid_path, std::ios::binary | std::ios::trunc);
  out << platform::current_process_id();
}

// The error_code overload keeps remove from throwing, so a shutdown is not interrupted by a file
// that is already gone or locked.
void remove_pid_file(const std::filesystem::path& pid_path) {
  std::error_code ignored;
  std::filesystem::remove(pid_path, ignored);
}

// The upload paths are looked up from the endpoint names through url_for, so the large-body
// allowance follows the route table if an address changes. This needs the routes to be registered
// already.
std::unique_ptr<web::Server> make_server(const Context& context) {
  auto server = std::make_unique<web::Server>(*context.web, context.session_key);
  web::LargeUploads archives{.paths = {}, .max_bytes = backups::MAX_ARCHIVE_UPLOAD_BYTES, .folder = context.paths.data_dir};
  for (const char* endpoint : backups::ARCHIVE_UPLOAD_ENDPOINTS) archives.paths.push_back(context.web->url_for(endpoint));
  server->accept_large_uploads(std::move(archives));
  return server;
}

// The server is a temporary that is destroyed at the end of the listen statement, so it is gone
// before the kept connections are closed.
void serve(const Context& context, const std::string& host, int port) {
  make_server(context)->listen(host, port);
  store::close_kept_connections();  // the last one to close folds the log back into the file
}

}  // namespace zv::app
