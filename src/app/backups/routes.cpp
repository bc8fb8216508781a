#include "app/backups/routes.h"

#include "app/access/permissions.h"
#include "app/access/route_table.h"
#include "app/access/session_generation.h"
#include "app/access/signin.h"
#include "app/core/constants.h"
#include "app/core/errors.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/init_db.h"
#include "app/store/passwords.h"
#include "app/store/paths.h"
#include "app/store/settings.h"
#include "app/web/parsers.h"
#include "app/web/write_action.h"
#include "backup_manager/backup_manager.h"
#include "backup_manager/restore.h"
#include "backup_manager/scheduler.h"
#include "platform/platform.h"

#include <algorithm>
#include <fstream>
#include <mutex>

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
  store::Connection db = store::get_db();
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

web::Response back_to_backups() { return web::redirect_to("backups"); }

web::Response save_backup_settings(web::Request& request) {
  const auto values = read_backup_settings_form(request.form);
  const web::WriteAnswers answers = {.refused = back_to_backups,
                                     .lead_in = "Não foi possível salvar as configurações de backup: "};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    for (const auto& [key, value] : values) store::upsert_setting(db, key, value);
    store::log_action(db, "backup_settings_update", "settings", std::nullopt,
                      "Configurações de backup automático atualizadas");
    web::flash(request, "Configurações de backup salvas.", "success");
    return back_to_backups();
  });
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
  std::string name;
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
    name = record.at("last_backup_name").get<std::string>();
  } catch (const std::exception& error) {
    web::flash(request, std::string("Não foi possível criar o backup: ") + error.what(), "error");
    return back_to_backups();
  }
  // The archive is made and verified by now; only its log entry is written here.
  const web::WriteAnswers answers = {.refused = back_to_backups,
                                     .lead_in = "Backup criado (" + name + "), mas o registro de atividade falhou: ",
                                     .unexpected = web::Unexpected::Notice};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    store::log_action(db, "backup_manual", "backup", std::nullopt, name);
    web::flash(request, "Backup criado e verificado: " + name, "success");
    return back_to_backups();
  });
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

// An archive the page lists: a plain name of the backup folder with an archive prefix and ".zip" (so
// never a ".zip.partial" still being written). Anything else answers nothing.
std::optional<fs::path> listed_archive(const std::string& name) {
  const fs::path plain(std::u8string(name.begin(), name.end()));
  if (name.empty() || utf8(plain.filename()) != name || plain.has_root_name() ||
      name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..")
    return std::nullopt;
  if (!backup_manager::is_backup_archive_name(name)) return std::nullopt;
  const fs::path path = backup_folder(current_settings()) / plain;
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  return path;
}

// Only an archive the page lists can be downloaded.
web::Response download_backup(web::Request& request) {
  if (!allowed("backups.view")) return web::Response::error(403);
  const std::string name = request.path_param("filename");
  const auto path = listed_archive(name);
  if (!path) return web::Response::error(404);
  return web::Response::send_file(*path, web::mime_type_for(*path), true, name);
}

// --- Restoring an archive ---------------------------------------------------------------------

// One restore request at a time, checks included: the first-access condition is read and acted on
// under it, so two visitors cannot both pass it.
std::mutex RESTORE_REQUESTS;

// An uploaded archive held in a file of the data folder for the length of the restore.
struct UploadedArchive {
  fs::path path;
  ~UploadedArchive() {
    std::error_code ignored;
    if (!path.empty()) fs::remove(path, ignored);
  }
};

// The name the browser sent, without any folder part (it names the archive in the notices and the
// log, and tells a legacy archive by its prefix; it is never used as a path).
std::string uploaded_name(const std::string& sent) {
  const size_t slash = sent.find_last_of("/\\");
  const std::string name = web::trim(slash == std::string::npos ? sent : sent.substr(slash + 1));
  return name.empty() ? "backup.zip" : name;
}

// "Os dados de 14/12/2026 21:30 foram restaurados." from the archive's own date, else the listed file's
// date, else its name.
std::string restored_text(const backup_manager::RestoreResult& result, const std::string& file_date) {
  const std::string date = !result.archive_created_at.empty() ? result.archive_created_at : file_date;
  if (!date.empty()) return "Os dados de " + web::brdate_filter(date, true) + " foram restaurados. Entre novamente.";
  return "Os dados do backup " + result.archive_name + " foram restaurados. Entre novamente.";
}

// Restores `archive` over the live data and signs everyone out. Refusals and failures become a
// notice and the answer `refused`; nothing has changed then (restore_backup undoes a late failure).
web::Response run_restore(web::Request& request, const fs::path& archive, const std::string& name,
                          const std::string& file_date, const std::function<web::Response()>& refused) {
  const store::Settings settings = current_settings();
  backup_manager::RestoreRequest restore;
  restore.archive = archive;
  restore.archive_name = name;
  restore.data_dir = store::paths().data_dir;
  restore.db_path = store::paths().db_path;
  restore.backup_dir = backup_folder(settings);
  restore.retention_count =
      static_cast<int>(clamped(store::setting_or(settings, "backup_retention_count", "30"), 3, 200));
  restore.app_version = APP_VERSION;
  // Runs on the restored file once it is live. This is not a write action: the restore replaced the
  // whole database file through SQLite's backup interface, which no transaction can hold, and
  // what follows is the start-up preparation, which opens its own transactions as at start-up. A
  // failure here is undone by restore_backup, which copies the safety archive back in.
  restore.prepare_database = [&name](const fs::path&) {
    // First: from the moment the restored accounts are live, no earlier sign-in may act on them.
    access::advance_session_generation(store::paths().data_dir);
    store::init_db();
    store::Connection db = store::get_db();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // No user: the restoring account belongs to the replaced data, its id may name someone else.
    store::log_action(db, "backup_restore", "backup", std::nullopt, name, std::nullopt);
    transaction.commit();
  };
  // The request's own sign-in would be taken as the log entry's author; it ends with the restore.
  const web::json session_before = request.session.data;
  request.session.clear();
  try {
    const auto result = backup_manager::restore_backup(restore);
    request.session.clear();
    web::flash(request, restored_text(result, file_date), "success");
    return web::redirect_to("login");
  } catch (const std::exception& error) {
    request.session.data = session_before;
    request.session.modified = true;
    web::flash(request, std::string("Não foi possível restaurar o backup: ") + error.what(), "error");
    return refused();
  }
}

// The archive of a request's "archive" file field as a file: the server's temporary file when it
// wrote the upload to one as it came (it removes that file after the answer), else the content
// written into the data folder. Nothing when the field is empty.
std::optional<std::pair<std::string, fs::path>> save_upload(const web::Request& request, UploadedArchive& held) {
  const auto files = request.files_of("archive");
  if (files.empty()) return std::nullopt;
  if (const auto& spooled = files.front()->spooled_path) {
    std::error_code ec;
    if (fs::file_size(*spooled, ec) == 0 || ec) return std::nullopt;
    return std::make_pair(uploaded_name(files.front()->filename), *spooled);
  }
  if (files.front()->content.empty()) return std::nullopt;
  held.path = store::paths().data_dir / (".zelto_restore_upload_" + store::random_token(16) + ".zip");
  std::ofstream out(held.path, std::ios::binary | std::ios::trunc);
  out.write(files.front()->content.data(), static_cast<std::streamsize>(files.front()->content.size()));
  out.close();
  if (!out) throw StorageError("Não foi possível gravar o arquivo enviado na pasta de dados.");
  return std::make_pair(uploaded_name(files.front()->filename), held.path);
}

web::Response restore_listed_backup(web::Request& request) {
  if (!allowed("backups.manage")) return web::Response::error(403);
  const std::string name = request.path_param("filename");
  std::lock_guard lock(RESTORE_REQUESTS);
  const auto path = listed_archive(name);
  if (!path) {
    web::flash(request, "O arquivo de backup " + name + " não está mais na pasta de backups.", "error");
    return web::redirect_to("backups");
  }
  std::string file_date;
  for (const auto& file : backup_manager::list_backup_files(path->parent_path()))
    if (file.name == name) file_date = file.modified_at;
  return run_restore(request, *path, name, file_date, [] { return web::redirect_to("backups"); });
}

web::Response restore_uploaded_backup(web::Request& request) {
  if (!allowed("backups.manage")) return web::Response::error(403);
  std::lock_guard lock(RESTORE_REQUESTS);
  UploadedArchive held;
  const auto upload = save_upload(request, held);
  if (!upload) {
    web::flash(request, "Escolha o arquivo de backup (.zip) a restaurar.", "error");
    return web::redirect_to("backups");
  }
  return run_restore(request, upload->second, upload->first, "", [] { return web::redirect_to("backups"); });
}

// The only write open to a visitor who has not signed in: a new installation whose owner has not
// chosen a password yet may bring a shop back from an archive. Once the owner has a password (set
// here or restored), this answers 403 like any other refused write.
web::Response first_access_restore(web::Request& request) {
  if (web::current_user(request)) return web::redirect_to("dashboard");
  std::lock_guard lock(RESTORE_REQUESTS);
  if (!access::owner_needs_first_password()) return web::Response::error(403);
  UploadedArchive held;
  const auto upload = save_upload(request, held);
  if (!upload) {
    web::flash(request, "Escolha o arquivo de backup (.zip) a restaurar.", "error");
    return web::redirect_to("login");
  }
  return run_restore(request, upload->second, upload->first, "", [] { return web::redirect_to("login"); });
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
  access::handle(app, "restore_listed_backup", restore_listed_backup);
  access::handle(app, "restore_uploaded_backup", restore_uploaded_backup);
  access::handle(app, "first_access_restore", first_access_restore);
}

}  // namespace zv::backups
