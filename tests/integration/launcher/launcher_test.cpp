// The launcher on the program's own port 8765: start-up road, second copy, reuse of a running server,
// failed start-ups and their reports, the window under a private X display. These tests run one at a
// time (CTest resource lock "port8765").
#include "harness.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "support/test_support.h"

namespace zv::launcher_test {
namespace {

constexpr int PORT = 8765;
constexpr auto START_TIMEOUT = 90s;  // a first start builds the database and the browser profile
// Group 1 captures the heading after the version, such as "ERRO NO SERVIDOR INTERNO". The date
// line and a blank line complete the match.
const std::string REPORT_HEADER_PATTERN =
    R"(^Zelto Vozero Vivazevorizo 1\.1\.12 - ([^\n]+)\nData: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d\n\n)";

// The timeouts bound a call to a port that accepts but stays silent. The result is false when no
// response came at all, so it is tested before the status.
bool health_answers() {
  httplib::Client client("127.0.0.1", PORT);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(2, 0);
  auto result = client.Get("/health");
  return result && result->status == 200;
}

size_t count_lines_containing(const std::string& text, const std::string& part) {
  const auto lines = lines_of(text);
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

// The kernel cuts the name ZeltoGestaoServer to 15 bytes, hence the shortened text. The runtime
// log carries it in full.
bool has_server_thread(pid_t pid) {
  const auto names = thread_names(pid);
  return std::find(names.begin(), names.end(), "ZeltoGestaoServ") != names.end();
}

// Gives each test its own data folder and home under one temporary folder. Children are local to
// the test body, so they are stopped before dir_ removes the files they use.
class LauncherOnPort : public ::testing::Test {
 protected:
  void SetUp() override {
    // A taken port fails the test rather than skipping it, so that a run never passes without them.
    if (port_in_use(PORT)) {
      // A fatal failure in SetUp keeps the test body from running, so no launcher starts against a
      // foreign server.
      FAIL() << "port 8765 is taken by another program (a running copy of the program?); "
                "these tests need it free";
    }
    data_ = dir_.path() / "data";
    home_ = dir_.path() / "home";
  }

  EnvChanges env(const std::string& display) const { return launcher_env(data_, home_, display); }
  std::string runtime_log() const { return read_file(data_ / "runtime.log"); }
  std::string report() const { return read_file(data_ / "desktop_error.log"); }
  // The messages to the user end with the path of the report, and the tests match both parts as
  // one text.
  std::string report_line() const { return "\n\nRelatório: " + (data_ / "desktop_error.log").string(); }

  bool window_showed_sign_in_page() const {
    // The space after the address ends it, so a longer path that begins with /login does not
    // match.
    return runtime_log().find("Window showed http://127.0.0.1:8765/login ") != std::string::npos;
  }

  TempDir dir_;
  fs::path data_;
  fs::path home_;
};

// The server fixture of a test that only wants to see the window's requests: answers /health and
// a page, and hands out a session cookie without expiry, as the application does.
class StandInServer {
 public:
  StandInServer() {
    server_.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("OK", "text/plain"); });
    server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        // Records one entry per request for the page, an empty string when no cookie came. The
        // lock is needed because handlers run on the server's threads while the test reads the
        // list from its own.
        cookies_seen_.push_back(req.get_header_value("Cookie"));
      }
      // The cookie is handed out only to a browser that did not send it, so a later request that
      // carries it proves that it was kept.
      if (req.get_header_value("Cookie").find("zv_session=") == std::string::npos) {
        res.set_header("Set-Cookie", "zv_session=sessao-de-teste; Path=/; HttpOnly; SameSite=Lax");
      }
      res.set_content("<!doctype html><title>Stand-in</title><h1>Servidor já em execução</h1>", "text/html");
    });
    // Replaces the library's own socket options. SO_REUSEADDR lets the bind succeed while
    // connections of an earlier test are still in TIME_WAIT.
    server_.set_socket_options([](socket_t sock) {
      const int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Binds in the constructor so that the port is held before any launcher starts. A failure
    // throws before there is a thread that would need joining.
    if (!server_.bind_to_port("127.0.0.1", PORT)) throw std::runtime_error("port 8765 is not free");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~StandInServer() {
    // Must come before the join, as the thread returns only once listening stops.
    server_.stop();
    thread_.join();
  }
  // Returns a copy made under the lock, which the test can examine while requests go on.
  std::vector<std::string> cookies_seen() {
    std::lock_guard lock(mutex_);
    return cookies_seen_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> cookies_seen_;
};

TEST_F(LauncherOnPort, OpensTheWindowOnTheSignInPageAndRemovesThePidFileWhenItCloses) {
  VirtualDisplay display;
  Child launcher({LAUNCHER_BIN.string()}, env(display.name()), dir_.path(), "launcher");
  // Also stops waiting when the launcher has ended, so a crash shows at once instead of after 90
  // seconds. The next assertion tells the two outcomes apart.
  ASSERT_TRUE(eventually([&] { return window_showed_sign_in_page() || !launcher.running(); }, START_TIMEOUT))
      << runtime_log();
  ASSERT_TRUE(launcher.running()) << launcher.stderr_text() << runtime_log();

  // The file holds the bare number without a newline, and it is the launcher's own pid: the server
  // runs as a thread inside it.
  EXPECT_EQ(read_file(data_ / "server.pid"), std::to_string(launcher.pid()));
  EXPECT_TRUE(has_server_thread(launcher.pid()));
  EXPECT_TRUE(fs::is_directory(data_ / "webview_profile"));
  const std::string log = runtime_log();
  // Matches a full time stamp with milliseconds, such as "2026-03-09 14:05:07,123", followed by
  // the name of the server thread.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n[-\d]{10} [:\d]{8},\d{3} INFO ZeltoGestaoServer )")));
  // The HTTP server's request lines reach the runtime log too.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"( INFO \S+ 127\.0\.0\.1 - "GET /login HTTP/1\.1" 200\n)"))) << log;

  // The page is painted once the screenshot shows more than the flat background colour.
  const fs::path shot = SOURCE_DIR / "tests/e2e/screenshots/desktop-window.png";
  // Takes a new picture on every poll. A failed screenshot counts as not yet painted.
  EXPECT_TRUE(eventually([&] { return display.screenshot(shot) && colour_count(shot) > 200; }, 30s))
      << "the window never showed a painted page";

  launcher.send(SIGTERM);
  // A plain end by the signal would give 143; status 0 shows that the launcher catches SIGTERM and
  // shuts down in order.
  EXPECT_EQ(launcher.wait(30s), 0);
  EXPECT_FALSE(fs::exists(data_ / "server.pid"));
  // Skips the time stamp: 10 characters of date, a space, 12 of time and another space make 24.
  EXPECT_EQ(lines_of(runtime_log()).back().substr(24), "INFO MainThread Aplicativo encerrado normalmente");
  EXPECT_FALSE(fs::exists(data_ / "desktop_error.log"));
}

TEST_F(LauncherOnPort, ClosingTheWindowAsksForConfirmation) {
  const std::string title = "Zelto Vozero Vivazevorizo";
  const std::string question = "Fechar o programa";
  VirtualDisplay display;
  Child launcher({LAUNCHER_BIN.string()}, env(display.name()), dir_.path(), "launcher");
  ASSERT_TRUE(eventually([&] { return window_showed_sign_in_page() || !launcher.running(); }, START_TIMEOUT));
  // The review screenshot shows the dialog over the painted page.
  const fs::path painted = dir_.path() / "painted.png";
  EXPECT_TRUE(eventually([&] { return display.screenshot(painted) && colour_count(painted) > 200; }, 30s));

  // Escape answers "Cancelar": the program goes on.
  ASSERT_TRUE(request_close(display.name(), title));
  std::optional<WindowRect> dialog;
  // The condition stores each lookup in dialog, so after success it holds the place to which
  // press_key moves the pointer.
  ASSERT_TRUE(eventually([&] { return (dialog = find_window(display.name(), question)).has_value(); }, 20s));
  EXPECT_TRUE(display.screenshot(SOURCE_DIR / "tests/e2e/screenshots/desktop-close-confirm.png"));
  ASSERT_TRUE(press_key(display.name(), *dialog, "Escape"));
  // The first dialog must be gone before closing is asked for again, or the second search could
  // find the old one.
  ASSERT_TRUE(eventually([&] { return !find_window(display.name(), question); }, 20s));
  EXPECT_TRUE(launcher.running());
  EXPECT_TRUE(find_window(display.name(), title).has_value());
  EXPECT_TRUE(fs::exists(data_ / "server.pid"));

  // Enter takes the default answer, "Fechar".
  ASSERT_TRUE(request_close(display.name(), title));
  // Looks the dialog up afresh, as the second one is a new window.
  ASSERT_TRUE(eventually([&] { return (dialog = find_window(display.name(), question)).has_value(); }, 20s));
  ASSERT_TRUE(press_key(display.name(), *dialog, "Return"));
  EXPECT_EQ(launcher.wait(30s), 0);
  EXPECT_FALSE(fs::exists(data_ / "server.pid"));
  EXPECT_EQ(lines_of(runtime_log()).back().substr(24), "INFO MainThread Aplicativo encerrado normalmente");
}

TEST_F(LauncherOnPort, ASecondCopyTellsTheUserAndLeavesTheFirstAlone) {
  VirtualDisplay display;
  Child first({LAUNCHER_BIN.string()}, env(display.name()), dir_.path(), "first");
  ASSERT_TRUE(eventually([&] { return window_showed_sign_in_page() || !first.running(); }, START_TIMEOUT))
      << runtime_log();
  const std::string pid_file = read_file(data_ / "server.pid");
  // Taken before the second copy starts, to show below that this copy added to the log.
  const auto log_before = lines_of(runtime_log());

  // Without a display the message goes to stderr only, so the test need not close a dialog.
  Child second({LAUNCHER_BIN.string()}, env(""), dir_.path(), "second");
  // Being the second copy is not an error, so the status is 0.
  EXPECT_EQ(second.wait(30s), 0);
  EXPECT_NE(second.stderr_text().find("O Zelto Vozero já está aberto neste computador." + report_line()),
            std::string::npos)
      << second.stderr_text();

  const auto log_after = lines_of(runtime_log());
  ASSERT_GE(log_after.size(), log_before.size() + 1);
  // Both copies write to the same log, one start line each. The next check repeats the count with
  // the full text, so neither line may differ.
  EXPECT_EQ(count_lines_containing(runtime_log(), "Iniciando "), 2u);
  EXPECT_EQ(count_lines_containing(runtime_log(), " INFO MainThread Iniciando Zelto Vozero Vivazevorizo 1.1.12"), 2u);
  // Nothing else of the second copy reaches the log: no probe of the port, no server start.
  EXPECT_EQ(count_lines_containing(runtime_log(), "Internal server listening"), 1u);
  EXPECT_FALSE(fs::exists(data_ / "desktop_error.log"));

  EXPECT_TRUE(first.running());
  EXPECT_TRUE(health_answers());
  // The second copy must not replace the pid with its own, nor remove the file when it ends.
  EXPECT_EQ(read_file(data_ / "server.pid"), pid_file);

  first.send(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0);
}

TEST_F(LauncherOnPort, UsesAServerThatAlreadyAnswersAndKeepsTheSessionCookieAcrossRestarts) {
  StandInServer server;
  VirtualDisplay display;
  // Both runs share the data folder and so the browser profile. The first receives the cookie, and
  // the second has to send it back.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Child launcher({LAUNCHER_BIN.string()}, env(display.name()), dir_.path(), "launcher" + std::to_string(run));
    // Run 1 waits for the first page request and run 2 for the second, since the list keeps
    // growing over both runs.
    ASSERT_TRUE(eventually([&] { return server.cookies_seen().size() >= static_cast<size_t>(run) || !launcher.running(); },
                           START_TIMEOUT));
    ASSERT_TRUE(launcher.running()) << launcher.stderr_text();
    // With a server already answering, the launcher starts none of its own and therefore creates
    // neither a database nor a pid file.
    EXPECT_FALSE(has_server_thread(launcher.pid()));
    EXPECT_FALSE(fs::exists(data_ / "zelto_smart.db"));
    EXPECT_FALSE(fs::exists(data_ / "server.pid"));
    if (run == 1) {
      // The cookie must be on disk before the program ends.
      const fs::path jar = data_ / "webview_profile" / "cookies.sqlite";
      EXPECT_TRUE(eventually(
          [&] {
            // Until the browser has created its store, opening or querying it throws. That counts
            // as not yet, and the poll goes on.
            try {
              SQLite::Database db(jar.string(), SQLite::OPEN_READONLY);
              db.setBusyTimeout(1000);
              return db.execAndGet("SELECT COUNT(*) FROM moz_cookies WHERE name = 'zv_session'").getInt() == 1;
            } catch (const std::exception&) {
              return false;
            }
          },
          // WebKit writes its cookie store on its own schedule, which a loaded machine delays.
          90s));
    }
    launcher.send(SIGTERM);
    EXPECT_EQ(launcher.wait(30s), 0);
  }
  const auto cookies = server.cookies_seen();
  // Exactly one page request per run; a reload would add an entry and shift the two checks below.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "");
  EXPECT_EQ(cookies[1], "zv_session=sessao-de-teste");
  EXPECT_EQ(count_lines_containing(runtime_log(), "A server already answers on http://127.0.0.1:8765"), 2u);
}

// Holds port 8765 open without ever answering, like a foreign program on the port.
class SilentListener {
 public:
  // Listens without ever accepting. The kernel still completes the connections, so a client
  // connects and then waits for an answer that does not come. Without listen it would be refused
  // at once.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 64) != 0) {
      throw std::runtime_error("cannot hold port 8765");
    }
  }
  ~SilentListener() { close(fd_); }

 private:
  int fd_ = -1;
};

TEST_F(LauncherOnPort, APortHeldBySomethingElseEndsWithTheServerReport) {
  SilentListener silent;
  auto environment = env("");
  // Shortens the wait for the server, so that the test can check the full period without taking
  // long.
  environment["ZELTO_STARTUP_WAIT_SECONDS"] = "3";
  // Read before the child starts, so the measured time cannot come out shorter than the launcher's
  // own wait.
  const auto started = std::chrono::steady_clock::now();
  Child launcher({LAUNCHER_BIN.string()}, environment, dir_.path(), "launcher");
  EXPECT_EQ(launcher.wait(60s), 1);
  // The wait is not cut short by the server thread's failure.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);

  EXPECT_NE(launcher.stderr_text().find("O servidor interno do Zelto Vozero não conseguiu iniciar." + report_line()),
            std::string::npos)
      << launcher.stderr_text();
  std::smatch header;
  const std::string text = report();
  ASSERT_TRUE(std::regex_search(text, header, std::regex(REPORT_HEADER_PATTERN))) << text;
  EXPECT_EQ(header[1], "ERRO NO SERVIDOR INTERNO");
  EXPECT_NE(text.find("127.0.0.1:8765"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(std::regex_search(runtime_log(), std::regex(R"( ERROR MainThread Servidor interno não iniciou\n)")));
  EXPECT_FALSE(fs::exists(data_ / "server.pid"));
}

// A database whose pages after the first are overwritten: the schema is readable, the tables are not.
void write_damaged_database(const fs::path& target) {
  // Builds a real database with the application's own schema, which is then copied and damaged.
  test::TestApp app;
  {
    SQLite::Database db(app.paths().db_path.string(), SQLite::OPEN_READWRITE);
    // Moves the contents of the write-ahead log into the main file, as that file alone is copied.
    // The block closes the connection before the copy.
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  fs::create_directories(target.parent_path());
  fs::copy_file(app.paths().db_path, target, fs::copy_options::overwrite_existing);
  std::string bytes = read_file(target);
  // Makes sure that more than 4096 bytes get overwritten. The assertion returns from this helper
  // alone, which is why the function has to be void.
  ASSERT_GT(bytes.size(), 8192u);
  // Keeps the first 4096 bytes. Of a file of 12288 bytes, the last 8192 become 0xFF.
  std::fill(bytes.begin() + 4096, bytes.end(), '\xff');
  write_file(target, bytes);
}

// The failure text the window-less entry writes for the same file: the launcher's report must carry
// the same description.
std::string description_from_alternative_entry(const fs::path& damaged, const fs::path& scratch) {
  const fs::path data = scratch / "alternative";
  fs::create_directories(data);
  // Works on a copy, so that this run cannot change the file the launcher is about to open.
  fs::copy_file(damaged, data / "zelto_smart.db");
  EnvChanges env{{"ZELTO_DATA_DIR", data.string()}, {"ZELTO_PORT", "0"}};
  Child server({SERVER_BIN.string()}, env, scratch, "alternative");
  // This text cannot occur in the launcher's report, so the comparison in the test fails and
  // prints the reason.
  if (server.wait(60s) != 1) return "(the window-less entry did not fail: " + server.stderr_text() + ")";
  const std::string text = read_file(data / "application_error.log");
  const auto blank = text.find("\n\n");
  // Drops everything up to the first blank line, because the headers of the two reports differ. A
  // text without a blank line is returned whole.
  return blank == std::string::npos ? text : text.substr(blank + 2);
}

TEST_F(LauncherOnPort, ADamagedDatabaseIsReportedAndTheReportReplacesTheEarlierOne) {
  write_damaged_database(data_ / "zelto_smart.db");
  // Gives the launcher an older report to overwrite; the test checks below that none of it is
  // left.
  write_file(data_ / "desktop_error.log", "an earlier report\nwith two lines\n");
  const std::string description = description_from_alternative_entry(data_ / "zelto_smart.db", dir_.path());

  auto environment = env("");
  environment["ZELTO_STARTUP_WAIT_SECONDS"] = "3";
  Child launcher({LAUNCHER_BIN.string()}, environment, dir_.path(), "launcher");
  EXPECT_EQ(launcher.wait(60s), 1);

  const std::string text = report();
  std::smatch header;
  ASSERT_TRUE(std::regex_search(text, header, std::regex(REPORT_HEADER_PATTERN))) << text;
  EXPECT_EQ(header[1], "ERRO NO SERVIDOR INTERNO");
  EXPECT_EQ(text.find("an earlier report"), std::string::npos);
  // Searching for an empty string succeeds in any text, so without this check the next one could
  // pass while proving nothing.
  EXPECT_FALSE(description.empty());
  EXPECT_NE(text.find(description), std::string::npos) << "report:\n" << text << "\nexpected:\n" << description;
  EXPECT_NE(text.find("init_db"), std::string::npos);
  EXPECT_NE(launcher.stderr_text().find("O servidor interno do Zelto Vozero não conseguiu iniciar." + report_line()),
            std::string::npos);
}

TEST_F(LauncherOnPort, WithoutADisplayTheWindowFailureIsReportedAndEndsWithStatusOne) {
  Child launcher({LAUNCHER_BIN.string()}, env(""), dir_.path(), "launcher");
  // Allows the full start time, as the launcher builds its database in this run too.
  EXPECT_EQ(launcher.wait(START_TIMEOUT), 1);
  EXPECT_NE(launcher.stderr_text().find("Não foi possível abrir a janela do aplicativo." + report_line()),
            std::string::npos)
      << launcher.stderr_text();
  std::smatch header;
  const std::string text = report();
  ASSERT_TRUE(std::regex_search(text, header, std::regex(REPORT_HEADER_PATTERN))) << text;
  EXPECT_EQ(header[1], "ERRO NA JANELA DO APLICATIVO");
  // The database exists although no window opened, so the data side was prepared in spite of the
  // failure.
  EXPECT_TRUE(fs::exists(data_ / "zelto_smart.db"));
  EXPECT_FALSE(fs::exists(data_ / "server.pid"));
  // The server must end with the launcher; a port still held would make the next test fail in
  // SetUp.
  EXPECT_FALSE(port_in_use(PORT));
}

}  // namespace
}  // namespace zv::launcher_test
