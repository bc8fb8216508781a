// The backup page through the real HTTP server: the settings form and its bounds, the manual backup
// and its notices, the status answer the page polls, the folder action and the download checks.
#include "support/test_support.h"

#include "app/store/db.h"
#include "app/store/settings.h"
#include "backup_manager/backup_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace zv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* PASSWORD = "senha-backup-1";

// Creates the parent folders first, so a test can name a nested path in one call. The stream is a
// temporary that closes at the end of its statement, so the bytes are written out before the
// caller sends a request.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class BackupPages : public ::testing::Test {
 protected:
  // The server is declared before the client, so it is already constructed when its port is read
  // here. The documents path is taken from the running app, and the variable is set before the
  // first backup request resolves the default folder.
  BackupPages() : client(server.port()) {
    // The default backup folder lives in the documents folder; keep it inside the test's own folder.
    documents = server.app().paths().source_dir / "Documentos";
    setenv("XDG_DOCUMENTS_DIR", documents.c_str(), 1);
    EXPECT_EQ(client.login(ADMIN_USERNAME, ADMIN_PASSWORD)->status, 302);
  }
  // The environment belongs to the whole process, so the variable must not outlive the fixture.
  // This body runs before the members are destroyed.
  ~BackupPages() override { unsetenv("XDG_DOCUMENTS_DIR"); }

  fs::path default_folder() const { return documents / "Zelto Vozero Backups"; }

  // The counter makes names unique within one test (usuario1, usuario2), so two users with
  // different keys can exist side by side. The returned client holds its own session, and the
  // fixture's administrator stays signed in on the other one.
  TestClient user_with(const std::vector<std::string>& keys) {
    const std::string name = "usuario" + std::to_string(++users);
    server.app().create_user(name, PASSWORD, "Personalizado", keys);
    TestClient other(server.port());
    EXPECT_EQ(other.login(name, PASSWORD)->status, 302);
    return other;
  }

  json last_notice(const TestClient& c) { return test::last_notice(c, server.app().paths()); }

  // Reads the settings from the app's database and not over HTTP, so a test compares what was
  // stored, whatever the page shows.
  store::Settings settings() {
    SQLite::Database db = server.app().db();
    return store::get_settings(db);
  }

  void set(const std::string& key, const std::string& value) {
    SQLite::Database db = server.app().db();
    store::upsert_setting(db, key, value);
  }

  double count(const std::string& sql) {
    SQLite::Database db = server.app().db();
    return store::query_number(db, sql);
  }

  // Without a value for enabled the field is left out of the form, which is what a browser sends
  // for an unticked checkbox. An empty string would be a different case, a field that is present
  // but blank.
  static Fields form(const std::string& interval, const std::string& retention,
                     std::optional<std::string> enabled = "1", const std::string& directory = "") {
    Fields fields{{"backup_on_startup", "1"},
                  {"backup_interval_minutes", interval},
                  {"backup_retention_count", retention},
                  {"backup_directory", directory}};
    if (enabled) fields.emplace_back("backup_enabled", *enabled);
    return fields;
  }

  // The order of these two members matters: the client is built from the server's port and is
  // destroyed before the server.
  TestServer server;
  TestClient client;
  fs::path documents;
  int users = 0;
};

TEST_F(BackupPages, SettingsFormStoresClampedValues) {
  struct Case {
    std::string interval, retention;
    std::optional<std::string> enabled;
    std::string directory;
    std::string stored_interval, stored_retention, stored_enabled, stored_directory;
  };
  // The first two rows cross the bounds: an interval of 2 becomes 5 and 2000 becomes 1440, while a
  // retention of 1 becomes 3 and 999 becomes 200. Text that is no number, or nothing, falls back
  // to 30 in both fields. Spaces around a number or a folder are dropped. The value "on" is stored
  // as "0", just like an absent checkbox; the rows stored as enabled send "1".
  const std::vector<Case> cases{
      {"2", "1", "1", "", "5", "3", "1", ""},
      {"2000", "999", "on", "  D:\\Backups  ", "1440", "200", "0", "D:\\Backups"},
      {"abc", "", std::nullopt, "/mnt/pendrive", "30", "30", "0", "/mnt/pendrive"},
      {" 60 ", "10", "1", "", "60", "10", "1", ""},
  };
  // The rows run in order on the same database, so each save must replace the one before. The last
  // row, for example, has to clear the folder /mnt/pendrive back to an empty string.
  for (const auto& c : cases) {
    auto r = client.post("/backups", form(c.interval, c.retention, c.enabled, c.directory));
    ASSERT_EQ(r->status, 302) << c.interval;
    EXPECT_EQ(r->get_header_value("Location"), "/backups");
    const auto stored = settings();
    EXPECT_EQ(stored.at("backup_interval_minutes"), c.stored_interval) << c.interval;
    EXPECT_EQ(stored.at("backup_retention_count"), c.stored_retention) << c.retention;
    EXPECT_EQ(stored.at("backup_enabled"), c.stored_enabled) << c.enabled.value_or("(absent)");
    EXPECT_EQ(stored.at("backup_on_startup"), "1");
    EXPECT_EQ(stored.at("backup_directory"), c.stored_directory);
    EXPECT_EQ(last_notice(client), json::array({"success", "Configurações de backup salvas."}));
  }
  // Four cases were posted, so four rows are expected: one for each save, including those whose
  // values were adjusted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_settings_update' AND entity_type = 'settings' "
                  "AND entity_id IS NULL AND details = 'Configurações de backup automático atualizadas'"),
            4);
}

// Uses two users with one key each, so that a handler relying on the other key shows up. The
// administrator of the fixture would pass both checks and prove nothing here.
TEST_F(BackupPages, HandlersCheckTheirOwnPermissions) {
  TestClient viewer = user_with({"backups.view"});
  EXPECT_EQ(viewer.get("/backups")->status, 200);
  EXPECT_NE(viewer.post("/backups", form("60", "10"))->status, 200);
  EXPECT_NE(viewer.post("/backups/criar", {})->status, 200);
  // The form asked for 60, so a stored 30 shows that the refused save did not reach the settings.
  // The missing folder shows the same for the refused backup, which would have created it.
  EXPECT_EQ(settings().at("backup_interval_minutes"), "30");
  EXPECT_FALSE(fs::exists(default_folder()));

  // Saving the settings needs both keys; the backup itself only the manage key.
  TestClient manage_only = user_with({"backups.manage"});
  EXPECT_EQ(manage_only.post("/backups", form("60", "10"))->status, 403);
  EXPECT_EQ(settings().at("backup_interval_minutes"), "30");
  EXPECT_EQ(manage_only.post("/backups/criar", {})->status, 302);
  // The viewer's attempt left nothing behind, so the single archive comes from this user's
  // request. It also gives the download check below a real file to ask for, so a refusal there is
  // not caused by a missing archive.
  EXPECT_EQ(backup_manager::list_backup_files(default_folder()).size(), 1u);
  EXPECT_NE(manage_only.get("/backups/arquivo/" + backup_manager::list_backup_files(default_folder()).front().name)->status,
            200);
}

TEST_F(BackupPages, ManualBackupIsMadeLoggedAndShown) {
  write_file(server.app().paths().upload_dir / "os_7" / "photo.jpg", "jpeg");
  auto r = client.post("/backups/criar", {});
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/backups");

  const auto files = backup_manager::list_backup_files(default_folder());
  ASSERT_EQ(files.size(), 1u) << "an empty backup_directory means the default folder";
  // The name is chosen while the backup runs, so the test reads it from the folder and then
  // expects the same name in the notice, the audit row, the page, its download link and the polled
  // status.
  const std::string name = files.front().name;
  EXPECT_EQ(last_notice(client), json::array({"success", "Backup criado e verificado: " + name}));
  // User 1 is the administrator the fixture signed in. The count must be exactly 1, so a second
  // log row for the same backup would fail too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_manual' AND entity_type = 'backup' "
                  "AND details = '" + name + "' AND user_id = 1"),
            1);

  auto page = client.get("/backups");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find(name), std::string::npos);
  EXPECT_NE(page->body.find("Concluído e verificado"), std::string::npos);
  EXPECT_NE(page->body.find(default_folder().string()), std::string::npos);
  EXPECT_NE(page->body.find("/backups/arquivo/" + name), std::string::npos);

  // The address is the same as the page's; the Accept header alone selects the JSON answer.
  auto polled = client.get("/backups", {{"Accept", "application/json"}});
  ASSERT_EQ(polled->status, 200);
  const json status = json::parse(polled->body).at("backup_status");
  EXPECT_EQ(status.at("status"), "success");
  EXPECT_EQ(status.at("last_backup_name"), name);
}

TEST_F(BackupPages, ManualBackupFailureIsReportedInTheNotice) {
  // A regular file stands where a parent folder is needed, so creating the folder below it fails
  // for every user. A folder with its permissions removed would not stop a test run as root.
  write_file(server.app().paths().source_dir / "bloqueio", "a file where a folder is needed");
  set("backup_directory", (server.app().paths().source_dir / "bloqueio" / "copias").string());
  auto r = client.post("/backups/criar", {});
  // A failed backup redirects exactly like a successful one, so the outcome has to be read from
  // the notice.
  ASSERT_EQ(r->status, 302);
  const json notice = last_notice(client);
  EXPECT_EQ(notice[0], "error");
  // Calling rfind with position 0 tests for a prefix. The rest of the text is the cause of the
  // failure, which the test does not pin down.
  EXPECT_EQ(notice[1].get<std::string>().rfind("Não foi possível criar o backup: ", 0), 0u) << notice;
  // The status is kept in the data folder, not in the backup folder, so it can still be recorded
  // when the backup folder is unusable.
  EXPECT_EQ(backup_manager::read_backup_status(server.app().paths().data_dir).at("status"), "error");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_manual'"), 0);

  auto page = client.get("/backups");
  EXPECT_NE(page->body.find("Falhou"), std::string::npos);
}

TEST_F(BackupPages, DownloadOnlyListedArchivesOfTheFolder) {
  // Apart from the missing name, the refused requests below have a real file behind them or aim at
  // one. A 404 therefore means the name was refused, not that nothing was there.
  const fs::path folder = default_folder();
  write_file(folder / "ZeltoGestao_Backup_x.zip", "zip");
  write_file(folder / "ZeltoSmart_Backup_antigo.zip", "legacy");
  write_file(folder / "ZeltoGestao_Backup_y.zip.partial", "partial");
  write_file(folder / "other.zip", "other");
  write_file(folder / "sub" / "ZeltoGestao_Backup_x.zip", "nested");
  write_file(documents / "ZeltoGestao_Backup_x.zip", "outside");

  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  // The two served names differ in prefix, and both are accepted. The refused ones cover an
  // unfinished archive, an unrelated ZIP, a subfolder, and ways out of the folder: an encoded
  // slash, encoded dots, an encoded backslash and an absolute path.
  const std::vector<Case> cases{
      {"/backups/arquivo/ZeltoGestao_Backup_x.zip", 200, "zip"},
      {"/backups/arquivo/ZeltoSmart_Backup_antigo.zip", 200, "legacy"},
      {"/backups/arquivo/ZeltoGestao_Backup_y.zip.partial", 404, ""},
      {"/backups/arquivo/other.zip", 404, ""},
      {"/backups/arquivo/ZeltoGestao_Backup_missing.zip", 404, ""},
      {"/backups/arquivo/sub/ZeltoGestao_Backup_x.zip", 404, ""},
      {"/backups/arquivo/..%2FZeltoGestao_Backup_x.zip", 404, ""},
      {"/backups/arquivo/%2E%2E/ZeltoGestao_Backup_x.zip", 404, ""},
      {"/backups/arquivo/..%5CZeltoGestao_Backup_x.zip", 404, ""},
      {"/backups/arquivo/" + (documents / "ZeltoGestao_Backup_x.zip").string(), 404, ""},
  };
  for (const auto& c : cases) {
    auto r = client.get(c.path);
    // The result is false when no HTTP response arrived at all; reading the status would then
    // dereference nothing.
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(r->body, c.body) << c.path;
    // Takes what follows the last slash, so /backups/arquivo/other.zip would give other.zip. The
    // download must offer the file under that same name.
    const std::string name = c.path.substr(c.path.rfind('/') + 1);
    EXPECT_NE(r->get_header_value("Content-Disposition").find("attachment"), std::string::npos) << c.path;
    EXPECT_NE(r->get_header_value("Content-Disposition").find(name), std::string::npos) << c.path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/zip") << c.path;
  }
}

TEST_F(BackupPages, OpenFolderCreatesItAndReportsAFileManagerThatCannotStart) {
  // No file manager can be found on an empty PATH, so nothing opens on the test machine.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", "", 1);
  auto r = client.post("/backups/abrir-pasta", {});
  // PATH is put back before the first assertion, since a failed ASSERT leaves the test at once and
  // would carry the empty PATH into later tests.
  setenv("PATH", saved_path.c_str(), 1);
  ASSERT_EQ(r->status, 302);
  // The folder must exist even though opening it failed, so the user can still reach it by the
  // path given in the notice.
  EXPECT_TRUE(fs::is_directory(default_folder()));
  const json notice = last_notice(client);
  EXPECT_EQ(notice[0], "error");
  EXPECT_EQ(notice[1].get<std::string>().rfind("Pasta de backups: " + default_folder().string() + ". Erro ao abrir: ", 0),
            0u)
      << notice;
}

TEST_F(BackupPages, RunningBackupShowsItsStateAndDisablesTheButton) {
  // The state is written by hand and no backup runs, so the page can be checked without racing a
  // real one.
  backup_manager::_write_backup_status(server.app().paths().data_dir,
                                       {{"status", "running"}, {"message", "Criando backup..."},
                                        {"started_at", "2026-01-05T09:12:03"}});
  auto page = client.get("/backups");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Em andamento"), std::string::npos);
  EXPECT_NE(page->body.find("data-backup-button disabled"), std::string::npos);
  EXPECT_NE(page->body.find("Backup em andamento"), std::string::npos);
}

TEST_F(BackupPages, StaleLastBackupRaisesAWarning) {
  // With the interval at its default of 30 minutes the limit is one hour, and a success in 2020 is
  // far beyond it.
  backup_manager::_write_backup_status(server.app().paths().data_dir,
                                       {{"status", "success"}, {"last_success_at", "2020-01-01T08:00:00"}});
  auto page = client.get("/backups");
  EXPECT_NE(page->body.find("mais que o dobro do intervalo"), std::string::npos);
  // The new success time is the updated_at stamp left by the previous write, so it has the
  // manager's own clock and format. It is read before this write begins and is at most moments
  // old, which is why the page can say less than a minute.
  backup_manager::_write_backup_status(server.app().paths().data_dir,
                                       {{"last_success_at", backup_manager::read_backup_status(
                                                                server.app().paths().data_dir)
                                                                .at("updated_at")}});
  page = client.get("/backups");
  EXPECT_EQ(page->body.find("mais que o dobro do intervalo"), std::string::npos);
  EXPECT_NE(page->body.find("há menos de um minuto"), std::string::npos);
}

}  // namespace
}  // namespace zv::test
