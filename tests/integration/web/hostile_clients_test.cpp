// The server under clients that do not behave: an endless request head, a chunked body past the
// limit, idle and trickling connections beside requests waiting for the database lock, and an
// archive upload larger than the request limit.
#include "support/test_support.h"

#include "app/backups/routes.h"
#include "app/web/server.h"
#include "app/web/session_cookie.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

namespace zv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string host_of(int port) { return "127.0.0.1:" + std::to_string(port); }

// A connection written and read byte for byte, untouched by any client library.
class RawConnection {
 public:
  explicit RawConnection(int port, int wait_seconds = 20) : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval bound{wait_seconds, 0};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(socket_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed its end (or the send bound passed).
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(socket_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
  // Everything the server writes until it closes the connection (or the read bound passes).
  std::string read_to_end() {
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(socket_, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    return answer;
  }

 private:
  int socket_;
  bool connected_ = false;
};

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Sends `head` and then pieces from `next` on a second thread until the server refuses them, while
// this thread reads the answer. Answers the status line and the bytes the server took or buffered.
std::pair<std::string, size_t> send_until_refused(int port, const std::string& head,
                                                  const std::function<std::string(size_t)>& next, size_t most) {
  RawConnection connection(port);
  EXPECT_TRUE(connection.connected());
  std::atomic<size_t> sent{0};
  std::thread sender([&] {
    if (!connection.send(head)) return;
    for (size_t i = 0; sent < most; ++i) {
      const std::string piece = next(i);
      if (!connection.send(piece)) return;
      sent += piece.size();
    }
  });
  const std::string answer = connection.read_to_end();
  sender.join();  // it stops on its own once the server has closed the connection
  return {status_line(answer), sent.load()};
}

TEST(HostileClients, AnEndlessRequestHeadIsRefusedWithoutBeingReadWhole) {
  TestServer server;
  const size_t most = size_t{200} * 1024 * 1024;
  const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  const auto [status, sent] = send_until_refused(
      server.port(), "GET /login HTTP/1.1\r\nHost: " + host_of(server.port()) + "\r\n",
      [&](size_t) { return line; }, most);
  EXPECT_EQ(status.rfind("HTTP/1.1 431", 0), 0u) << status;
  EXPECT_LT(sent, most) << "the server closed the connection instead of reading on";
  TestClient client(server.port());
  EXPECT_EQ(client.get("/health")->status, 200);
}

// A header sent twice: the guard checks the first Host, Origin and Content-Length sent, whatever
// follows them; header names are read in any case.
TEST(HostileClients, TheGuardReadsTheFirstOfARepeatedHeader) {
  TestServer server;
  const std::string own = host_of(server.port());
  const struct {
    std::string headers;
    std::string status;
  } cases[] = {
      {"Host: evil.example\r\nHost: " + own, "400"},
      {"Host: " + own + "\r\nHost: evil.example", "200"},
      {"HOST: " + own, "200"},
      {"hOsT: evil.example", "400"},
  };
  for (const auto& c : cases) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send("GET /health HTTP/1.1\r\n" + c.headers + "\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(status_line(connection.read_to_end()).substr(9, 3), c.status) << c.headers;
  }
  const std::string post = "POST /login HTTP/1.1\r\nHost: " + own + "\r\nConnection: close\r\n";
  const struct {
    std::string headers;
    std::string status;
  } writes[] = {
      {"Origin: http://evil.example\r\nOrigin: http://" + own, "403"},
      {"Content-Length: 60000000\r\nContent-Length: 0", "413"},
  };
  for (const auto& c : writes) {
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(post + c.headers + "\r\n\r\n"));
    EXPECT_EQ(status_line(connection.read_to_end()).substr(9, 3), c.status) << c.headers;
  }
}

TEST(HostileClients, AChunkedBodyPastTheLimitIsRefused) {
  TestServer server;
  const size_t most = web::MAX_REQUEST_BYTES + size_t{16} * 1024 * 1024;
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";  // 1 MiB
  for (const std::string path : {"/login", "/backups/restaurar-arquivo"}) {
    const auto [status, sent] = send_until_refused(
        server.port(),
        "POST " + path + " HTTP/1.1\r\nHost: " + host_of(server.port()) +
            "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n",
        [&](size_t) { return chunk; }, most);
    EXPECT_EQ(status.rfind("HTTP/1.1 4", 0), 0u) << path << ": " << status;
    EXPECT_LT(sent, most) << path;
  }
}

// A signed-in page and /health while every kind of waiting client holds a connection: 20 idle
// connections, 8 sending their request a byte a second, and 8 writes waiting for the database lock
// that the test holds. Each is answered within two seconds of its time on a quiet server.
TEST(HostileClients, IdleSlowAndWaitingClientsHoldNobodyElseUp) {
  TestServer server;
  TestClient admin(server.port());
  ASSERT_EQ(admin.login(ADMIN_USERNAME, ADMIN_PASSWORD)->status, 302);
  const auto timed = [&](const std::string& path) {
    TestClient client(server.port());
    client.set_cookie(admin.cookie());
    const auto begin = Clock::now();
    auto r = client.get(path);
    EXPECT_TRUE(r && r->status == 200) << path;
    return Clock::now() - begin;
  };
  const auto quiet_page = timed("/clientes");
  const auto quiet_health = timed("/health");

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int i = 0; i < 8; ++i)
    slow.emplace_back([&] {
      RawConnection connection(server.port());
      const std::string head = "GET /login HTTP/1.1\r\nHost: " + host_of(server.port()) + "\r\nX-Slow: ";
      for (size_t at = 0; !done; ++at) {
        if (!connection.send(at < head.size() ? head.substr(at, 1) : "z")) return;
        for (int tick = 0; tick < 10 && !done; ++tick) std::this_thread::sleep_for(100ms);
      }
    });

  SQLite::Database lock_holder(server.app().paths().db_path.string(), SQLite::OPEN_READWRITE);
  lock_holder.exec("BEGIN IMMEDIATE");
  std::vector<std::future<int>> writes;
  for (int i = 0; i < 8; ++i)
    writes.push_back(std::async(std::launch::async, [&, i] {
      TestClient writer(server.port());
      writer.set_cookie(admin.cookie());
      auto r = writer.post("/clientes", {{"name", "Cliente na fila " + std::to_string(i)}});
      return r ? r->status : -1;
    }));
  std::this_thread::sleep_for(1500ms);  // the writes reach their handlers and wait for the lock

  EXPECT_LT(timed("/health"), quiet_health + 2s);
  EXPECT_LT(timed("/clientes"), quiet_page + 2s);
  for (auto& write : writes) EXPECT_EQ(write.wait_for(0s), std::future_status::timeout) << "still waiting";

  lock_holder.exec("COMMIT");
  for (auto& write : writes) EXPECT_EQ(write.get(), 302);
  done = true;
  for (auto& thread : slow) thread.join();
  SQLite::Database db = server.app().db();
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM clients WHERE name LIKE 'Cliente na fila %'").getInt(), 8);
}

long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

bool has_spooled_files(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".zelto_upload_", 0) == 0) return true;
  return false;
}

// An archive above the request limit reaches the restore, written to a temporary file as it came
// (here it is no archive, so the restore refuses it with a notice); the same size anywhere else is
// refused from its declared length.
TEST(HostileClients, ArchiveUploadsBeyondTheRequestLimitReachTheRestore) {
  TestServer server;
  TestClient admin(server.port());
  ASSERT_EQ(admin.login(ADMIN_USERNAME, ADMIN_PASSWORD)->status, 302);
  const size_t file_bytes = web::MAX_REQUEST_BYTES + size_t{10} * 1024 * 1024;
  const std::string boundary = "----zvBoundary7MA4YWxkTrZu0gW";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"grande.zip\"\r\n"
                           "Content-Type: application/zip\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const size_t total = head.size() + file_bytes + tail.size();

  const long before_kb = resident_kb();
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(120, 0);
  bool spooled_while_sending = false;
  const std::string block(65536, '\0');
  auto r = client.Post(
      "/backups/restaurar-arquivo", httplib::Headers{{"Cookie", std::string(web::SESSION_COOKIE_NAME) + "=" + admin.cookie()}}, total,
      [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write(head.data(), head.size());
        const size_t sent_of_file = offset - head.size();
        if (sent_of_file >= file_bytes) return sink.write(tail.data(), tail.size());
        if (sent_of_file > web::MAX_REQUEST_BYTES / 2 && !spooled_while_sending)
          spooled_while_sending = has_spooled_files(server.app().paths().data_dir);
        return sink.write(block.data(), std::min(block.size(), file_bytes - sent_of_file));
      },
      "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 302) << "not 413";
  EXPECT_EQ(r->get_header_value("Location"), "/backups");
  const std::string set_cookie = r->get_header_value("Set-Cookie");
  const size_t value = std::strlen(web::SESSION_COOKIE_NAME) + 1;
  const auto notice = session_of(set_cookie.substr(value, set_cookie.find(';') - value), server.app().paths())["_flashes"];
  ASSERT_FALSE(notice.empty());
  EXPECT_EQ(notice.back()[1].get<std::string>().rfind("Não foi possível restaurar o backup: ", 0), 0u) << notice;
  EXPECT_TRUE(spooled_while_sending) << "written to a temporary file in the data folder as it came";
  // Removed once the answer has gone out, a moment after the client has it.
  const auto deadline = Clock::now() + 10s;
  while (has_spooled_files(server.app().paths().data_dir) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(has_spooled_files(server.app().paths().data_dir)) << "removed after the answer";
  EXPECT_LT(resident_kb() - before_kb, 40 * 1024) << "never held in memory";

  // The same size to any other route is refused before its body is sent.
  RawConnection other(server.port());
  other.send("POST /configuracoes HTTP/1.1\r\nHost: " + host_of(server.port()) +
             "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
             "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
  EXPECT_EQ(status_line(other.read_to_end()).rfind("HTTP/1.1 413 ", 0), 0u);
  // Beyond the archive limit, the restore route refuses it the same way.
  RawConnection huge(server.port());
  huge.send("POST /backups/restaurar-arquivo HTTP/1.1\r\nHost: " + host_of(server.port()) +
            "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
            "\r\nContent-Length: " + std::to_string(backups::MAX_ARCHIVE_UPLOAD_BYTES + 1) + "\r\n\r\n");
  EXPECT_EQ(status_line(huge.read_to_end()).rfind("HTTP/1.1 413 ", 0), 0u);
}

// A large upload holds disk space while it runs: a second one at the same time is refused at once,
// and the route takes uploads again when the first has ended.
TEST(HostileClients, OneLargeUploadAtATime) {
  TestServer server;
  const std::string head = "POST /backups/restaurar-arquivo HTTP/1.1\r\nHost: " + host_of(server.port()) +
                           "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000000\r\n\r\n";
  {
    RawConnection first(server.port());
    ASSERT_TRUE(first.send(head + "--b\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"a.zip\"\r\n\r\n"));
    std::this_thread::sleep_for(300ms);  // the first upload's head has been read
    RawConnection second(server.port());
    ASSERT_TRUE(second.send(head));
    EXPECT_EQ(status_line(second.read_to_end()).rfind("HTTP/1.1 503 ", 0), 0u);
  }
  // The first connection is closed: its slot comes back once the server has seen that.
  const auto deadline = Clock::now() + 10s;
  std::string status;
  do {
    RawConnection again(server.port(), 5);
    again.send(head + "--b--\r\n");
    again.send(std::string(1000000 - 7, ' '));
    status = status_line(again.read_to_end());
    if (status.rfind("HTTP/1.1 503 ", 0) != 0) break;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < deadline);
  EXPECT_NE(status.rfind("HTTP/1.1 503 ", 0), 0u) << status;
}

// On the restore route only files are written to disk: a text field beyond the request limit
// closes the connection like any body past the limit.
TEST(HostileClients, TextFieldsOnTheRestoreRouteKeepTheRequestLimit) {
  TestServer server;
  const size_t most = web::MAX_REQUEST_BYTES + size_t{16} * 1024 * 1024;
  const std::string head_of_part = "--b\r\nContent-Disposition: form-data; name=\"notes\"\r\n\r\n";
  const std::string block(0x100000, 'a');
  const auto [status, sent] = send_until_refused(
      server.port(),
      "POST /backups/restaurar-arquivo HTTP/1.1\r\nHost: " + host_of(server.port()) +
          "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
          std::to_string(size_t{1} << 31) + "\r\n\r\n",
      [&](size_t i) { return i == 0 ? head_of_part : block; }, most);
  EXPECT_EQ(status, "") << "closed without an answer";
  EXPECT_LT(sent, most);
}

}  // namespace
}  // namespace zv::test
