/*
 * Drives sign-in, the session cookie, the data folder's permissions and the first-access form over
 * HTTP, against a TestServer that each test starts for itself. A TestClient sends the requests and
 * carries its session cookie from one to the next, so the order of calls within a test matters.
 * Redirects are not followed, which lets the tests check the 302 and its Location. Where a reply
 * cannot show the effect, a test opens the server's database, key or folders directly.
 */
#include "app/store/db.h"
#include "app/store/paths.h"
#include "app/web/session_cookie.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace zv::test {
namespace {

// Needs a result that holds a response, since a failed request leaves nothing to dereference. A
// reply without the header gives "".
std::string location(const httplib::Result& r) { return r->get_header_value("Location"); }

// The name is forgiven its spaces and capitals, while a single space after the right password is
// enough to be refused.
TEST(SignIn, TrimsAndLowerCasesTheNameButNotThePassword) {
  TestServer server;
  const struct {
    std::string username, password;
    bool ok;
  } cases[] = {
      {"  Administracao ", ADMIN_PASSWORD, true},
      {"ADMINISTRACAO", ADMIN_PASSWORD, true},
      {"administracao", std::string(ADMIN_PASSWORD) + " ", false},
      {"administracao", "", false},
      {"ninguem", ADMIN_PASSWORD, false},
  };
  for (const auto& c : cases) {
    // A new client for each case, so that the session of a successful case cannot carry over into
    // the next one.
    TestClient client(server.port());
    auto r = client.login(c.username, c.password);
    ASSERT_TRUE(r);
    if (c.ok) {
      EXPECT_EQ(r->status, 302) << c.username;
      EXPECT_EQ(location(r), "/dashboard");
    } else {
      EXPECT_EQ(r->status, 400) << c.username << "|" << c.password;
      EXPECT_NE(r->body.find("Usuário ou senha incorretos, ou usuário desativado."), std::string::npos);
    }
  }
  SQLite::Database db = server.app().db();
  auto log = store::query_rows(db, "SELECT user_id, action, entity_type, entity_id, details FROM audit_log");
  // Two of the five cases succeed, both as administracao, so the row order, which the query leaves
  // open, does not matter to the checks on the first row.
  ASSERT_EQ(log.size(), 2u) << "one entry per successful sign-in, none for failures";
  // The entry holds the name in its trimmed, lower-case form, although neither successful case
  // typed it that way.
  EXPECT_EQ(log[0]["details"], "Acesso realizado por administracao");
  EXPECT_EQ(log[0]["user_id"], 1);
  EXPECT_EQ(log[0]["entity_type"], "user");
}

// One client goes from signed out to signed in and out again, and each redirect is checked against
// the state left by the calls before it.
TEST(SignIn, SignedInUsersAreSentToTheDashboard) {
  TestServer server;
  TestClient client(server.port());
  EXPECT_EQ(location(client.get("/")), "/login");
  EXPECT_EQ(location(client.get("/dashboard")), "/login");
  client.login(ADMIN_USERNAME, ADMIN_PASSWORD);
  EXPECT_EQ(location(client.get("/login")), "/dashboard");
  EXPECT_EQ(location(client.get("/")), "/dashboard");
  EXPECT_EQ(client.get("/dashboard")->status, 200);
  EXPECT_EQ(location(client.get("/logout")), "/login");
  EXPECT_EQ(location(client.get("/dashboard")), "/login");
}

TEST(SignIn, HealthAnswersWithoutASession) {
  TestServer server;
  TestClient client(server.port());
  auto r = client.get("/health");
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "OK");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
}

// The cookie the browser keeps after sign-in: script cannot read it, it goes with same-site navigation
// only, it covers every path, and it lasts as long as the browser session (no Expires, no Max-Age).
TEST(Session, SignInSetsAnHttpOnlySameSiteLaxBrowserSessionCookie) {
  TestServer server;
  TestClient client(server.port());
  auto r = client.login(ADMIN_USERNAME, ADMIN_PASSWORD);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 302);
  ASSERT_EQ(r->get_header_value_count("Set-Cookie"), 1u);
  const std::string header = r->get_header_value("Set-Cookie");

  std::vector<std::string> parts;
  // Splits at each semicolon and drops the leading spaces. For "n=v; Path=/", 11 characters long,
  // the first part ends at 3, the second starts at 4 and becomes "Path=/", and start is then 12,
  // which ends the loop.
  for (size_t start = 0; start <= header.size();) {
    size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(start, end - start);
    part.erase(0, part.find_first_not_of(' '));
    parts.push_back(part);
    start = end + 1;
  }
  ASSERT_FALSE(parts.empty());
  const std::string prefix = std::string(web::SESSION_COOKIE_NAME) + "=";
  ASSERT_EQ(parts[0].rfind(prefix, 0), 0u) << header;
  EXPECT_GT(parts[0].size(), prefix.size()) << "the cookie carries the signed session";

  std::set<std::string> attributes;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string lowered = parts[i];
    // Attribute names are case-insensitive, so they are compared in lower case. The unsigned char
    // parameter matters because tolower is undefined for negative values.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    attributes.insert(lowered);
  }
  // Comparing the whole set makes an additional attribute, such as Max-Age, fail the test just as
  // a missing one does, while their order is free.
  EXPECT_EQ(attributes, (std::set<std::string>{"httponly", "path=/", "samesite=lax"})) << header;
}

// Each way of ending the session is tried on one client whose genuine cookie is kept aside, after
// that cookie has been shown to open the dashboard.
TEST(Session, EndsOnTamperingANewKeyOrADeactivatedAccount) {
  TestServer server;
  const int64_t clerk = server.app().create_user("ana", "senha-ana", "Administrador");
  TestClient client(server.port());
  ASSERT_EQ(client.login("ana", "senha-ana")->status, 302);
  const std::string good = client.cookie();
  ASSERT_EQ(client.get("/dashboard")->status, 200);

  // The same payload under a made-up signature, and another user id under the real signature.
  client.set_cookie(good.substr(0, good.find('.')) + ".AAAA");
  EXPECT_EQ(client.get("/dashboard")->status, 302);
  const std::string other_payload = web::base64url_encode(R"({"user_id":1})");
  // The cookie is a payload, a dot and a signature. Everything from the first dot on is kept and
  // only the payload is exchanged, so the signature no longer fits what it signs.
  client.set_cookie(other_payload + good.substr(good.find('.')));
  EXPECT_EQ(client.get("/dashboard")->status, 302);

  // With the genuine cookie back, the refusal below can come only from the deactivated account.
  client.set_cookie(good);
  {
    SQLite::Database db = server.app().db();
    store::execute(db, "UPDATE users SET active = 0 WHERE id = ?", clerk);
  }
  auto r = client.get("/dashboard");
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(location(r), "/login");
  // Max-Age=0 makes the browser drop the cookie at once, so it does not keep sending a session
  // that is refused.
  EXPECT_NE(r->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos) << "session cleared";
}

TEST(Session, ANewSecretKeySignsEveryoneOut) {
  TestServer server;
  TestClient client(server.port());
  client.login(ADMIN_USERNAME, ADMIN_PASSWORD);
  const std::string cookie = client.cookie();
  const store::Paths paths = server.app().paths();
  // The cookie must verify under the current key first; otherwise the failure after the key change
  // would prove nothing.
  ASSERT_TRUE(web::decode_session(cookie, store::read_secret_key(paths)));
  // The next start finds no key file and makes a new key; old cookies no longer verify.
  std::filesystem::remove(paths.secret_path);
  store::prepare_data_dir(paths);
  EXPECT_FALSE(web::decode_session(cookie, store::read_secret_key(paths)));
}

// An active, an unknown and a deactivated name get the same status and the same text, so the
// answer does not tell which accounts exist.
TEST(SignIn, KeepsTheTypedNameAfterAWrongPasswordAndRefusesUnknownAndInactiveNamesAlike) {
  TestServer server;
  const int64_t former = server.app().create_user("antigo", "senha-antiga", "Administrador");
  {
    SQLite::Database db = server.app().db();
    store::execute(db, "UPDATE users SET active = 0 WHERE id = ?", former);
  }
  TestClient client(server.port());
  for (const std::string name : {"administracao", "ninguem", "antigo"}) {
    auto r = client.login(name, "errada");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << name;
    EXPECT_NE(r->body.find("name=\"username\" value=\"" + name + "\""), std::string::npos) << name;
    EXPECT_NE(r->body.find("Usuário ou senha incorretos, ou usuário desativado."), std::string::npos) << name;
  }
}

#ifndef _WIN32
TEST(DataFolder, IsPrivateToItsOwnerAndTightenedAtStart) {
  namespace fs = std::filesystem;
  TestServer server;
  const store::Paths paths = server.app().paths();
  // Masks the mode down to the permission bits. The comparisons are exact, so one bit for the
  // group or for others fails them.
  const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
  // In octal the folders must be 0700 and the database file 0600.
  EXPECT_EQ(mode(paths.data_dir), fs::perms::owner_all);
  EXPECT_EQ(mode(paths.upload_dir), fs::perms::owner_all);
  EXPECT_EQ(mode(paths.db_path), fs::perms::owner_read | fs::perms::owner_write);

  // A folder left readable by an older version is tightened at the next start.
  fs::permissions(paths.data_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  // The folder is now 0755 and the file 0644, so both have bits that the next call must take away.
  fs::permissions(paths.db_path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
  store::prepare_data_dir(paths);
  EXPECT_EQ(mode(paths.data_dir), fs::perms::owner_all);
  EXPECT_EQ(mode(paths.db_path), fs::perms::owner_read | fs::perms::owner_write);
}
#endif

// Starts without an administrator password, the state in which the login page offers the
// first-access form.
TEST(FirstAccess, LetsTheOwnerChooseAPasswordOnce) {
  TestServer server(/*with_admin_password=*/false);
  TestClient client(server.port());
  EXPECT_NE(client.get("/login")->body.find("Primeiro acesso"), std::string::npos);

  const struct {
    std::string password, confirmation, notice;
  } refused[] = {
      {"12345", "12345", "A senha deve ter pelo menos 6 caracteres."},
      {"123456", "1234567", "As senhas não conferem."},
  };
  // The first password is one character short of the minimum of 6. The second just reaches it, so
  // only the differing confirmation can refuse it. The notice is read from the login page
  // requested afterwards, not from the reply to the form.
  for (const auto& c : refused) {
    client.post("/primeiro-acesso", {{"password", c.password}, {"password_confirm", c.confirmation}});
    EXPECT_NE(client.get("/login")->body.find(c.notice), std::string::npos) << c.notice;
  }
  client.post("/primeiro-acesso", {{"password", "nova-senha"}, {"password_confirm", "nova-senha"}});
  auto page = client.get("/login");
  EXPECT_EQ(page->body.find("Primeiro acesso"), std::string::npos) << "the form disappears";

  // A second attempt changes nothing.
  client.post("/primeiro-acesso", {{"password", "outra-senha"}, {"password_confirm", "outra-senha"}});
  // Both passwords are tried, which shows that the second attempt neither replaced the first
  // password nor was accepted beside it.
  EXPECT_EQ(client.login(ADMIN_USERNAME, "outra-senha")->status, 400);  // refused
  EXPECT_EQ(client.login(ADMIN_USERNAME, "nova-senha")->status, 302);
  SQLite::Database db = server.app().db();
  const std::string hash = db.execAndGet("SELECT password_hash FROM users WHERE id = 1").getString();
  // The stored value names its method and its 600000 rounds ahead of the first dollar sign.
  EXPECT_EQ(hash.rfind("pbkdf2:sha256:600000$", 0), 0u);
}

}  // namespace
}  // namespace zv::test
