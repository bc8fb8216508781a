#include "app/backups/routes.h"

#include "app/access/permissions.h"
#include "app/access/route_table.h"
#include "app/core/constants.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/paths.h"
#include "app/store/settings.h"
#include "app/web/parsers.h"
#include "backup_manager/backup_manager.h"
#include "backup_manager/scheduler.h"
#include "platform/platform.h"

#include <algorithm>

namespace zv::backups {
namespace {

namespace fs = std::filesystem;

constexpr int LISTED_ARCHIVES = 30;

std::string utf8(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

int64_t clamped(const std::optional<std::string>& text, int64_t minimum, int64_t maximum) {
  return std::clamp<int64_t>(web::parse_int(text, 30), minimum, maximum);
}

fs::path backup_folder(const store::Settings& settings) {
  return backup_manager::resolve_backup_directory(store::setting_or(settings, "backup_directory"));
}

store::Settings current_settings() {
  SQLite::Database db = store::get_db();
  return store::get_settings(db);
}

// "há 5 minutos", "há 3 horas", "há 2 dias".
std::string age_text(double seconds) {
  const auto count = [](int64_t n, const char* one, const char* many) {
    return "há " + std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const auto whole = static_cast<int64_t>(seconds);
  if (whole < 60) return "há menos de um minuto";
  if (whole < 3600) return count(whole / 60, "minuto", "minutos");
  if (whole < 86400) return count(whole / 3600, "hora", "horas");
  return count(whole / 86400, "dia", "dias");
}

bool allowed(const char* key) { return access::has_permission(key); }

web::Response save_backup_settings(web::Request& request) {
  const auto values = read_backup_settings_form(request.form);
  SQLite::Database db = store::get_db();
  SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
  for (const auto& [key, value] : values) store::upsert_setting(db, key, value);
  store::log_action(db, "backup_settings_update", "settings", std::nullopt,
                    "Configurações de backup automático atualizadas");
  transaction.commit();
  web::flash(request, "Configurações de backup salvas.", "success");
  return web::redirect_to("backups");
}

web::Response backups(web::Request& request) {
  if (!allowed("backups.view")) return web::Response::error(403);
  if (request.method == "POST") {
    if (!allowed("backups.manage")) return web::Response::error(403);
    return save_backup_settings(request);
  }
  const store::Settings settings = current_settings();
  const web::json status = backup_manager::read_backup_status(store::paths().data_dir);
  // The page polls its own address for the status while a backup runs.
  if (request.wants_json()) return web::Response::json_body({{"backup_status", status}});
  const fs::path folder = backup_folder(settings);
  // How old the last good backup is, and whether the automatic backups have fallen behind.
  std::string last_success_age;
  bool overdue = false;
  const auto last_success = status.value("last_success_at", web::json());
  if (last_success.is_string()) {
    if (auto seconds = backup_manager::_seconds_since(last_success.get<std::string>())) {
      last_success_age = age_text(*seconds);
      const int64_t interval = clamped(store::setting_or(settings, "backup_interval_minutes", "30"), 5, 1440);
      overdue = *seconds > 2.0 * static_cast<double>(interval) * 60.0;
    }
  }
  web::json files = web::json::array();
  for (const auto& file : backup_manager::list_backup_files(folder, LISTED_ARCHIVES))
    files.push_back(web::json(backup_manager::to_json(file)));
  return web::render(request, "backups.html",
                     {{"active", "backups"},
                      {"settings_values", settings},
                      {"backup_status", status},
                      {"backup_folder", utf8(folder)},
                      {"backup_files", std::move(files)},
                      {"last_success_age", last_success_age},
                      {"backup_overdue", overdue}});
}

// The request waits for the whole backup (also behind a scheduled one); the page shows its progress
// meanwhile by polling the status.
web::Response create_manual_backup(web::Request& request) {
  if (!allowed("backups.manage")) return web::Response::error(403);
  try {
    const store::Settings settings = current_settings();
    backup_manager::BackupRequest backup;
    backup.data_dir = store::paths().data_dir;
    backup.db_path = store::paths().db_path;
    backup.backup_dir = backup_folder(settings);
    backup.retention_count =
        static_cast<int>(clamped(store::setting_or(settings, "backup_retention_count", "30"), 3, 200));
    backup.reason = "manual";
    backup.app_version = APP_VERSION;
    const auto record = backup_manager::create_backup(backup);
    const std::string name = record.at("last_backup_name").get<std::string>();
    SQLite::Database db = store::get_db();
    SQLite::Transaction transaction(db);
    store::log_action(db, "backup_manual", "backup", std::nullopt, name);
    transaction.commit();
    web::flash(request, "Backup criado e verificado: " + name, "success");
  } catch (const std::exception& error) {
    web::flash(request, std::string("Não foi possível criar o backup: ") + error.what(), "error");
  }
  return web::redirect_to("backups");
}

web::Response open_backups_folder(web::Request& request) {
  if (!allowed("backups.view")) return web::Response::error(403);
  fs::path folder;
  try {
    folder = backup_folder(current_settings());
    fs::create_directories(folder);
    platform::open_in_file_manager(folder);
    web::flash(request, "A pasta de backups foi aberta no computador.", "success");
  } catch (const std::exception& error) {
    web::flash(request, "Pasta de backups: " + utf8(folder) + ". Erro ao abrir: " + error.what(), "error");
  }
  return web::redirect_to("backups");
}

// Only an archive the page lists can be downloaded: a plain name of the backup folder with an archive
// prefix and ".zip" (so never a ".zip.partial" still being written).
web::Response download_backup(web::Request& request) {
  if (!allowed("backups.view")) return web::Response::error(403);
  const std::string name = request.path_param("filename");
  const fs::path plain(std::u8string(name.begin(), name.end()));
  if (name.empty() || utf8(plain.filename()) != name || plain.has_root_name() ||
      name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..")
    return web::Response::error(404);
  if (!backup_manager::is_backup_archive_name(name)) return web::Response::error(404);
  const fs::path path = backup_folder(current_settings()) / plain;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return web::Response::error(404);
  return web::Response::send_file(path, web::mime_type_for(path), true, name);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_backup_settings_form(const web::FieldList& form) {
  const auto switch_value = [&](const char* name) { return form.get(name) == "1" ? "1" : "0"; };
  return {{"backup_enabled", switch_value("backup_enabled")},
          {"backup_on_startup", switch_value("backup_on_startup")},
          {"backup_interval_minutes", std::to_string(clamped(form.find("backup_interval_minutes"), 5, 1440))},
          {"backup_retention_count", std::to_string(clamped(form.find("backup_retention_count"), 3, 200))},
          {"backup_directory", web::trim(form.get("backup_directory"))}};
}

void register_backup_routes(web::App& app) {
  access::handle(app, "backups", backups);
  access::handle(app, "create_manual_backup", create_manual_backup);
  access::handle(app, "open_backups_folder", open_backups_folder);
  access::handle(app, "download_backup", download_backup);
}

}  // namespace zv::backups
