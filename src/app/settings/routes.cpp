#include "app/settings/routes.h"

#include "app/access/route_table.h"
#include "app/core/errors.h"
#include "app/settings/company.h"
#include "app/settings/settings_form.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/paths.h"
#include "app/store/settings.h"
#include "app/store/staged_files.h"
#include "app/web/write_action.h"

#include <spdlog/spdlog.h>

namespace zv::settings {
namespace {

namespace fs = std::filesystem;

web::Response back_to_settings() { return web::redirect_to("settings"); }

web::Response save_settings(web::Request& request) {
  std::vector<std::pair<std::string, std::string>> values = read_settings_form(request.form);
  store::StagedFiles staged;
  const auto uploads = request.files_of(LOGO_BASENAME);
  if (!uploads.empty()) {
    const std::optional<std::string> extension = logo_extension(uploads.front()->filename);
    if (!extension) {
      web::flash(request, "O logotipo deve estar em PNG, JPG, JPEG ou WEBP.", "error");
      return back_to_settings();
    }
    const std::string name = LOGO_BASENAME + *extension;
    try {
      // Staged beside the current logo, which stays untouched until the settings are committed.
      staged.write(store::paths().upload_dir / name, uploads.front()->content);
    } catch (const StorageError& error) {
      spdlog::error("company logo not written: {}", error.what());
      web::flash(request, "Não foi possível gravar o logotipo na pasta de dados. Nada foi salvo.", "error");
      return back_to_settings();
    }
    values.emplace_back("company_logo_filename", name);
  }
  // On Windows a file being sent cannot be replaced: then only the picture failed, the settings are saved.
  const web::WriteAnswers answers = {
      .refused = back_to_settings,
      .files = &staged,
      .publish_failed_notice =
          "Configurações salvas, mas o logotipo não pôde ser substituído. Tente enviá-lo novamente."};
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    for (const auto& [key, value] : values) store::upsert_setting(db, key, value);
    store::log_action(db, "settings_update", "settings", std::nullopt, "Configurações gerais atualizadas");
    web::flash(request, "Configurações salvas com sucesso.", "success");
    return back_to_settings();
  });
}

web::Response settings(web::Request& request) {
  if (request.method == "POST") return save_settings(request);
  SQLite::Database db = store::get_db();
  return web::render(request, "settings.html", {{"active", "settings"}, {"settings_values", store::get_settings(db)}});
}

std::string logo_setting() {
  try {
    SQLite::Database db = store::get_db();
    return store::setting_or(store::get_settings(db), "company_logo_filename");
  } catch (const std::exception&) {
    return "";  // the built-in logo stands in whenever the settings cannot be read
  }
}

web::Response company_logo(web::Request&) {
  const std::optional<fs::path> uploaded = uploaded_logo_path(store::paths().upload_dir, logo_setting());
  const fs::path path = uploaded ? *uploaded : web::app().resource_dir() / "static" / "img" / "logo.png";
  web::Response response = web::Response::send_file(path, web::mime_type_for(path));
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

}  // namespace

void register_settings_routes(web::App& app) {
  access::handle(app, "settings", settings);
  access::handle(app, "company_logo", company_logo);
}

}  // namespace zv::settings
