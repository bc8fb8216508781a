// The program's pages on three generated shops (a first-day shop of one client, scale 1, scale 4), each page beside its SQL
// alone on the same shop, taken in turns so that all see the same machine load; /health with
// keep-alive against a bare libmicrohttpd server (the server's library); cold start; the server's
// memory after each page and in the seconds after the largest one.
//
// Every shop is served by the real server program in its own process. Run the Release build pinned
// to one CPU, so that client, servers and queries share it:
//   taskset -c 0 build/bench/bench/pages/pages_bench [rounds [page name part]]
// Shops are generated once into ZV_BENCH_SHOPS (default /tmp/zv-bench-shops) and reused;
// ZV_BENCH_SERVER names another server program to run instead of the one built beside this.
#include "timing.h"
#include "app/clients/device_list.h"
#include "app/core/text.h"
#include "app/clients/directory.h"
#include "app/finance/reports.h"
#include "app/messages/queue.h"
#include "app/orders/listing.h"
#include "app/orders/warranty.h"
#include "app/stock/catalogue.h"
#include "app/store/db.h"
#include "generate_shop.h"
#include "platform/platform.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>
#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Servers started by this run, stopped when it ends early.
std::vector<pid_t> started_servers;

[[noreturn]] void fail() {
  for (pid_t pid : started_servers) kill(pid, SIGTERM);
  std::exit(1);
}
using Clock = std::chrono::steady_clock;

constexpr const char* PASSWORD = "bench-password-1";

using zv::bench::ms_since;

using zv::bench::median;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env_strings = extra_env;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The servers log every request; the figures are this program's output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, a[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  return pid;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

bool port_answers(int port) {
  httplib::Client probe("127.0.0.1", port);
  probe.set_connection_timeout(0, 100000);
  auto r = probe.Get("/health");
  return r && r->status == 200;
}

bool wait_for_health(int port, double timeout_ms) {
  const auto start = Clock::now();
  while (ms_since(start) < timeout_ms) {
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(0, 100000);
    if (auto r = probe.Get("/health"); r && r->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// One line of /proc/<pid>/status in kB: VmRSS (all resident memory), RssAnon (the program's own
// memory) or RssFile (pages of mapped files: the database file the connections map).
long status_kb(pid_t pid, const std::string& field = "VmRSS") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// The server program: the one built beside this benchmark, or ZV_BENCH_SERVER (another build's copy,
// to compare two builds on the same shops).
std::string server_program() {
  const char* other = std::getenv("ZV_BENCH_SERVER");
  return other && *other ? other : ZV_SERVER_BIN;
}

// A keep-alive HTTP/1.1 client for the timed page requests. httplib reads a body in 4 KB pieces and
// copies it again on its way to the response: on a 10 MB list that costs the shared CPU more than
// 100 ms of the page's time, which a browser does not spend. This one reads in 1 MB pieces straight
// into the body. It speaks only what the program answers pages with: a Content-Length body.
class PageClient {
 public:
  PageClient(int port, std::string cookie) : port_(port), cookie_(std::move(cookie)) {}
  ~PageClient() { close_socket(); }
  PageClient(const PageClient&) = delete;
  PageClient& operator=(const PageClient&) = delete;

  // The status of a GET of `path`; the body in `body`. -1 when the exchange failed.
  int get(const std::string& path, std::string& body) {
    if (fd_ < 0 && !connect_socket()) return -1;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nCookie: " + cookie_ + "\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return fail_exchange();
    std::string head;
    body.clear();
    size_t head_end = std::string::npos;
    size_t length = 0;
    std::vector<char> piece(1 << 20);
    while (head_end == std::string::npos || body.size() < length) {
      const ssize_t n = ::recv(fd_, piece.data(), piece.size(), 0);
      if (n <= 0) return fail_exchange();
      if (head_end != std::string::npos) {
        body.append(piece.data(), static_cast<size_t>(n));
        continue;
      }
      head.append(piece.data(), static_cast<size_t>(n));
      head_end = head.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto declared = header_value(head.substr(0, head_end), "content-length");
      if (!declared) return fail_exchange();
      length = std::strtoull(declared->c_str(), nullptr, 10);
      body.reserve(length);
      body.append(head, head_end + 4);
    }
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : -1;  // "HTTP/1.1 200 OK"
  }

 private:
  bool connect_socket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close_socket();
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fail_exchange() {
    close_socket();
    return -1;
  }
  // The value of a header in a response head, its name matched without regard to case.
  static std::optional<std::string> header_value(const std::string& head, const std::string& name) {
    const std::string lower = zv::core::lower_ascii(head);
    const size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return std::nullopt;
    const size_t begin = at + name.size() + 3;
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }

  int port_;
  std::string cookie_;
  int fd_ = -1;
};

// One server process on one shop, with a signed-in keep-alive client.
struct Shop {
  std::string name;
  fs::path dir;
  int port = 0;
  pid_t pid = 0;
  std::unique_ptr<httplib::Client> client;  // signs in
  std::string cookie;
  std::unique_ptr<PageClient> pages;

  fs::path db_path() const { return dir / "zelto_smart.db"; }

  double start() {
    const auto begin = Clock::now();
    pid = spawn({server_program()}, {"ZELTO_DATA_DIR=" + dir.string(), "ZELTO_PORT=" + std::to_string(port),
                                  std::string("ZELTO_ADMIN_PASSWORD=") + PASSWORD});
    started_servers.push_back(pid);
    if (!wait_for_health(port, 60000)) {
      std::fprintf(stderr, "server for %s did not start\n", name.c_str());
      fail();
    }
    return ms_since(begin);
  }

  void sign_in() {
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_read_timeout(600, 0);
    auto r = client->Post("/login", "username=administracao&password=" + std::string(PASSWORD),
                          "application/x-www-form-urlencoded");
    if (!r || r->status != 302) {
      std::fprintf(stderr, "sign-in failed on %s\n", name.c_str());
      fail();
    }
    const std::string set_cookie = r->get_header_value("Set-Cookie");
    cookie = set_cookie.substr(0, set_cookie.find(';'));
    pages.reset();  // a new server, or a new session
  }

  // Milliseconds for one page, body bytes in `bytes`.
  double get(const std::string& path, size_t* bytes = nullptr) {
    if (!pages) pages = std::make_unique<PageClient>(port, cookie);
    const auto begin = Clock::now();
    const int status = pages->get(path, body);
    const double ms = ms_since(begin);
    if (status != 200) {
      std::fprintf(stderr, "%s on %s answered %d\n", path.c_str(), name.c_str(), status);
      fail();
    }
    if (bytes) *bytes = body.size();
    return ms;
  }
  std::string body;  // the last page's, kept so that its memory is not allocated again each time
};

// Steps every row of a statement and reads every column, as a handler must, each column taken
// from the statement once as the program's row reader does.
void step_all(SQLite::Statement& stmt) {
  std::vector<SQLite::Column> columns;
  while (stmt.executeStep()) {
    if (columns.empty())
      for (int c = 0; c < stmt.getColumnCount(); ++c) columns.push_back(stmt.getColumn(c));
    for (const SQLite::Column& column : columns) {
      if (column.getType() == SQLite::TEXT) (void)column.getText();
      else (void)column.getDouble();
    }
  }
}

// A page's query: its text and parameters, or the program's own function that prepares or runs it.
struct Query {
  std::string sql;
  std::vector<std::string> texts;
  std::function<SQLite::Statement(SQLite::Database&)> prepare = nullptr;
  std::function<void(SQLite::Database&)> run = nullptr;  // a program's function that reads its figures itself
};

void run_sql(SQLite::Database& db, const Query& query) {
  if (query.run) {
    query.run(db);
    return;
  }
  if (query.prepare) {
    SQLite::Statement stmt = query.prepare(db);
    step_all(stmt);
    return;
  }
  SQLite::Statement stmt(db, query.sql);
  for (size_t i = 0; i < query.texts.size(); ++i) stmt.bind(static_cast<int>(i + 1), query.texts[i]);
  step_all(stmt);
}

std::string now_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

// The queries every page runs for its frame (user, settings); the due-message count is the
// program's own, computed afresh.
std::vector<Query> frame_queries() {
  return {
      {"SELECT * FROM users WHERE id = ? AND active = 1", {"1"}},
      {"SELECT setting_key, setting_value FROM app_settings", {}},
  };
}

std::vector<Query> dashboard_queries() {
  const std::string today = now_text().substr(0, 10);
  std::string tomorrow_bound = today;
  tomorrow_bound.back() = static_cast<char>(tomorrow_bound.back() + 1);
  const std::string month = today.substr(0, 7);
  std::string month_bound = month;
  month_bound.back() = static_cast<char>(month_bound.back() + 1);
  return {
      {"SELECT COUNT(*) FROM service_orders WHERE created_at >= ? AND created_at < ?", {today, tomorrow_bound}},
      {"SELECT COUNT(*) FROM service_orders WHERE status = ?", {"Em Análise"}},
      {"SELECT COUNT(*) FROM service_orders WHERE status = ?", {"Aguardando Peça"}},
      {"SELECT COUNT(*) FROM service_orders WHERE status = ?", {"Pronto p/ Retirada"}},
      {"SELECT COUNT(*) FROM service_orders WHERE status = ?", {"Em Reparo"}},
      {"SELECT COUNT(*) FROM service_orders WHERE created_at >= ? AND created_at < ?", {month, month_bound}},
      {"SELECT SUM(quote_value) FROM service_orders WHERE created_at >= ? AND created_at < ?", {today, tomorrow_bound}},
      {"SELECT SUM(total) FROM sales WHERE created_at >= ? AND created_at < ? AND status = 'Concluída'", {today, tomorrow_bound}},
      {"SELECT COUNT(*) FROM sales WHERE created_at >= ? AND created_at < ? AND status = 'Concluída'", {today, tomorrow_bound}},
      {"SELECT SUM((i.unit_price - i.cost_price) * i.quantity) FROM sale_items i JOIN sales s ON s.id = i.sale_id "
       "WHERE s.created_at >= ? AND s.created_at < ? AND s.status = 'Concluída'", {month, month_bound}},
      {"SELECT SUM(discount) FROM sales WHERE created_at >= ? AND created_at < ? AND status = 'Concluída'", {month, month_bound}},
      {"SELECT SUM(CASE WHEN kind = 'entrada' THEN amount ELSE -amount END) FROM cash_movements "
       "WHERE deleted_at IS NULL OR deleted_at = ''", {}},
      {"SELECT COUNT(*) FROM stock_items WHERE quantity <= minimum_quantity", {}},
      {"SELECT * FROM stock_items WHERE quantity <= minimum_quantity ORDER BY quantity, name, id LIMIT 5", {}},
      {"SELECT o.*, c.name AS client_name, c.phone AS phone, d.brand AS brand, d.model AS model FROM service_orders o "
       "LEFT JOIN clients c ON c.id = o.client_id LEFT JOIN devices d ON d.id = o.device_id "
       "ORDER BY o.created_at DESC, o.id DESC LIMIT 5", {}},
  };
}

// The device list: its count and its rows, prepared by the program's own functions.
std::vector<Query> device_list_queries(const std::string& query) {
  Query count{"", {}, nullptr, [=](SQLite::Database& db) { (void)zv::clients::device_list_count(db, query); }};
  Query list{"", {}, [=](SQLite::Database& db) { return zv::clients::device_list_query(db, query); }};
  return {count, list};
}

// The stock page: its totals, recent movements, categories and product rows, read by the program's
// own functions.
std::vector<Query> stock_queries() {
  return {
      {"", {}, nullptr, [](SQLite::Database& db) { (void)zv::stock::stock_totals(db); }},
      {"", {}, nullptr, [](SQLite::Database& db) { (void)zv::stock::recent_movements(db); }},
      {"", {}, nullptr, [](SQLite::Database& db) { (void)zv::stock::active_categories(db); }},
      {"", {}, [](SQLite::Database& db) { return zv::stock::product_list_query(db, {}, true); }},
  };
}

// The reports page's figures for the current month and the seven days ending today, read by the
// program's own function (its queries and the little JSON they fill).
std::vector<Query> report_queries() {
  const std::string today = now_text().substr(0, 10);
  return {{"", {}, nullptr, [=](SQLite::Database& db) { (void)zv::finance::report_figures(db, today.substr(0, 7), today); }}};
}

// The order list's status counts, by the program's own function: the page's own query when it
// searches; without a search text the page takes them from the shared counts (timed with the frame).
Query order_status_count_query(const std::string& query) {
  return {"", {}, nullptr, [=](SQLite::Database& db) { (void)zv::orders::count_orders_by_status(db, query); }};
}

// The order list: its rows, prepared by the program's order_list_query, and its counts when searching.
std::vector<Query> order_list_queries(const std::string& query, const std::string& status = "") {
  Query list{"", {}, [=](SQLite::Database& db) {
               return zv::orders::order_list_query(db, zv::orders::OrderListFilters{status, query});
             }};
  if (query.empty()) return {list};
  return {order_status_count_query(query), list};
}

// The warranty page's two counts, by the program's own function (shared without a search text).
Query warranty_count_query(const std::string& query) {
  const std::string today = now_text().substr(0, 10);
  return {"", {}, nullptr, [=](SQLite::Database& db) { (void)zv::orders::count_warranties(db, query, today); }};
}

// The warranty page: both lists, prepared by the program's own functions, and its counts when searching.
std::vector<Query> warranty_queries(const std::string& query) {
  const std::string today = now_text().substr(0, 10);
  auto list = [=](zv::orders::WarrantyList which) {
    return Query{"", {}, [=](SQLite::Database& db) { return zv::orders::warranty_list_query(db, which, query, today); }};
  };
  std::vector<Query> queries = {list(zv::orders::WarrantyList::Running), list(zv::orders::WarrantyList::Expired)};
  if (!query.empty()) queries.insert(queries.begin(), warranty_count_query(query));
  return queries;
}

struct Page {
  std::string name;
  std::string path;
  std::vector<Query> queries;  // besides the frame's
  bool whole_shop = false;     // lists the whole shop
  bool after_commit = false;   // another connection commits just before each request
  // Figures the page takes from a shared figure while nothing they read changes: timed with the
  // frame, computed afresh, not with the page's own queries.
  std::vector<Query> shared = {};
};

std::vector<Page> pages() {
  std::vector<Query> client_rows = {{zv::clients::CLIENT_ROWS_SQL, {}},
                                    {zv::clients::CLIENT_ORDER_ACTIVITY_SQL, {}},
                                    {zv::clients::CLIENT_DEVICE_ACTIVITY_SQL, {}}};
  const std::vector<Query> client_groups = {{zv::clients::CLIENT_ROWS_SQL, {}}};  // no activity
  std::vector<Query> client_detail = client_groups;
  client_detail.push_back({"SELECT so.*, d.device_type, d.brand, d.model, d.imei, d.color FROM service_orders so "
                           "LEFT JOIN devices d ON d.id = so.device_id WHERE so.client_id IN (SELECT value FROM "
                           "json_each(?)) ORDER BY so.created_at DESC, so.id DESC",
                           {"[1]"}});
  std::vector<Query> users = {
      {"SELECT id, username, display_name, role, active, is_owner, created_at, updated_at FROM users "
       "ORDER BY is_owner DESC, active DESC, display_name COLLATE NOCASE, id", {}},
      {"SELECT a.*, COALESCE(u.display_name, '') AS user_name FROM audit_log a LEFT JOIN users u ON u.id = a.user_id "
       "ORDER BY a.created_at DESC, a.id DESC LIMIT 100", {}}};
  return {
      {"settings", "/configuracoes", {}, false, false},
      {"dashboard", "/dashboard", dashboard_queries(), false, false},
      {"dashboard after a commit", "/dashboard", dashboard_queries(), false, true},
      {"users", "/usuarios", users, false, false},
      {"client search", "/api/clientes/buscar?q=silva", client_groups, false, false},
      {"client search after a commit", "/api/clientes/buscar?q=silva", client_groups, false, true},
      {"client page", "/clientes/1", client_detail, false, false},
      {"client list", "/clientes", client_rows, true, false},
      {"devices", "/aparelhos", device_list_queries(""), true, false},
      {"stock", "/estoque", stock_queries(), true, false},
      {"reports", "/relatorios", report_queries(), false, false},
      {"reports after a commit", "/relatorios", report_queries(), false, true},
      {"order list", "/os", order_list_queries(""), true, false, {order_status_count_query("")}},
      {"order search", "/os?q=silva", order_list_queries("silva"), true, false},
      {"order list, one status", "/os?status=Entregue", order_list_queries("", "Entregue"), true, false,
       {order_status_count_query("")}},
      {"warranty", "/garantias", warranty_queries(""), true, false, {warranty_count_query("")}},
      {"warranty search", "/garantias?q=silva", warranty_queries("silva"), true, false},
      {"phones", "/celulares", {{"", {}, [](SQLite::Database& db) { return zv::stock::phone_list_query(db, "", true); }}},
       true, false},
  };
}

// The bare server: libmicrohttpd as the program runs it (a thread per connection, on a listening
// socket made by the same platform call, which sets TCP_NODELAY), answering "OK" to every request.
MHD_Result bare_answer(void*, MHD_Connection* connection, const char*, const char*, const char*, const char*,
                       size_t*, void** context) {
  // The first call only announces the request; answering before it has been read whole would make
  // the library close the connection after the answer.
  static int seen;
  if (!*context) {
    *context = &seen;
    return MHD_YES;
  }
  static const char body[] = "OK";
  MHD_Response* response = MHD_create_response_from_buffer(2, const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, "Content-Type", "text/plain");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

int bare_server(int port) {
  const auto socket = zv::platform::open_listen_socket("127.0.0.1", port);
  MHD_Daemon* daemon =
      MHD_start_daemon(MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ITC,
                       0, nullptr, nullptr, &bare_answer, nullptr, MHD_OPTION_LISTEN_SOCKET,
                       static_cast<MHD_socket>(socket), MHD_OPTION_END);
  if (!daemon) return 1;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

double health_rate(int port, int requests) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  const auto begin = Clock::now();
  for (int i = 0; i < requests; ++i) {
    auto r = client.Get("/health");
    if (!r || r->status != 200) return 0;
  }
  return requests / (ms_since(begin) / 1000.0);
}

// Ports from ZV_BENCH_PORT_BASE (default 18800), so that two runs on one machine need not collide.
int port(int offset) {
  const char* base = std::getenv("ZV_BENCH_PORT_BASE");
  return (base ? std::atoi(base) : 18800) + offset;
}

fs::path shops_root() {
  const char* root = std::getenv("ZV_BENCH_SHOPS");
  return root ? fs::path(root) : fs::path("/tmp/zv-bench-shops");
}

// Prepares a shop's folder: the server creates the database; then the generator fills it.
void prepare_shop(Shop& shop, int scale) {
  if (fs::exists(shop.dir / "generated")) return;
  fs::remove_all(shop.dir);
  fs::create_directories(shop.dir);
  shop.start();
  stop(shop.pid);
  if (scale > 0) {
    std::fprintf(stderr, "generating %s...\n", shop.name.c_str());
    SQLite::Database db(shop.db_path().string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA journal_mode = WAL");
    zv::bench::generate_shop(db, scale);
    db.exec("INSERT INTO app_settings (setting_key, setting_value) VALUES ('bench_marker', '0')");
  } else {
    // A shop on its first day: one client with one order, so that every page has something to show.
    SQLite::Database db(shop.db_path().string(), SQLite::OPEN_READWRITE);
    db.exec(R"(
      INSERT INTO clients (id, name, phone, cpf, created_at) VALUES (1, 'Ana Silva', '(11) 98765-4321', '', '2026-01-02T10:00:00');
      INSERT INTO devices (id, client_id, brand, model, created_at) VALUES (1, 1, 'Samsung', 'A12', '2026-01-02T10:00:00');
      INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, created_at, updated_at)
        VALUES (125, 1, 1, 'Em Reparo', 100, '2026-01-02T10:00:00', '2026-01-02T10:00:00');
      INSERT INTO stock_items (name, category, quantity, created_at) VALUES ('Tela A12', 'Tela', 3, '2026-01-02T10:00:00');
      INSERT INTO app_settings (setting_key, setting_value) VALUES ('bench_marker', '0');)");
  }
  std::ofstream(shop.dir / "generated") << scale;
}

// No scheduled or start-up backup while the pages are timed: a backup of a big shop compresses for
// seconds on the CPU the pages share. Shops generated before this setting are switched over too.
void switch_off_backups(const Shop& shop) {
  SQLite::Database db(shop.db_path().string(), SQLite::OPEN_READWRITE);
  db.exec("PRAGMA busy_timeout = 30000");
  db.exec("INSERT INTO app_settings (setting_key, setting_value) VALUES ('backup_enabled', '0') "
          "ON CONFLICT(setting_key) DO UPDATE SET setting_value = excluded.setting_value");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare") return bare_server(std::atoi(argv[2]));
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  // A second argument keeps only the pages whose name contains it, and skips cold start and /health
  // ("health" runs /health alone).
  const std::string only = argc > 2 ? argv[2] : "";
  const int warmups = 2;
  for (int taken : {port(0), port(1), port(2), port(10), port(11), port(20), port(21)})
    if (port_answers(taken)) {
      std::fprintf(stderr, "port %d is taken by another server; stop it first\n", taken);
      return 1;
    }

  // "health" needs the first-day shop alone (no page's name holds it): the generated ones are neither
  // started nor written to.
  const bool health_only = only == "health";
  std::vector<Shop> shops(health_only ? 1 : 3);
  const int scales[] = {0, 1, 4};
  for (size_t i = 0; i < shops.size(); ++i) {
    shops[i].name = scales[i] == 0 ? "empty" : "scale " + std::to_string(scales[i]);
    shops[i].dir = shops_root() / ("scale-" + std::to_string(scales[i]));
    shops[i].port = port(i);
    prepare_shop(shops[i], scales[i]);
    switch_off_backups(shops[i]);
  }

  // Cold start: a new empty data folder (first account and its password hash), and the scale-4 shop.
  if (only.empty()) {
    std::vector<double> empty_ms, big_ms;
    for (int r = 0; r < 3; ++r) {
      Shop fresh;
      fresh.name = "fresh";
      fresh.dir = shops_root() / "fresh";
      fresh.port = port(10);
      fs::remove_all(fresh.dir);
      empty_ms.push_back(fresh.start());
      stop(fresh.pid);
      Shop big;
      big.name = "scale 4";
      big.dir = shops[2].dir;
      big.port = port(11);
      big_ms.push_back(big.start());
      stop(big.pid);
    }
    std::printf("cold start, median of 3: empty data folder %.0f ms, scale-4 shop %.0f ms\n", median(empty_ms),
                median(big_ms));
  }

  for (Shop& shop : shops) {
    shop.start();
    shop.sign_in();
  }
  // The SQL alone runs on a connection set up as the program sets up its own: a whole-shop list's
  // reads through a mapping of the file, the other pages' without one.
  std::vector<std::unique_ptr<SQLite::Database>> connections, list_connections;
  for (Shop& shop : shops) {
    const std::string path = shop.db_path().string();
    connections.push_back(std::make_unique<SQLite::Database>(zv::store::open_db(path)));
    list_connections.push_back(
        std::make_unique<SQLite::Database>(zv::store::open_db(path, zv::store::Reads::whole_tables)));
  }
  auto commit_elsewhere = [&](size_t s) {
    connections[s]->exec("UPDATE app_settings SET setting_value = CAST(random() AS TEXT) WHERE setting_key = 'bench_marker'");
  };

  std::printf("\npages, medians of %d turns after %d warm-ups (ms); sql = the page's own queries alone; frame = the\n"
              "queries every page's frame runs when computed afresh (user, settings, due-message count), with\n"
              "the figures the page takes from a shared figure (the order list's and warranty page's counts)\n",
              rounds, warmups);
  std::printf("%-30s %9s %9s %9s %9s %9s | %8s %8s %8s %9s %9s | %8s %8s\n", "page", "first day", "s1", "s1 sql",
              "s4", "s4 sql", "s1/first", "s4/first", "s4/s1", "s1/sql", "s4/sql", "s1 frame", "s4 frame");
  std::map<std::string, std::array<long, 3>> rss_after;
  std::string largest_page;
  size_t largest_bytes = 0;
  for (const Page& page : pages()) {
    if (page.name.find(only) == std::string::npos) continue;
    // The page's own queries; the frame's (user, settings, due-message count) and the page's shared
    // figures are timed apart, since the page takes them from the shared figures while nothing they
    // read has been committed.
    const std::vector<Query>& queries = page.queries;
    std::vector<double> page_ms[3], sql_ms[3], frame_ms[3], ratio_empty[3], ratio_sql[3], ratio_s4_s1;
    for (int r = 0; r < warmups + rounds; ++r) {
      double p[3], q[3], f[3];
      for (size_t s = 0; s < 3; ++s) {
        SQLite::Database& db = page.whole_shop ? *list_connections[s] : *connections[s];
        auto begin = Clock::now();
        for (const Query& query : frame_queries()) run_sql(db, query);
        zv::messages::due_messages(db, now_text());
        for (const Query& query : page.shared) run_sql(db, query);
        f[s] = ms_since(begin);
        begin = Clock::now();
        for (const Query& query : queries) run_sql(db, query);
        q[s] = ms_since(begin);
        if (page.after_commit) commit_elsewhere(s);
        size_t bytes = 0;
        p[s] = shops[s].get(page.path, &bytes);
        if (s == 2 && bytes > largest_bytes) {
          largest_bytes = bytes;
          largest_page = page.path;
        }
      }
      if (r < warmups) continue;
      for (size_t s = 0; s < 3; ++s) {
        if (q[s] <= 0) q[s] = 1e-3;
        page_ms[s].push_back(p[s]);
        sql_ms[s].push_back(q[s]);
        frame_ms[s].push_back(f[s]);
        ratio_empty[s].push_back(p[s] / p[0]);
        ratio_sql[s].push_back(p[s] / q[s]);
      }
      ratio_s4_s1.push_back(p[2] / p[1]);
    }
    rss_after[page.name] = {status_kb(shops[2].pid), status_kb(shops[2].pid, "RssAnon"),
                            status_kb(shops[2].pid, "RssFile")};
    std::printf("%-30s %9.2f %9.2f %9.2f %9.2f %9.2f | %8.2f %8.2f %8.2f %9.2f %9.2f | %8.1f %8.1f%s\n",
                page.name.c_str(), median(page_ms[0]), median(page_ms[1]), median(sql_ms[1]), median(page_ms[2]),
                median(sql_ms[2]), median(ratio_empty[1]), median(ratio_empty[2]), median(ratio_s4_s1),
                median(ratio_sql[1]), median(ratio_sql[2]), median(frame_ms[1]), median(frame_ms[2]),
                page.whole_shop ? "  (whole shop)" : "");
  }

  if (!largest_page.empty()) {
    std::printf("\nserver RSS on the scale-4 shop after each page's turns (MB; shared figures such as the client\n"
                "directory stay cached; file = pages of the database file mapped by the connections kept open):\n");
    std::printf("  %-30s %7s %7s %7s\n", "", "RSS", "anon", "file");
    for (const auto& [name, kb] : rss_after)
      std::printf("  %-30s %7.1f %7.1f %7.1f\n", name.c_str(), kb[0] / 1024.0, kb[1] / 1024.0, kb[2] / 1024.0);
    // The largest page alone, on a server started afresh, so that no other page's cache counts.
    stop(shops[2].pid);
    shops[2].start();
    shops[2].sign_in();
    shops[2].get(largest_page);
    std::printf("a new server, after one %s (%.1f MB of HTML), RSS by the second:", largest_page.c_str(),
                largest_bytes / 1048576.0);
    for (int second = 0; second <= 5; ++second) {
      std::printf(" %.1f", status_kb(shops[2].pid) / 1024.0);
      if (second < 5) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf(" MB\n");
  }

  // /health with keep-alive, in turns: the program (empty shop) and a bare server of the same library.
  if (only.empty() || only == "health") {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const pid_t bare = spawn({self, "--bare", std::to_string(port(20))}, {});
    wait_for_health(port(20), 10000);
    std::vector<double> program, bare_rate, ratio;
    for (int r = 0; r < warmups + rounds; ++r) {
      const double a = health_rate(shops[0].port, 2000);
      const double b = health_rate(port(20), 2000);
      if (r < warmups) continue;
      program.push_back(a);
      bare_rate.push_back(b);
      ratio.push_back(a / b);
    }
    std::printf("\n/health with keep-alive (requests/s, medians): program %.0f, bare libmicrohttpd server %.0f; "
                "program/bare %.2f\n",
                median(program), median(bare_rate), median(ratio));
    stop(bare);
  }
  for (Shop& shop : shops) stop(shop.pid);
  return 0;
}
