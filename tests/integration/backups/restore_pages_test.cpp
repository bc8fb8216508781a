// Restoring an archive through the real HTTP server: a listed archive brings its rows back, logs the
// restore and signs everyone out; refused archives and refused users change nothing; the first-access
// restore answers only while the owner has no password.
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

constexpr const char* PASSWORD = "senha-restauro-1";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The server's own documents folder, so that the default backup folder stays inside the test's folder.
struct DocumentsIn {
  explicit DocumentsIn(const fs::path& folder) : documents(folder) { setenv("XDG_DOCUMENTS_DIR", folder.c_str(), 1); }
  ~DocumentsIn() { unsetenv("XDG_DOCUMENTS_DIR"); }
  fs::path backups() const { return documents / "Zelto Vozero Backups"; }
  fs::path documents;
};

double count(const std::string& sql) {
  store::Connection db = store::get_db();
  return store::query_number(db, sql);
}

std::string company_name() {
  store::Connection db = store::get_db();
  return store::get_settings(db).at("company_name");
}

void set_company_name(const std::string& name) {
  store::Connection db = store::get_db();
  store::upsert_setting(db, "company_name", name);
}

void add_client(const std::string& name) {
  store::Connection db = store::get_db();
  store::execute(db, "INSERT INTO clients (name, created_at) VALUES (?, '2026-01-05T09:00:00')", name);
}

// Makes the shop of the archive (a client, a named company, a technician) and backs it up through
// the page; answers the archive's name.
std::string back_up_a_shop(TestServer& server, TestClient& admin, const DocumentsIn& documents) {
  add_client("Cliente do backup");
  set_company_name("Loja do backup");
  server.app().create_user("tecnico", PASSWORD, "Técnico", {"orders.view", "backups.view"});
  EXPECT_EQ(admin.post("/backups/criar", {})->status, 302);
  const auto files = backup_manager::list_backup_files(documents.backups());
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? "" : files.front().name;
}

class RestorePages : public ::testing::Test {
 protected:
  RestorePages() : documents(server.app().paths().source_dir / "Documentos"), admin(server.port()) {
    EXPECT_EQ(admin.login(ADMIN_USERNAME, ADMIN_PASSWORD)->status, 302);
    archive = back_up_a_shop(server, admin, documents);
    // What happens after the backup and is undone by the restore.
    add_client("Cliente depois do backup");
    set_company_name("Loja depois");
  }

  TestClient signed_in(const std::string& username) {
    TestClient client(server.port());
    EXPECT_EQ(client.login(username, PASSWORD)->status, 302);
    return client;
  }

  const store::Paths& paths() { return server.app().paths(); }

  // The data as the backup left it, not yet restored.
  void expect_unchanged() {
    EXPECT_EQ(company_name(), "Loja depois");
    EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE name = 'Cliente depois do backup'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_restore'"), 0);
    EXPECT_EQ(backup_manager::list_backup_files(documents.backups()).size(), 1u) << "no safety backup either";
  }

  TestServer server;
  DocumentsIn documents;
  TestClient admin;
  std::string archive;
};

TEST_F(RestorePages, ListedArchiveIsRestoredLoggedAndSignsEveryoneOut) {
  TestClient technician = signed_in("tecnico");
  const std::string admin_cookie_before = admin.cookie();
  ASSERT_EQ(technician.get("/backups")->status, 200);

  auto r = admin.post("/backups/restaurar/" + archive, {});
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/login");
  const json notice = last_notice(admin, paths());
  EXPECT_EQ(notice[0], "success") << notice;
  const std::string text = notice[1].get<std::string>();
  EXPECT_EQ(text.rfind("Os dados de ", 0), 0u) << text;
  EXPECT_NE(text.find(" foram restaurados. Entre novamente."), std::string::npos) << text;
  EXPECT_EQ(session_of(admin.cookie(), paths()).count("user_id"), 0u) << "the restoring user is signed out too";

  // The rows of the archive, and only those.
  EXPECT_EQ(company_name(), "Loja do backup");
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE name = 'Cliente do backup'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE name = 'Cliente depois do backup'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_restore' AND entity_type = 'backup' "
                  "AND details = '" + archive + "' AND user_id IS NULL"),
            1);
  // The safety backup of the replaced data is listed beside the archive.
  const auto files = backup_manager::list_backup_files(documents.backups());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE((files[0].name + files[1].name).find("antes_da_restauracao"), std::string::npos);

  // Every cookie issued before the restore is refused, the restoring one included.
  TestClient stale(server.port());
  stale.set_cookie(admin_cookie_before);
  for (TestClient* old : {&stale, &technician}) {
    auto page = old->get("/backups");
    EXPECT_EQ(page->status, 302);
    EXPECT_EQ(page->get_header_value("Location"), "/login");
  }
  // The sign-in page shows the notice; the restored accounts sign in as before.
  auto login_page = admin.get("/login");
  EXPECT_NE(login_page->body.find("foram restaurados. Entre novamente."), std::string::npos);
  TestClient again = signed_in("tecnico");
  EXPECT_EQ(again.get("/backups")->status, 200);
  EXPECT_EQ(admin.login(ADMIN_USERNAME, ADMIN_PASSWORD)->status, 302);
  EXPECT_EQ(admin.get("/backups")->status, 200);
}

TEST_F(RestorePages, RefusedArchivesChangeNothing) {
  const std::string before_restore_cookie = admin.cookie();
  struct Case {
    std::string what;
    std::function<httplib::Result()> post;
    std::string notice_start;
  };
  const std::vector<Case> cases{
      {"not a ZIP",
       [&] { return admin.post_multipart("/backups/restaurar-arquivo", {{"archive", "isto não é zip", "loja.zip", "application/zip"}}); },
       "Não foi possível restaurar o backup: O arquivo escolhido não é um ZIP válido."},
      {"no file chosen",
       [&] { return admin.post_multipart("/backups/restaurar-arquivo", {{"archive", "", "", "application/octet-stream"}}); },
       "Escolha o arquivo de backup (.zip) a restaurar."},
      {"an archive no longer listed",
       [&] { return admin.post("/backups/restaurar/ZeltoGestao_Backup_sumiu.zip", {}); },
       "O arquivo de backup ZeltoGestao_Backup_sumiu.zip não está mais na pasta de backups."},
  };
  for (const auto& c : cases) {
    auto r = c.post();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 302) << c.what;
    EXPECT_EQ(r->get_header_value("Location"), "/backups") << c.what;
    const json notice = last_notice(admin, paths());
    EXPECT_EQ(notice[0], "error") << c.what;
    EXPECT_EQ(notice[1].get<std::string>().rfind(c.notice_start, 0), 0u) << c.what << ": " << notice;
    expect_unchanged();
    EXPECT_EQ(admin.get("/backups")->status, 200) << c.what << ": still signed in";
  }
  // A refusal signs nobody out.
  TestClient earlier(server.port());
  earlier.set_cookie(before_restore_cookie);
  EXPECT_EQ(earlier.get("/backups")->status, 200);
}

TEST_F(RestorePages, RestoringNeedsTheManageKey) {
  TestClient viewer = signed_in("tecnico");  // backups.view only
  ASSERT_EQ(viewer.get("/backups")->status, 200);
  EXPECT_EQ(viewer.get("/backups")->body.find("Restaurar"), std::string::npos) << "no restore buttons without the key";
  const std::string zip = read_file(documents.backups() / archive);
  EXPECT_NE(viewer.post("/backups/restaurar/" + archive, {})->status, 200);
  EXPECT_NE(viewer.post_multipart("/backups/restaurar-arquivo", {{"archive", zip, archive, "application/zip"}})->status,
            200);
  TestClient nobody(server.port());
  EXPECT_EQ(nobody.post("/backups/restaurar/" + archive, {})->get_header_value("Location"), "/login");
  expect_unchanged();
  EXPECT_EQ(viewer.get("/backups")->status, 200) << "still signed in: nothing was restored";
}

TEST(FirstAccessRestore, OpenOnlyWhileTheOwnerHasNoPassword) {
  // An archive made by the program on the old PC.
  const fs::path kept = fs::temp_directory_path() / ("zv_first_access_" + std::to_string(::getpid()) + ".zip");
  std::string name;
  {
    TestServer old_pc;
    DocumentsIn documents(old_pc.app().paths().source_dir / "Documentos");
    TestClient admin(old_pc.port());
    ASSERT_EQ(admin.login(ADMIN_USERNAME, ADMIN_PASSWORD)->status, 302);
    name = back_up_a_shop(old_pc, admin, documents);
    fs::copy_file(documents.backups() / name, kept, fs::copy_options::overwrite_existing);
  }
  const std::string zip = read_file(kept);
  fs::remove(kept);

  TestServer new_pc(false);
  DocumentsIn documents(new_pc.app().paths().source_dir / "Documentos");
  TestClient visitor(new_pc.port());
  auto page = visitor.get("/login");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Primeiro acesso"), std::string::npos);
  EXPECT_NE(page->body.find("Restaurar um backup"), std::string::npos);

  // A refused archive first: a notice on the sign-in page, the first access still open.
  auto refused = visitor.post_multipart("/primeiro-acesso/restaurar", {{"archive", "lixo", "lixo.zip", "application/zip"}});
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(refused->get_header_value("Location"), "/login");
  EXPECT_EQ(last_notice(visitor, new_pc.app().paths())[0], "error");
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE name = 'Cliente do backup'"), 0);

  auto r = visitor.post_multipart("/primeiro-acesso/restaurar", {{"archive", zip, name, "application/zip"}});
  ASSERT_EQ(r->status, 302);
  EXPECT_EQ(r->get_header_value("Location"), "/login");
  EXPECT_EQ(last_notice(visitor, new_pc.app().paths())[0], "success");
  EXPECT_EQ(company_name(), "Loja do backup");
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients WHERE name = 'Cliente do backup'"), 1);

  // The restored owner has a password: the form is gone and the route is closed.
  page = visitor.get("/login");
  EXPECT_EQ(page->body.find("Restaurar um backup"), std::string::npos);
  auto again = visitor.post_multipart("/primeiro-acesso/restaurar", {{"archive", zip, name, "application/zip"}});
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'backup_restore'"), 1);

  // The accounts of the archive sign in as before.
  EXPECT_EQ(visitor.login(ADMIN_USERNAME, ADMIN_PASSWORD)->status, 302);
  TestClient technician(new_pc.port());
  EXPECT_EQ(technician.login("tecnico", PASSWORD)->status, 302);
  EXPECT_EQ(technician.get("/backups")->status, 200);
}

}  // namespace
}  // namespace zv::test
