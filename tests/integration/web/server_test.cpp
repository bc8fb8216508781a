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

// Sends a raw request line so that "../" reaches the server untouched by any client library.
std::string raw_get(int port, const std::string& target) {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  (void)!write(sock, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = read(sock, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  close(sock);
  return answer.substr(0, answer.find("\r\n"));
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

TEST(Server, RefusesBodiesAbove50MiB) {
  TestServer server;
  const std::string body(60 * 1024 * 1024, 'a');
  httplib::Client raw("127.0.0.1", server.port());
  // Sending 60 MiB and waiting for the answer can take longer than the library's default five
  // seconds in a sanitizer build on a busy machine.
  raw.set_read_timeout(60, 0);
  raw.set_write_timeout(60, 0);
  auto r = raw.Post("/login", body, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 413);
}

TEST(Server, AnswersPlainErrorsForUnknownPathsAndMethods) {
  TestServer server;
  TestClient client(server.port());
  EXPECT_EQ(client.get("/nao-existe")->status, 404);
  EXPECT_EQ(client.post("/health", {})->status, 405);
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
