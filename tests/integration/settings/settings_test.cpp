// The settings form's parsing and bounds, the logo upload and the logo route with its fallback.
#include "app/core/errors.h"
#include "app/settings/company.h"
#include "app/settings/settings_form.h"
#include "app/store/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

namespace zv::settings {
namespace {

namespace fs = std::filesystem;
using test::Fields;

// The user the tests post as unless they pass another, and the one the log entry must name.
constexpr int64_t OWNER_ID = 1;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so comparing with known content also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Calls the application directly, without a port. A test posts the form with post, then looks at
// the settings through stored, at the image through logo and at the upload folder on disk.
class Settings : public ::testing::Test {
 protected:
  // Keeps the request beside the response, because notices for the next page are queued in the
  // request's session.
  struct Result {
    web::Response response;
    web::Request request;
    // Queued for the next page, or shown on the page answered (a refused form comes back at once).
    bool has_notice(const std::string& text) const {
      // A queued notice is a pair of category and text, hence index 1. Without any notice the key
      // is missing, and the empty array makes the loop run zero times.
      for (const auto& notice : request.session.data.value("_flashes", nlohmann::json::array()))
        if (notice[1] == text) return true;
      return response.body.find(text) != std::string::npos;
    }
  };

  // A settings post as the browser sends it: the whole form, plus an optional logo file.
  Result post(const Fields& changes, std::optional<std::pair<std::string, std::string>> logo = std::nullopt,
              int64_t user_id = OWNER_ID) {
    Result result;
    result.request.method = "POST";
    result.request.path = "/configuracoes";
    // Read before the form is built, so that fields the test leaves alone are sent back with their
    // present values.
    const store::Settings current = stored();
    // Every field but the storage_fee_enabled checkbox is listed. A browser leaves an unticked box
    // out, and so does this form unless a test adds it, which turns the fee off.
    for (const char* key : {"company_name", "company_legal_name", "company_cnpj", "company_phone", "company_email",
                            "company_address", "company_document_footer", "default_warranty_days",
                            "warranty_covered_text", "warranty_not_covered_text", "default_delivery_days",
                            "default_minimum_stock", "default_sale_discount_percent", "max_sale_discount_percent",
                            "storage_grace_days", "storage_fee_percent", "storage_fee_text", "google_review_url",
                            "review_delay_days", "ready_message_template", "review_message_template"}) {
      // A field named in changes must not be added here too, or the form would carry it twice with
      // different values.
      bool changed = false;
      for (const auto& [name, value] : changes) changed = changed || name == key;
      if (!changed) result.request.form.add(key, store::setting_or(current, key));
    }
    for (const auto& [name, value] : changes) result.request.form.add(name, value);
    // The declared type is the same for all uploads, so the type served later cannot have come
    // from it.
    if (logo) result.request.files.push_back({"company_logo", logo->first, "application/octet-stream", logo->second, std::nullopt});
    result.request.session.set_user_id(user_id);
    // Dispatches the request held in the result, not a copy, so that has_notice sees what the
    // handler put in its session.
    result.response = web::app().dispatch(result.request);
    return result;
  }

  // Opens its own connection at each call and so sees only what has been committed.
  store::Settings stored() {
    SQLite::Database db = app.db();
    return store::get_settings(db);
  }

  // No user is set in the session, so these requests also show that the logo is served to someone
  // who is not signed in.
  web::Response logo() {
    web::Request request;
    request.method = "GET";
    request.path = "/identidade/logotipo";
    return web::app().dispatch(request);
  }

  // ZV_SOURCE_DIR must be defined by the build, as the image is taken from the source tree.
  fs::path builtin_logo() const { return fs::path(ZV_SOURCE_DIR) / "static" / "img" / "logo.png"; }

  test::TestApp app;
};

// Posts one field at a time and compares the text that would be stored for it.
TEST(SettingsForm, ReadsAndBoundsEveryField) {
  struct Case {
    std::string field, posted, stored;
  };
  // With a comma present, dots only group thousands: "R$ 1.234,5" is 1234.5, while "12.5" without
  // a comma keeps its dot as the decimal. Discounts stop at 100, but the storage fee may go above
  // it, as 250 shows. Unreadable or empty days fall back to the field's default, and those below
  // the minimum are raised to it: 0 for the warranty, 1 for the grace days. Only an exact "1"
  // ticks the box.
  const std::vector<Case> cases = {
      {"default_sale_discount_percent", "7,5", "7.5"},
      {"default_sale_discount_percent", "150", "100.0"},
      {"default_sale_discount_percent", "-3", "0.0"},
      {"default_sale_discount_percent", "5", "5.0"},
      {"default_sale_discount_percent", "abc", "0.0"},
      {"max_sale_discount_percent", "12.5", "12.5"},
      {"storage_fee_percent", "250", "250.0"},
      {"storage_fee_percent", "-1", "0.0"},
      {"storage_fee_percent", "R$ 1.234,5", "1234.5"},
      {"storage_grace_days", "0", "1"},
      {"storage_grace_days", "", "30"},
      {"storage_grace_days", "45", "45"},
      {"default_warranty_days", "abc", "90"},
      {"default_warranty_days", "-5", "0"},
      {"default_warranty_days", " 180 ", "180"},
      {"default_delivery_days", "1.5", "2"},
      {"default_minimum_stock", "", "2"},
      {"review_delay_days", "x", "3"},
      {"storage_fee_enabled", "1", "1"},
      {"storage_fee_enabled", "on", "0"},
      {"storage_fee_enabled", "1 ", "0"},
      {"company_name", "  Loja do Zé  ", "Loja do Zé"},
      {"ready_message_template", "\n Olá {nome}!\n", "Olá {nome}!"},
  };
  for (const Case& c : cases) {
    // The other fields are absent and take their fallbacks, so only the entry for this key is of
    // interest.
    web::FieldList form;
    form.add(c.field, c.posted);
    std::string stored;
    for (const auto& [key, value] : read_settings_form(form))
      if (key == c.field) stored = value;
    EXPECT_EQ(stored, c.stored) << c.field << " = '" << c.posted << "'";
  }
}

// Figures no shop means are refused with the bound in the notice instead of being stored.
TEST(SettingsForm, RefusesFiguresBeyondTheirLimits) {
  const std::string digits_26000(26'000, '1');
  // The limits themselves are still accepted; the refused list starts one step above, as in 36500
  // against 36501.
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"default_warranty_days", "36500"}, {"default_minimum_stock", "1000000"}, {"storage_fee_percent", "10000"}};
  for (const auto& [field, posted] : accepted) {
    web::FieldList form;
    form.add(field, posted);
    EXPECT_NO_THROW(read_settings_form(form)) << field;
  }
  // Some figures do not fit the number type at all: 99999999999999999999 is beyond 64 bits and
  // 1e999 beyond a double. They must get the same notice as a figure just over the limit. The text
  // of 26,000 digits is refused for its length instead.
  const struct {
    std::string field, posted, notice;
  } refused[] = {
      {"default_warranty_days", "36501", "Número de dias acima do limite de 36.500 (100 anos)."},
      {"review_delay_days", "9223372036854775807", "Número de dias acima do limite de 36.500 (100 anos)."},
      {"storage_grace_days", "99999999999999999999", "Número de dias acima do limite de 36.500 (100 anos)."},
      {"default_minimum_stock", "1000001", "Quantidade acima do limite de 1.000.000 unidades."},
      {"storage_fee_percent", "10000,01", "Percentual acima do limite de 10.000%."},
      {"max_sale_discount_percent", "1e999", "Percentual acima do limite de 10.000%."},
      {"storage_fee_percent", digits_26000, "Número longo demais: use no máximo 64 caracteres."},
  };
  for (const auto& c : refused) {
    web::FieldList form;
    form.add(c.field, c.posted);
    std::string refused_key;
    // The failure line is reached only when nothing was thrown. Its text is cut to 30 characters
    // so that the very long figure does not fill the output.
    try {
      read_settings_form(form, &refused_key);
      ADD_FAILURE() << c.field << " accepted " << c.posted.substr(0, 30);
    } catch (const UserError& e) {
      EXPECT_EQ(std::string(e.what()), c.notice) << c.field;
      EXPECT_EQ(refused_key, c.field);  // the page puts the notice beside this field
    }
  }
}

// A missing field is not the same as an unreadable one: the default discount is 5.0 here, but
// "abc" in the case table above gives 0.0.
TEST(SettingsForm, AbsentFieldsTakeTheirFallbacks) {
  const auto values = read_settings_form(web::FieldList());
  std::map<std::string, std::string> by_key(values.begin(), values.end());
  // Counted on the returned list, because by_key[...] would add a key that it lacks.
  EXPECT_EQ(values.size(), 22u);
  EXPECT_EQ(by_key["default_sale_discount_percent"], "5.0");
  EXPECT_EQ(by_key["max_sale_discount_percent"], "0.0");
  EXPECT_EQ(by_key["storage_fee_enabled"], "0");
  EXPECT_EQ(by_key["storage_fee_percent"], "0.0");
  EXPECT_EQ(by_key["default_warranty_days"], "90");
  EXPECT_EQ(by_key["company_name"], "");
  EXPECT_FALSE(by_key.contains("company_logo_filename"));  // written only with an upload
}

// Only the last extension counts, in lower case and with any folders ignored: "logo.png.exe" is an
// .exe and refused. A bare "png" has no dot and so no extension.
TEST(SettingsForm, LogoExtensions) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Logo Final.PNG", ".png"}, {"a.jpg", ".jpg"},  {"foto.JPEG", ".jpeg"}, {"x.webp", ".webp"},
      {"logo.gif", std::nullopt}, {"png", std::nullopt}, {"logo.png.exe", std::nullopt},
      {"../../etc/logo.png", ".png"}, {"logo.svg", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(logo_extension(name), expected) << name;
}

// Covers both halves of a save, the values as parsed and the single entry in the log.
TEST_F(Settings, SavingWritesEveryValueAndTheLogEntry) {
  const Result result = post({{"company_name", " Cell Fix "},
                              {"default_sale_discount_percent", "7,5"},
                              {"storage_fee_enabled", "1"},
                              {"storage_grace_days", "0"}});
  EXPECT_EQ(result.response.status, 302);
  EXPECT_TRUE(result.has_notice("Configurações salvas com sucesso."));
  const store::Settings now = stored();
  EXPECT_EQ(now.at("company_name"), "Cell Fix");
  EXPECT_EQ(now.at("default_sale_discount_percent"), "7.5");
  EXPECT_EQ(now.at("max_sale_discount_percent"), "20.0");  // the default "20" read back as a real
  EXPECT_EQ(now.at("storage_grace_days"), "1");
  // The form came without a file, so the logo name stays empty.
  EXPECT_EQ(now.at("company_logo_filename"), "");
  SQLite::Database db = app.db();
  const auto entry = store::query_row(db, "SELECT * FROM audit_log WHERE action = 'settings_update'");
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["entity_type"], "settings");
  EXPECT_TRUE((*entry)["entity_id"].is_null());
  EXPECT_EQ((*entry)["details"], "Configurações gerais atualizadas");
  EXPECT_EQ((*entry)["user_id"], OWNER_ID);
}

// The reader may open the page but lacks the key to change it, so the post is refused and the name
// stays as it was.
TEST_F(Settings, ReadersMayLookButNotSave) {
  const int64_t reader = app.create_user("leitor", "senha-123", "Personalizado", {"settings.view"});
  const Result refused = post({{"company_name", "Outra"}}, std::nullopt, reader);
  EXPECT_EQ(refused.response.status, 403);  // the settings page is the reader's first allowed page
  EXPECT_NE(stored().at("company_name"), "Outra");
}

TEST_F(Settings, UploadedLogoIsStoredAsSentAndServed) {
  // The lengths are given because the text holds a zero byte, at which a plain literal would end.
  // The second part is 18 characters, the zero and 4 more, 23 in all.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("not really decoded\0here", 23);
  const Result result = post({}, std::make_pair("Logo Final.PNG", bytes));
  EXPECT_TRUE(result.has_notice("Configurações salvas com sucesso."));
  // The name on disk is fixed and only the extension comes from the upload, in lower case; "Logo
  // Final" is not kept.
  EXPECT_EQ(stored().at("company_logo_filename"), "company_logo.png");
  const fs::path file = app.paths().upload_dir / "company_logo.png";
  EXPECT_EQ(read_file(file), bytes);
  // The upload is first written under a temporary name that starts with .company_logo; none may
  // remain after a save that worked.
  for (const auto& entry : fs::directory_iterator(app.paths().upload_dir))
    EXPECT_EQ(entry.path().filename().string().rfind(".company_logo", 0), std::string::npos) << "temporary left over";

  const web::Response served = logo();
  EXPECT_EQ(served.status, 200);
  // Stops the test here if no file is attached, as the next line dereferences it.
  ASSERT_TRUE(served.file);
  EXPECT_EQ(*served.file, file);
  EXPECT_EQ(served.content_type, "image/png");
}

TEST_F(Settings, RefusedExtensionSavesNothingAtAll) {
  // The whole map is kept, so that a change to any setting shows, not just to the two fields
  // posted.
  const store::Settings before = stored();
  const Result result = post({{"company_name", "Não Salvar"}, {"default_sale_discount_percent", "12,5"}},
                             std::make_pair("logo.gif", std::string("GIF89a")));
  // The form comes back as typed, the notice beside the logo, and the logo to be chosen again.
  EXPECT_EQ(result.response.status, 400);
  EXPECT_TRUE(result.has_notice("O logotipo deve estar em PNG, JPG, JPEG ou WEBP."));
  EXPECT_NE(result.response.body.find(R"(name="company_name" value="Não Salvar")"), std::string::npos);
  EXPECT_NE(result.response.body.find(R"(value="12,5")"), std::string::npos);
  EXPECT_NE(result.response.body.find(R"(data-refused="company_logo")"), std::string::npos);
  EXPECT_EQ(stored(), before);
  // Both outcomes mean that nothing was written: the folder was not created, or it is there and
  // empty.
  EXPECT_TRUE(!fs::exists(app.paths().upload_dir) || fs::is_empty(app.paths().upload_dir));
  SQLite::Database db = app.db();
  EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM audit_log WHERE action = 'settings_update'"), 0);
}

// The setting decides which logo is served, so an older file with another extension can stay
// without being shown.
TEST_F(Settings, NewerLogoWithAnotherExtensionLeavesTheOlderOnDisk) {
  post({}, std::make_pair("a.png", std::string("first")));
  post({}, std::make_pair("b.jpg", std::string("second")));
  EXPECT_EQ(stored().at("company_logo_filename"), "company_logo.jpg");
  EXPECT_EQ(read_file(app.paths().upload_dir / "company_logo.png"), "first");
  const web::Response served = logo();
  ASSERT_TRUE(served.file);
  EXPECT_EQ(served.file->filename(), "company_logo.jpg");
  EXPECT_EQ(served.content_type, "image/jpeg");

  // Same extension again replaces the file; a post without a file keeps the logo.
  post({}, std::make_pair("c.JPG", std::string("third")));
  post({{"company_name", "Sem arquivo"}});
  EXPECT_EQ(stored().at("company_logo_filename"), "company_logo.jpg");
  EXPECT_EQ(read_file(app.paths().upload_dir / "company_logo.jpg"), "third");
}

// Lists the staging files of an upload. The folder must exist, as the iterator throws when it does
// not.
std::vector<fs::path> staging_leftovers(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".part") found.push_back(entry.path());
  return found;
}

// Posts a new name along with a logo too large to write; neither may take effect.
TEST_F(Settings, LogoThatCannotBeWrittenSavesNothing) {
  // Files beyond 1 MB cannot be written: what a full disk does to the upload.
  struct rlimit before {};
  // The limit holds for the whole process, so the old values are kept to be put back.
  getrlimit(RLIMIT_FSIZE, &before);
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error that the upload code can handle.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered; with the hard one untouched, the old value can be restored
  // without special rights. 1 << 20 is 1,048,576 bytes, and the logo below is twice that.
  small.rlim_cur = 1 << 20;
  setrlimit(RLIMIT_FSIZE, &small);
  const Result result = post({{"company_name", "Nova Loja"}}, std::make_pair("logo.png", std::string(2 << 20, 'x')));
  // Restored before the checks, so that neither they nor later tests run under the small limit.
  setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(result.has_notice("Não foi possível gravar o logotipo na pasta de dados. Nada foi salvo."));
  EXPECT_NE(stored().at("company_name"), "Nova Loja");
  EXPECT_FALSE(fs::exists(app.paths().upload_dir / "company_logo.png"));
  EXPECT_TRUE(staging_leftovers(app.paths().upload_dir).empty());
}

// A logo may replace the current one only once the settings are committed, so a failed commit must
// leave the old bytes in place.
TEST_F(Settings, FailedCommitKeepsTheCurrentLogoAndLeavesNoFile) {
  post({}, std::make_pair("logo.png", std::string("atual")));
  {
    // A deferred foreign key broken by the settings write makes the commit itself fail.
    SQLite::Database db = app.db();
    db.exec("CREATE TABLE owners (id INTEGER PRIMARY KEY)");
    // DEFERRABLE INITIALLY DEFERRED puts the check off until the commit. An immediate key would
    // already fail at the insert and test another path.
    db.exec("CREATE TABLE owned (owner_id INTEGER REFERENCES owners(id) DEFERRABLE INITIALLY DEFERRED)");
    // Saving writes a log entry, which fires this trigger. No owner 99 exists, so the transaction
    // gets as far as its commit and fails there.
    db.exec("CREATE TRIGGER break_commit AFTER INSERT ON audit_log BEGIN INSERT INTO owned VALUES (99); END");
  }
  const Result result = post({{"company_name", "Nova Loja"}}, std::make_pair("logo.png", std::string("nova")));
  EXPECT_NE(stored().at("company_name"), "Nova Loja");
  EXPECT_FALSE(result.has_notice("Configurações salvas com sucesso."));
  EXPECT_EQ(read_file(app.paths().upload_dir / "company_logo.png"), "atual");
  EXPECT_TRUE(staging_leftovers(app.paths().upload_dir).empty());
}

// The opposite case to the failed commit: the settings are already committed when the logo is
// moved into place, so they stay and the notice reports only the logo.
TEST_F(Settings, LogoThatCannotTakeItsPlaceIsReportedWithTheSettingsSaved) {
  // A folder that is not empty takes the logo's name, so the staged file can be written but cannot
  // be moved onto it.
  fs::create_directories(app.paths().upload_dir / "company_logo.png" / "ocupado");
  const Result result = post({{"company_name", "Nova Loja"}}, std::make_pair("logo.png", std::string("nova")));
  EXPECT_EQ(result.response.status, 302);
  EXPECT_TRUE(result.has_notice(
      "Configurações salvas, mas o logotipo não pôde ser substituído. Tente enviá-lo novamente."));
  EXPECT_EQ(stored().at("company_name"), "Nova Loja");
  EXPECT_TRUE(staging_leftovers(app.paths().upload_dir).empty());
}

TEST_F(Settings, LogoRouteFallsBackToTheBuiltInImage) {
  // Without a file it returns an empty path, which makes the comparison fail where a dereference
  // would be invalid.
  const auto served_file = [this] {
    const web::Response served = logo();
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.content_type, "image/png");
    return served.file.value_or(fs::path());
  };
  EXPECT_EQ(served_file(), builtin_logo());  // nothing uploaded yet

  post({}, std::make_pair("logo.webp", std::string("RIFF....WEBP")));
  // The setting still says company_logo.webp, but the file behind it is gone.
  fs::remove(app.paths().upload_dir / "company_logo.webp");
  EXPECT_EQ(served_file(), builtin_logo());  // the setting names a file that is gone

  // A path leading out of the folder, blanks, an absolute path, and a well-formed name with no
  // file behind it all lead to the same fallback.
  for (const std::string odd : {"../secret.key", "  ", "/etc/passwd", "company_logo.png"}) {
    SQLite::Database db = app.db();
    store::upsert_setting(db, "company_logo_filename", odd);
    EXPECT_EQ(served_file(), builtin_logo()) << odd;
  }

  // An unreadable database still gives the built-in image.
  {
    SQLite::Database db = app.db();
    // With the table gone, reading the setting fails as a query, not just as a missing value.
    db.exec("DROP TABLE app_settings");
  }
  EXPECT_EQ(served_file(), builtin_logo());
  // The checks above compare only paths; this one shows that the image is really there and has
  // content.
  EXPECT_GT(fs::file_size(builtin_logo()), 1000u);
}

// The name must come back with < and > escaped, or the browser would read part of it as a tag. The
// percentage is shown with a comma again, though it is stored with a dot.
TEST_F(Settings, PageShowsTheStoredValues) {
  post({{"company_name", "Conserta <Já>"}, {"storage_fee_percent", "12,5"}});
  // A new request with its own session, so the page is built from what was stored and not from the
  // form just posted.
  web::Request request;
  request.method = "GET";
  request.path = "/configuracoes";
  request.session.set_user_id(OWNER_ID);
  const web::Response page = web::app().dispatch(request);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("value=\"Conserta &lt;Já&gt;\""), std::string::npos);
  EXPECT_NE(page.body.find("value=\"12,5\""), std::string::npos);
}

}  // namespace
}  // namespace zv::settings
