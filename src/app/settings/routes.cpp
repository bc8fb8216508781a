/*
 * Shows and saves the company settings and serves the logo. A POST first reads the whole form,
 * then stages a chosen logo, and only then opens the write that stores the values. A refusal at
 * either of the first two steps shows the page again with the typed values and the refused field,
 * before anything is stored. The logo's file name travels as one more setting, which company_logo
 * later reads to find the picture, falling back to the built-in one.
 */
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
#include "app/web/form_pages.h"
#include "app/web/write_action.h"

#include <spdlog/spdlog.h>

namespace zv::settings {
namespace {

namespace fs = std::filesystem;

web::Response back_to_settings() { return web::redirect_to("settings"); }

// The settings page: as stored, or after a refusal with every field as typed (answered 400). A
// chosen logo cannot be kept: the page says it must be chosen again.
web::Response render_settings(web::Request& request, const std::string* refused_field = nullptr) {
  store::Connection db = store::get_db();
  // Stored values come first and typed ones are laid over them, so a setting the form did not send
  // still shows its stored value.
  web::json shown = store::get_settings(db);
  if (!refused_field) return web::render(request, "settings.html", {{"active", "settings"}, {"settings_values", shown}});
  const web::json typed = web::typed_values(request);
  for (const auto& [key, value] : typed.items()) {
    shown[key] = value;
  }
  // An unticked box is not sent at all.
  shown["storage_fee_enabled"] = typed.value("storage_fee_enabled", "0");
  web::json values = {{"active", "settings"},
                 {"settings_values", std::move(shown)},
                 {"logo_dropped", !request.files_of(LOGO_BASENAME).empty()}};
  return web::render_refused(request, "settings.html", std::move(values), *refused_field);
}

web::Response save_settings(web::Request& request) {
  std::string refused_field;
  // Captures refused_field by reference: the page marks whichever field is named there when this
  // is called, not when it is defined.
  const auto refused = [&] { return render_settings(request, &refused_field); };
  std::vector<std::pair<std::string, std::string>> values;
  try {
    // On a throw, refused_field already holds the key of the field being read, which is what the
    // refused page needs.
    values = read_settings_form(request.form, &refused_field);
  } catch (const UserError& error) {
    web::flash(request, error.what(), "error");
    return refused();
  }
  store::StagedFiles staged;
  const auto uploads = request.files_of(LOGO_BASENAME);
  if (!uploads.empty()) {
    // Named before the checks, so that a wrong extension and a failed write both point at the logo
    // field.
    refused_field = LOGO_BASENAME;
    const std::optional<std::string> extension = logo_extension(uploads.front()->filename);
    if (!extension) {
      web::flash(request, "O logotipo deve estar em PNG, JPG, JPEG ou WEBP.", "error");
      return refused();
    }
    // Only the extension comes from the upload: "Logo Final.PNG" is stored as "company_logo.png".
    // A logo of another type therefore gets another file name, and the setting added below has to
    // change with it.
    const std::string name = LOGO_BASENAME + *extension;
    try {
      // Staged beside the current logo, which stays untouched until the settings are committed.
      staged.write(store::paths().upload_dir / name, uploads.front()->content);
    } catch (const StorageError& error) {
      spdlog::error("company logo not written: {}", error.what());
      web::flash(request, "Não foi possível gravar o logotipo na pasta de dados. Nada foi salvo.", "error");
      return refused();
    }
    values.emplace_back("company_logo_filename", name);
    refused_field.clear();
  }
  // On Windows a file being sent cannot be replaced: then only the picture failed, the settings are saved.
  const web::WriteAnswers answers = {
      .refused = back_to_settings,
      .files = &staged,
      .publish_failed_notice =
          "Configurações salvas, mas o logotipo não pôde ser substituído. Tente enviá-lo novamente."};
  // The values, the logo's name among them, and the audit entry go through the same connection in
  // one write action. The staged file is handed over by pointer, so it must live until this call
  // returns.
  return web::write_action(request, answers, [&](SQLite::Database& db) {
    for (const auto& [key, value] : values) store::upsert_setting(db, key, value);
    store::log_action(db, "settings_update", "settings", std::nullopt, "Configurações gerais atualizadas");
    web::flash(request, "Configurações salvas com sucesso.", "success");
    return back_to_settings();
  });
}

web::Response settings(web::Request& request) {
  if (request.method == "POST") return save_settings(request);
  return render_settings(request);
}

std::string logo_setting() {
  try {
    store::Connection db = store::get_db();
    return store::setting_or(store::get_settings(db), "company_logo_filename");
  } catch (const std::exception&) {
    return "";  // the built-in logo stands in whenever the settings cannot be read
  }
}

web::Response company_logo(web::Request&) {
  const std::optional<fs::path> uploaded = uploaded_logo_path(store::paths().upload_dir, logo_setting());
  const fs::path path = uploaded ? *uploaded : web::app().resource_dir() / "static" / "img" / "logo.png";
  web::Response response = web::Response::send_file(path, web::mime_type_for(path));
  // The logo's address stays the same when the picture changes, so browsers must check with the
  // server before reusing their copy.
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

}  // namespace

void register_settings_routes(web::App& app) {
  access::handle(app, "settings", settings);
  access::handle(app, "company_logo", company_logo);
}

}  // namespace zv::settings
