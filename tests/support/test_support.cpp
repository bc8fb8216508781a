/*
 * Gives a test its own data folder and database, loads the application on them, and lets the test
 * drive it through the router or over HTTP. TestServer owns a TestApp and runs the listening loop
 * on a second thread, while TestClient carries the session cookie from one response to the next
 * request. The data paths are set through free functions of the store, so one TestApp should be
 * alive at a time. Session helpers decode a cookie with the secret key found under the same paths.
 */
#include "support/test_support.h"

#include "app/application.h"
#include "app/store/init_db.h"
#include "app/store/passwords.h"
#include "app/store/settings.h"
#include "app/web/parsers.h"
#include "app/web/session_cookie.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <sstream>

namespace zv::test {
namespace {

// The random number separates test processes running in parallel; the atomic counter separates
// calls within one process, even from several threads.
std::filesystem::path fresh_temp_dir() {
  static std::atomic<int> counter{0};
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() /
             ("zv-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  return dir;
}

// Names and values are encoded before joining, so a separator inside a value cannot split it: {a:
// 1, b: x&y} becomes a=1&b=x%26y. No fields give an empty body.
std::string urlencode_fields(const Fields& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += "&";
    body += web::percent_encode(name) + "=" + web::percent_encode(value);
  }
  return body;
}

}  // namespace

TestApp::TestApp(bool with_admin_password) {
  const auto root = fresh_temp_dir();
  paths_ = store::compute_paths(root, ZV_SOURCE_DIR);
  paths_.data_dir = root / "data";
  paths_.upload_dir = paths_.data_dir / "uploads";
  paths_.db_path = paths_.data_dir / "zelto_smart.db";
  paths_.secret_path = paths_.data_dir / "secret.key";
  paths_.pid_path = paths_.data_dir / "server.pid";
  // Set or cleared before the application loads, so a value inherited from the shell cannot decide
  // how the first account starts.
  if (with_admin_password)
    setenv(store::ADMIN_PASSWORD_ENV, ADMIN_PASSWORD, 1);
  else
    unsetenv(store::ADMIN_PASSWORD_ENV);
  // Must precede init_db() and get_db(), which take no path and rely on this configuration.
  store::configure_paths(paths_);
  context_ = app::load_application();
  store::init_db();
  unsetenv(store::ADMIN_PASSWORD_ENV);
}

TestApp::~TestApp() {
  store::close_kept_connections();  // they hold the folder's database file open
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(paths_.source_dir, ignored);
}

// Writes the rows directly, skipping the account checks and adding no default keys: an empty list
// leaves the user without permission rows. The username doubles as display name, and 1000 hash
// rounds keep creation quick.
int64_t TestApp::create_user(const std::string& username, const std::string& password, const std::string& role,
                             const std::vector<std::string>& keys) {
  store::Connection db = store::get_db();
  store::execute(db,
                 "INSERT INTO users (username, display_name, role, password_hash, active, is_owner, created_at) "
                 "VALUES (?, ?, ?, ?, 1, 0, '2026-01-01T00:00:00')",
                 username, username, role, store::generate_password_hash(password, "pbkdf2:sha256:1000"));
  // Read before the permission inserts, which would replace the last row id with their own.
  const int64_t id = db->getLastInsertRowid();
  for (const std::string& key : keys)
    store::execute(db, "INSERT INTO user_permissions (user_id, permission_key, allowed) VALUES (?, ?, 1)", id, key);
  return id;
}

web::Response TestApp::call(const std::string& method, const std::string& path, std::optional<int64_t> user_id,
                            const Fields& form) {
  web::Request request;
  request.method = method;
  const size_t question = path.find('?');
  request.path = path.substr(0, question);
  if (question != std::string::npos) {
    std::stringstream pairs(path.substr(question + 1));
    for (std::string pair; std::getline(pairs, pair, '&');) {
      // "?q=1&open" gives q="1" and open="". The npos check matters: npos + 1 wraps to 0, which
      // would repeat the name as the value.
      const size_t eq = pair.find('=');
      request.query.add(web::percent_decode(pair.substr(0, eq), true),
                        eq == std::string::npos ? "" : web::percent_decode(pair.substr(eq + 1), true));
    }
  }
  for (const auto& [name, value] : form) request.form.add(name, value);
  // Puts the user straight into the session, so no login is needed; without an id the request is
  // anonymous.
  if (user_id) request.session.set_user_id(*user_id);
  return web::app().dispatch(request);
}

TestServer::TestServer(bool with_admin_password) : app_(with_admin_password) {
  // spdlog builds its registry on first use behind a static guard compiled into the uninstrumented
  // library, which ThreadSanitizer cannot see; building it here, before any server thread starts
  // (as the program's own entries do by logging first), keeps the TSan run free of that false race.
  spdlog::default_logger();
  server_ = app::make_server(app_.context());
  // Binding on this thread makes the port known before the loop starts.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 500 x 2 ms, about one second.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// stop() ends the listening loop so that join() can return; destroying a joinable std::thread
// would terminate the process.
TestServer::~TestServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

TestClient::TestClient(int port) : client_("127.0.0.1", port) {
  client_.set_read_timeout(60, 0);
  client_.set_follow_location(false);
}

httplib::Headers TestClient::with_cookie(httplib::Headers headers) const {
  if (!cookie_.empty()) headers.emplace("Cookie", std::string(web::SESSION_COOKIE_NAME) + "=" + cookie_);
  return headers;
}

// A failed request leaves the stored cookie alone, as does a response that sets other cookies
// only.
void TestClient::keep_cookie(const httplib::Result& result) {
  if (!result) return;
  for (const auto& [name, value] : result->headers) {
    if (name != "Set-Cookie") continue;
    const std::string prefix = std::string(web::SESSION_COOKIE_NAME) + "=";
    if (value.rfind(prefix, 0) != 0) continue;
    // For "s=abc; Path=/" the prefix is 2 long and ';' is at 5, so 3 characters are kept. Without
    // ';' the count is huge and takes the rest.
    cookie_ = value.substr(prefix.size(), value.find(';') - prefix.size());
  }
}

httplib::Result TestClient::get(const std::string& path, const httplib::Headers& headers) {
  auto result = client_.Get(path.c_str(), with_cookie(headers));
  keep_cookie(result);
  return result;
}

httplib::Result TestClient::post(const std::string& path, const Fields& fields, const httplib::Headers& headers) {
  auto result = client_.Post(path.c_str(), with_cookie(headers), urlencode_fields(fields),
                             "application/x-www-form-urlencoded");
  keep_cookie(result);
  return result;
}

httplib::Result TestClient::post_multipart(const std::string& path, const httplib::MultipartFormDataItems& items) {
  auto result = client_.Post(path.c_str(), with_cookie({}), items);
  keep_cookie(result);
  return result;
}

httplib::Result TestClient::login(const std::string& username, const std::string& password) {
  return post("/login", {{"username", username}, {"password", password}});
}

// A cookie that does not decode reads as an empty session.
nlohmann::json session_of(const std::string& cookie_value, const store::Paths& paths) {
  return web::decode_session(cookie_value, store::read_secret_key(paths)).value_or(nlohmann::json::object());
}

// Only reads the cookie, so the notice stays queued for the next page.
nlohmann::json last_notice(const TestClient& client, const store::Paths& paths) {
  const nlohmann::json queued = session_of(client.cookie(), paths).value("_flashes", nlohmann::json::array());
  return queued.empty() ? nlohmann::json::array() : queued.back();
}

}  // namespace zv::test
