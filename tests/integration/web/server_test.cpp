#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>

namespace zv::test {
namespace {

// Sends a request as written, untouched by any client library, and answers the status line of the
// reply; a reply that does not come within the bound answers "".
std::string raw_request(int port, const std::string& request, int wait_seconds = 20) {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  timeval bound{wait_seconds, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  (void)!write(sock, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(sock, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(sock);
  return answer.substr(0, answer.find("\r\n"));
}

std::string host_of(int port) { return "127.0.0.1:" + std::to_string(port); }

// Sends a raw request line so that "../" reaches the server untouched by any client library.
std::string raw_get(int port, const std::string& target) {
  return raw_request(port, "GET " + target + " HTTP/1.1\r\nHost: " + host_of(port) + "\r\nConnection: close\r\n\r\n");
}

TEST(StaticFiles, NeverLeaveTheStaticFolder) {
  TestServer server;
  EXPECT_EQ(raw_get(server.port(), "/static/css/app.css"), "HTTP/1.1 200 OK");
  for (const std::string target :
       {"/static/../secret.key", "/static/../data/secret.key", "/static/%2e%2e/CMakeLists.txt",
        "/static/..%2fCMakeLists.txt", "/static/css/../../CMakeLists.txt", "/static//etc/passwd",
        "/static/%2fetc%2fpasswd", "/static/css/"}) {
    const std::string status = raw_get(server.port(), target);
    EXPECT_TRUE(status == "HTTP/1.1 404 Not Found" || status == "HTTP/1.1 400 Bad Request") << target << " " << status;
  }
}

TEST(Server, RefusesBodiesFromTheirHeadBeforeReadingThem) {
  TestServer server;
  const std::string host = "Host: " + host_of(server.port()) + "\r\n";
  const struct {
    std::string head;
    std::string status;
  } cases[] = {
      // Above 50 MiB, answered at once from the declared length: the body is never sent here.
      {"POST /login HTTP/1.1\r\n" + host + "Content-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 2000000000\r\n\r\n", "HTTP/1.1 413 "},
      // A body of unknown length would have to be read whole to learn its size.
      {"POST /login HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 411 "},
      {"GET /login HTTP/1.1\r\nHost: rebound.example:" + std::to_string(server.port()) + "\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  // The status codes; their reason phrases are the library's (413 is "Content Too Large" since RFC 9110).
  for (const auto& c : cases) EXPECT_EQ(raw_request(server.port(), c.head, 8).rfind(c.status, 0), 0u) << c.head;
}

TEST(Server, ReadsLongUrlEncodedFormsUpToTheRequestLimit) {
  TestServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.login(ADMIN_USERNAME, ADMIN_PASSWORD));
  const std::string note(60000, 'n');
  auto r = client.post("/clientes", {{"name", "Cliente de nota longa"}, {"notes", note}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  SQLite::Database db = server.app().db();
  EXPECT_EQ(db.execAndGet("SELECT length(notes) FROM clients WHERE name = 'Cliente de nota longa'").getInt(), 60000);
}

TEST(Server, RefusesWritesFromPagesOfOtherOrigins) {
  TestServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.login(ADMIN_USERNAME, ADMIN_PASSWORD));
  const std::string own = "http://" + host_of(server.port());
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Origin", "http://127.0.0.1:1"}}, 403},
      {{{"Referer", "http://127.0.0.1:1/ataque.html"}}, 403},
      {{{"Origin", own}}, 302},
  };
  int written = 0;
  for (const auto& c : cases) {
    auto r = client.post("/clientes", {{"name", "Cliente de outra origem"}}, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 302) ++written;
  }
  SQLite::Database db = server.app().db();
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM clients WHERE name = 'Cliente de outra origem'").getInt(), written);
}

TEST(Server, AnswersMissingPagesWithAPortuguesePageAndOtherErrorsPlainly) {
  TestServer server;
  TestClient client(server.port());
  EXPECT_EQ(client.post("/health", {})->status, 405);
  ASSERT_TRUE(client.login(ADMIN_USERNAME, ADMIN_PASSWORD));
  for (const std::string path : {"/nao-existe", "/clientes/999999", "/estoque/999999/editar"}) {
    auto r = client.get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_NE(r->body.find("Página não encontrada"), std::string::npos) << path;
    EXPECT_NE(r->body.find("Navegação principal"), std::string::npos) << path << ": the menu is there";
  }
  EXPECT_EQ(client.post("/clientes/999999/editar", {{"name", "x"}})->status, 404);
}

TEST(Server, ShowsQueuedNoticesOnceOnTheNextPage) {
  TestServer server;
  TestClient client(server.port());
  auto refused = client.login(ADMIN_USERNAME, "errada");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->body.find("Usuário ou senha incorretos"), std::string::npos) << "rendered at once";
  auto page = client.get("/login");
  EXPECT_EQ(page->body.find("Usuário ou senha incorretos"), std::string::npos) << "shown once only";
}

TEST(Server, KeepsOnlyTheNewestQueuedNoticesWhenRedirectsAreNotFollowed) {
  TestServer server;
  TestClient client(server.port());
  ASSERT_TRUE(client.login(ADMIN_USERNAME, ADMIN_PASSWORD));
  for (int i = 1; i <= 40; ++i) {
    auto r = client.post("/clientes", {{"name", ""}, {"notes", "tentativa " + std::to_string(i)}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 302) << i;
  }
  const nlohmann::json session = session_of(client.cookie(), server.app().paths());
  EXPECT_EQ(session["_flashes"].size(), web::Session::MAX_QUEUED_NOTICES);
  EXPECT_EQ(client.get("/clientes")->status, 200);
}

// A second copy must fail to start instead of sharing the port (no SO_REUSEPORT).
TEST(Server, RefusesToListenOnATakenPort) {
  TestServer server;
  auto second = app::make_server(server.app().context());
  EXPECT_THROW(second->listen("127.0.0.1", server.port()), std::runtime_error);
  TestClient client(server.port());
  EXPECT_EQ(client.get("/health")->status, 200);
}

// The server and the client live in this process, so the server's end of a kept-alive connection
// is one of our own descriptors: the connected socket whose local port is the server's.
TEST(Server, AcceptedConnectionsSendWithoutDelay) {
  TestServer server;
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);  // the connection stays open for the next request
  ASSERT_EQ(client.Get("/health")->status, 200);
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    length = sizeof peer;
    if (ntohs(local.sin_port) != server.port() || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
      continue;
    int nodelay = 0;
    socklen_t size = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
    EXPECT_NE(nodelay, 0) << "descriptor " << fd;
    ++accepted;
  }
  EXPECT_EQ(accepted, 1);
}

}  // namespace
}  // namespace zv::test
