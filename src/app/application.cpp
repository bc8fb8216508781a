#include "app/application.h"

#include "app/access/route_table.h"
#include "app/access/routes.h"
#include "app/access/signin.h"
#include "app/clients/routes.h"
#include "app/finance/routes.h"
#include "app/messages/queue.h"
#include "app/orders/constants.h"
#include "app/orders/routes.h"
#include "app/orders/storage.h"
#include "app/settings/routes.h"
#include "app/stock/routes.h"
#include "app/store/audit.h"
#include "app/web/app.h"

#include <fstream>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace zv::app {
namespace {

std::string session_key;

web::Response static_file(web::Request& request) {
  namespace fs = std::filesystem;
  const fs::path root = fs::weakly_canonical(web::app().resource_dir() / "static");
  const fs::path wanted = fs::weakly_canonical(root / request.path_param("filename"));
  const auto [end, rest] = std::mismatch(root.begin(), root.end(), wanted.begin(), wanted.end());
  if (end != root.end() || !fs::is_regular_file(wanted)) return web::Response::error(404);
  web::Response response = web::Response::send_file(wanted, web::mime_type_for(wanted));
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

web::json string_list(const std::vector<std::string>& items) { return web::json(items); }

web::json pair_list(const std::vector<std::pair<std::string, std::string>>& items) {
  web::json list = web::json::array();
  for (const auto& [key, label] : items) list.push_back({key, label});
  return list;
}

void install_page_values() {
  web::PageValueProviders providers;
  providers.message_pending_count = messages::pending_message_count;
  providers.storage_notice = orders::storage_notice;
  providers.status_labels = string_list(orders::STATUS_LABELS);
  providers.checklist_items = pair_list(orders::CHECKLIST_ITEMS);
  providers.checklist_skip_reasons = string_list(orders::CHECKLIST_SKIP_REASONS);
  web::set_page_value_providers(std::move(providers));
}

void register_routes(web::App& app) {
  app.route("static", "GET", "/static/<path:filename>", static_file, web::Access::Public);
  access::register_signin_routes(app);
  access::register_access_routes(app);
  settings::register_settings_routes(app);
  finance::register_finance_routes(app);
  stock::register_stock_routes(app);
  clients::register_client_routes(app);
  orders::register_order_attachment_routes(app);
  // Keep last: pages without a handler yet answer 404.
  access::register_missing_endpoints(app);
}

}  // namespace

void load_application(const store::Paths& paths) {
  store::configure_paths(paths);
  store::prepare_data_dir(paths);
  session_key = store::read_secret_key(paths);
  auto app = std::make_unique<web::App>(paths.resource_dir);
  register_routes(*app);
  web::set_app(std::move(app));
  install_page_values();
  store::set_current_user_resolver([]() -> std::optional<int64_t> {
    auto user = web::current_user();
    if (!user) return std::nullopt;
    return (*user)["id"].get<int64_t>();
  });
}

void load_application() {
  const auto dir = store::program_dir();
  load_application(store::compute_paths(dir, store::find_resource_dir(dir)));
}

void start_backup_scheduler(const std::string&, const std::string&, const std::string&) {
  // FIXME: automatic backups arrive with the backup module; until then this step does nothing.
}

void write_pid_file(const std::filesystem::path& pid_path) {
  std::ofstream out(pid_path, std::ios::binary | std::ios::trunc);
  out << getpid();
}

void remove_pid_file(const std::filesystem::path& pid_path) {
  std::error_code ignored;
  std::filesystem::remove(pid_path, ignored);
}

std::unique_ptr<web::Server> make_server() { return std::make_unique<web::Server>(web::app(), session_key); }

void serve(const std::string& host, int port) { make_server()->listen(host, port); }

}  // namespace zv::app
