/*
 * Builds throwaway data directories from SQL fixtures, turns database contents into values that
 * can be compared, and runs the server binary as a child process on such a directory. Tests can
 * take rows by id before and after an upgrade and list the differences, or compare whole dumps.
 * The child gets a port chosen beforehand and is polled over HTTP until it answers. Its exit
 * status is shared by the waiting and stopping methods: it is negative until the child has been
 * reaped, which must happen only once.
 */
#include "legacy_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace zv::test {
namespace {

// A file that cannot be opened reads as an empty string, without an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The port is left at zero, so the system picks a free one and getsockname reads it back. The
// socket is closed before returning because the server has to bind that port itself.
int free_port() {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(sock);
    throw std::runtime_error("no free port");
  }
  close(sock);
  return ntohs(address.sin_port);
}

}  // namespace

LegacyDataDir::LegacyDataDir(const std::string& fixture, const std::string& extra_sql) {
  static std::atomic<int> counter{0};
  // The random number separates test processes running at once, the counter the directories within
  // one process.
  root_ = fs::temp_directory_path() /
          ("zv-legacy-" + std::to_string(std::random_device()()) + "-" + std::to_string(counter++));
  fs::create_directories(data_dir());
  // This connection closes when the constructor ends, before open() can hand out another.
  SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(read_file(fs::path(ZV_SOURCE_DIR) / "tests" / "fixtures" / (fixture + ".sql")));
  if (!extra_sql.empty()) db.exec(extra_sql);
}

LegacyDataDir::~LegacyDataDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root_, ignored);
}

SQLite::Database LegacyDataDir::open() const { return store::open_db(db_path().string()); }

std::map<int64_t, nlohmann::json> rows_by_id(SQLite::Database& db, const std::string& table) {
  std::map<int64_t, nlohmann::json> rows;
  // The alias gives the key a fixed name, since SQLite reports a plain rowid under the name of an
  // INTEGER PRIMARY KEY column. It is erased again so that only the table's own columns are
  // compared. The table must have a rowid.
  for (auto& row : store::query_rows(db, "SELECT rowid AS row_id, * FROM " + table)) {
    const int64_t id = row["row_id"];
    row.erase("row_id");
    rows[id] = row;
  }
  return rows;
}

std::string dump(SQLite::Database& db) {
  std::string text;
  // Sorting makes the text independent of creation order. COALESCE covers the indexes SQLite
  // creates itself, whose sql is NULL.
  SQLite::Statement tables(db, "SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  std::vector<std::string> names;
  while (tables.executeStep()) {
    text += tables.getColumn(0).getString() + " " + tables.getColumn(1).getString() + ": " +
            tables.getColumn(2).getString() + "\n";
    if (tables.getColumn(0).getString() == "table") names.push_back(tables.getColumn(1).getString());
  }
  // The tables without rowid (the waiting messages and their counts) are dumped in the order of
  // their key, the first columns. The change counters are left out: every start writes a new
  // generation into them, by design.
  for (const std::string& name : names) {
    if (name == "table_changes") continue;
    text += name + " " +
            store::query_rows(db, "SELECT * FROM \"" + name + "\" ORDER BY " +
                                      (name.rfind("message_wait", 0) == 0 ? "1, 2" : "rowid"))
                .dump() +
            "\n";
  }
  return text;
}

// Works in one direction: rows and columns found only in the later state are not reported, so an
// upgrade may add them. An empty result means that nothing else changed. A changed value reads
// like: clients 3.city: "A" became "B".
std::string changed_values(const std::map<int64_t, nlohmann::json>& before,
                           const std::map<int64_t, nlohmann::json>& after, const std::string& table,
                           const std::vector<std::string>& may_change) {
  std::string differences;
  for (const auto& [id, row] : before) {
    const auto found = after.find(id);
    if (found == after.end()) {
      differences += table + " " + std::to_string(id) + " is gone\n";
      continue;
    }
    for (const auto& [column, value] : row.items()) {
      if (std::find(may_change.begin(), may_change.end(), column) != may_change.end()) continue;
      // contains comes first because operator[] on a const json object must not be given a missing
      // key.
      if (!found->second.contains(column) || found->second[column] != value)
        differences += table + " " + std::to_string(id) + "." + column + ": " + value.dump() + " became " +
                       found->second.value(column, nlohmann::json("(missing)")).dump() + "\n";
    }
  }
  return differences;
}

ServerProcess::ServerProcess(const fs::path& data_dir, const std::map<std::string, std::string>& env)
    : port_(free_port()), output_(data_dir.parent_path() / "server-output.txt") {
  // Later assignments win: the inherited environment, then the test's directory and port, then the
  // caller's env. The two passwords are dropped in between, so they reach the server only through
  // env.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const size_t eq = text.find('=');
    if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
  }
  variables.erase("ZELTO_ADMIN_PASSWORD");
  variables.erase("ZELTO_LEGACY_ADMIN_PASSWORD");
  variables["ZELTO_DATA_DIR"] = data_dir.string();
  variables["ZELTO_PORT"] = std::to_string(port_);
  for (const auto& [name, value] : env) variables[name] = value;
  std::vector<std::string> texts;
  for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
  // Pointers are taken only once texts is complete, because a growing vector would move the
  // strings. All of this is prepared before fork, leaving the child only simple system calls.
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string program = ZV_SERVER_BIN;
  char* argv[] = {program.data(), nullptr};

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both streams share one file offset, so their output is interleaved instead of overwritten.
    dup2(out, 1);
    dup2(out, 2);
    execve(argv[0], argv, envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and buffers copied from the
    // test process, and the parent sees status 127.
    _exit(127);
  }
}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::wait_until_serving(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG returns at once while the child is running. A child that has ended is reaped here
    // and its status stored, so stop() will not wait for it again.
    if (status_ < 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    if (status_ >= 0) return false;
    httplib::Client client("127.0.0.1", port_);
    // The deadline is checked only between attempts, so the last one can run past it.
    client.set_connection_timeout(1, 0);
    if (auto result = client.Get("/health"); result && result->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int ServerProcess::stop() {
  // Makes a second call, such as the destructor's, return the stored status. It also keeps kill
  // from getting zero or a negative pid, which would signal whole groups of processes.
  if (status_ >= 0 || pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Death by signal is reported as in a shell: SIGTERM is 15, giving 143, while a server that
  // shuts down by itself gives its own exit code.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

std::string ServerProcess::output() const { return read_file(output_); }

}  // namespace zv::test
