// Test fixtures: a fresh data directory with an initialised database, the application served on an
// ephemeral port, and a small browser-like client that keeps the session cookie.
#pragma once
#include "app/application.h"
#include "app/store/db.h"
#include "app/store/paths.h"
#include "app/web/app.h"
#include "app/web/server.h"

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::test {

inline constexpr const char* ADMIN_USERNAME = "administracao";
inline constexpr const char* ADMIN_PASSWORD = "senha-de-teste-1";

using Fields = std::vector<std::pair<std::string, std::string>>;

// A temporary data directory; the application is loaded on it and init_db has run.
class TestApp {
 public:
  // with_admin_password: whether the first account gets ADMIN_PASSWORD (else it waits for first access).
  explicit TestApp(bool with_admin_password = true);
  ~TestApp();

  const store::Paths& paths() const { return paths_; }
  const app::Context& context() const { return *context_; }
  SQLite::Database db() const { return store::open_db(store::paths().db_path.string()); }

  // Inserts an active user with a role and permission keys; answers its id.
  int64_t create_user(const std::string& username, const std::string& password, const std::string& role,
                      const std::vector<std::string>& keys = {});

  // Runs a request through the router as the given user (no HTTP); form fields go in `form`.
  web::Response call(const std::string& method, const std::string& path, std::optional<int64_t> user_id,
                     const Fields& form = {});

 private:
  store::Paths paths_;
  std::shared_ptr<const app::Context> context_;
};

// The application served by the real HTTP server on 127.0.0.1 and a free port.
class TestServer {
 public:
  explicit TestServer(bool with_admin_password = true);
  ~TestServer();
  TestApp& app() { return app_; }
  int port() const { return port_; }

 private:
  TestApp app_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// An HTTP client that keeps the session cookie between requests and does not follow redirects.
class TestClient {
 public:
  explicit TestClient(int port);
  httplib::Result get(const std::string& path, const httplib::Headers& headers = {});
  httplib::Result post(const std::string& path, const Fields& fields, const httplib::Headers& headers = {});
  httplib::Result post_multipart(const std::string& path, const httplib::MultipartFormDataItems& items);
  // Signs in; answers the response of the sign-in POST.
  httplib::Result login(const std::string& username, const std::string& password);
  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string cookie) { cookie_ = std::move(cookie); }

 private:
  void keep_cookie(const httplib::Result& result);
  httplib::Headers with_cookie(httplib::Headers headers) const;
  httplib::Client client_;
  std::string cookie_;
};

// The flashed notices currently queued in a session cookie value (for assertions).
nlohmann::json session_of(const std::string& cookie_value, const store::Paths& paths);

// The newest notice queued in a client's session, as [category, text]; [] when none is queued.
nlohmann::json last_notice(const TestClient& client, const store::Paths& paths);

}  // namespace zv::test
