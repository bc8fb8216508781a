#include "app/settings/routes.h"

#include "app/access/route_table.h"
#include "app/settings/company.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/paths.h"
#include "app/store/settings.h"
#include "app/store/passwords.h"

#include <spdlog/spdlog.h>

#include <fstream>

namespace zv::settings {
namespace {

namespace fs = std::filesystem;

// Writes the bytes to a temporary file beside the target, so that a failed write leaves the
// current logo untouched; the caller renames it into place after the settings are committed.
fs::path write_temporary(const fs::path& folder, const std::string& bytes) {
  fs::create_directories(folder);
  const fs::path temporary = folder / (std::string(".") + LOGO_BASENAME + "-" + store::random_token(12) + ".part");
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw std::runtime_error("could not write " + temporary.string());
  }
  return temporary;
}

web::Response save_settings(web::Request& request) {
  std::vector<std::pair<std::string, std::string>> values = read_settings_form(request.form);
  std::optional<fs::path> temporary;
  fs::path logo_target;
  const auto uploads = request.files_of(LOGO_BASENAME);
  if (!uploads.empty()) {
    const std::optional<std::string> extension = logo_extension(uploads.front()->filename);
    if (!extension) {
      web::flash(request, "O logotipo deve estar em PNG, JPG, JPEG ou WEBP.", "error");
      return web::redirect_to("settings");
    }
    const std::string name = LOGO_BASENAME + *extension;
    logo_target = store::paths().upload_dir / name;
    try {
      temporary = write_temporary(store::paths().upload_dir, uploads.front()->content);
    } catch (const std::exception& error) {
      spdlog::error("company logo not written: {}", error.what());
      web::flash(request, "Não foi possível gravar o logotipo na pasta de dados. Nada foi salvo.", "error");
      return web::redirect_to("settings");
    }
    values.emplace_back("company_logo_filename", name);
  }
  try {
    SQLite::Database db = store::get_db();
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const auto& [key, value] : values) store::upsert_setting(db, key, value);
    store::log_action(db, "settings_update", "settings", std::nullopt, "Configurações gerais atualizadas");
    transaction.commit();
  } catch (...) {
    std::error_code ignored;
    if (temporary) fs::remove(*temporary, ignored);
    throw;
  }
  if (temporary) {
    std::error_code error;
    fs::rename(*temporary, logo_target, error);
    if (error) {
      // The settings are committed; only the picture could not take the place of the old one
      // (on Windows a file being sent cannot be replaced).
      spdlog::error("company logo not moved into place: {}", error.message());
      fs::remove(*temporary, error);
      web::flash(request, "Configurações salvas, mas o logotipo não pôde ser substituído. Tente enviá-lo novamente.",
                 "error");
      return web::redirect_to("settings");
    }
  }
  web::flash(request, "Configurações salvas com sucesso.", "success");
  return web::redirect_to("settings");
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
