// The values every page receives: the signed-in user without the password hash, and the values the
// application's modules provide by name.
#include "app/store/settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace zv::test {
namespace {

namespace fs = std::filesystem;

// An application whose one template writes out, one per line, values a page received.
class PageValues : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path dir = app.paths().source_dir / "probe";
    fs::create_directories(dir / "templates");
    std::ofstream(dir / "templates" / "probe.html") << "{{ current_user|tojson|safe }}\n{{ motto|tojson|safe }}";
    probe = std::make_unique<web::App>(dir);
    probe->route("probe", "GET", "/probe", [](web::Request& r) { return web::render(r, "probe.html"); },
                 web::Access::Public);
    probe->add_page_value("motto", [](const store::Settings& settings) {
      return web::json("Bem-vindo à " + settings.at("company_name"));
    });
    web::set_app(probe.get());
  }
  void TearDown() override { web::set_app(app.context().web.get()); }

  // The page's lines as JSON values.
  std::vector<web::json> page_as(std::optional<int64_t> user_id) {
    web::Request request;
    request.method = "GET";
    request.path = "/probe";
    if (user_id) request.session.set_user_id(*user_id);
    const web::Response response = probe->dispatch(request);
    EXPECT_EQ(response.status, 200) << response.body;
    std::vector<web::json> lines;
    std::stringstream text(response.body);
    for (std::string line; std::getline(text, line);) lines.push_back(web::json::parse(line));
    return lines;
  }

  TestApp app;
  std::unique_ptr<web::App> probe;
};

// The user's row and the settings are read once and reused by the next pages until a commit from
// any connection changes the database.
TEST_F(PageValues, UserAndSettingsFollowTheNextCommit) {
  const int64_t id = app.create_user("clara", "senha-123", "Atendente", {"orders.view"});
  for (int page = 0; page < 2; ++page) EXPECT_EQ(page_as(id).at(1), "Bem-vindo à Minha Assistência Técnica");
  SQLite::Database other(app.paths().db_path.string(), SQLite::OPEN_READWRITE);
  other.exec("PRAGMA busy_timeout = 30000");
  other.exec("UPDATE app_settings SET setting_value = 'Loja Nova' WHERE setting_key = 'company_name'");
  SQLite::Statement rename(other, "UPDATE users SET display_name = 'Clara Nova', role = 'Técnico' WHERE id = ?");
  rename.bind(1, id);
  rename.exec();
  std::vector<web::json> lines = page_as(id);
  EXPECT_EQ(lines.at(0)["display_name"], "Clara Nova");
  EXPECT_EQ(lines.at(0)["role"], "Técnico");
  EXPECT_EQ(lines.at(1), "Bem-vindo à Loja Nova");
  SQLite::Statement deactivate(other, "UPDATE users SET active = 0 WHERE id = ?");
  deactivate.bind(1, id);
  deactivate.exec();
  EXPECT_TRUE(page_as(id).at(0).is_null());
}

TEST_F(PageValues, CurrentUserCarriesTheRowButNeverThePasswordHash) {
  const int64_t id = app.create_user("clara", "senha-123", "Atendente", {"orders.view"});
  const web::json user = page_as(id).at(0);
  ASSERT_TRUE(user.is_object()) << user;
  EXPECT_EQ(user["id"], id);
  EXPECT_EQ(user["username"], "clara");
  EXPECT_EQ(user["role"], "Atendente");
  EXPECT_FALSE(user.contains("password_hash")) << user;
  EXPECT_TRUE(page_as(std::nullopt).at(0).is_null());
}

TEST_F(PageValues, ProvidersAreCalledByNameWithThePagesSettings) {
  EXPECT_EQ(page_as(std::nullopt).at(1), "Bem-vindo à Minha Assistência Técnica");

  // The values the application's own modules provide to every page.
  const web::json own = app.context().web->page_values({});
  for (const char* name :
       {"message_pending_count", "storage_notice", "status_labels", "checklist_items", "checklist_skip_reasons"})
    EXPECT_TRUE(own.contains(name)) << name;
  EXPECT_EQ(own["message_pending_count"], 0);
  EXPECT_FALSE(own["status_labels"].empty());
}

}  // namespace
}  // namespace zv::test
