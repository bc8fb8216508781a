// The operating-system layer on Linux (and other POSIX systems).
#include "platform/platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zv::platform {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

fs::path home_dir() {
  if (auto home = env("HOME"); !home.empty()) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return fs::current_path();
}

// Expands the "$HOME" prefix that user-dirs.dirs uses; other values must be absolute.
std::optional<fs::path> expand_user_dir(std::string value, const fs::path& home) {
  if (value.rfind("$HOME", 0) == 0) {
    std::string rest = value.substr(5);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    // "$HOME/" alone means the user switched the folder off.
    if (rest.empty()) return std::nullopt;
    return home / rest;
  }
  if (value.empty() || value.front() != '/') return std::nullopt;
  return fs::path(value);
}

// The XDG_DOCUMENTS_DIR line of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documentos".
std::optional<fs::path> documents_from_user_dirs(const fs::path& home) {
  const std::string config_home = env("XDG_CONFIG_HOME");
  const fs::path config = config_home.empty() ? home / ".config" : fs::path(config_home);
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return expand_user_dir(value, home);
  }
  return std::nullopt;
}

std::vector<char*> argv_of(std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return argv;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Hands a folder or address to the desktop's default application without waiting for it.
void xdg_open(const std::string& target) {
  std::vector<std::string> arguments{"xdg-open", target};
  auto argv = argv_of(arguments);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  if (error != 0) throw std::runtime_error(std::string("xdg-open: ") + std::strerror(error));
  // The file manager is not waited for; a helper thread only collects the exit status so that no
  // finished child lingers.
  std::thread([pid] { wait_for(pid); }).detach();
}

std::mutex presenter_mutex;
MessageBoxPresenter presenter;

thread_local std::string thread_name;
std::atomic<int> unnamed_threads{0};

}  // namespace

long current_process_id() { return static_cast<long>(getpid()); }

std::optional<fs::path> local_app_data_dir() { return std::nullopt; }

fs::path executable_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

void restrict_to_owner(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

void keep_new_files_private() { umask(S_IRWXG | S_IRWXO); }

void restrict_folder_to_owner(const fs::path& folder) {
  std::error_code ignored;  // a folder of another account stays as it is; its files are still private
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
}

std::tm local_time(std::time_t seconds) {
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

const char* text_line_end() { return "\n"; }

bool expands_percent_variables() { return false; }

void set_listen_socket_options(std::intptr_t socket) {
  int yes = 1;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // Accepted connections inherit it: without it the peer's delayed acknowledgement holds the body
  // written after the header for about 40 ms on a kept-alive connection.
  setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

std::intptr_t open_listen_socket(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int failed = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); failed != 0)
    throw std::runtime_error("endereço " + host + ": " + gai_strerror(failed));
  std::string error = "nenhum endereço para " + host;
  for (addrinfo* address = found; address; address = address->ai_next) {
    const int sock = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (sock < 0) {
      error = std::strerror(errno);
      continue;
    }
    set_listen_socket_options(sock);
    if (bind(sock, address->ai_addr, address->ai_addrlen) == 0 && listen(sock, SOMAXCONN) == 0) {
      freeaddrinfo(found);
      return sock;
    }
    error = std::strerror(errno);
    ::close(sock);
  }
  freeaddrinfo(found);
  throw std::runtime_error(host + ":" + service + ": " + error);
}

int listening_port(std::intptr_t socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void close_socket(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

std::string numeric_address(const void* socket_address) {
  if (!socket_address) return "";
  const auto* address = static_cast<const sockaddr*>(socket_address);
  const auto length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  char text[NI_MAXHOST] = {};
  if (getnameinfo(address, static_cast<socklen_t>(length), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return text;
}

fs::path documents_dir() {
  const fs::path home = home_dir();
  if (auto from_env = env("XDG_DOCUMENTS_DIR"); !from_env.empty()) {
    if (auto dir = expand_user_dir(from_env, home)) return *dir;
  }
  if (auto dir = documents_from_user_dirs(home)) return *dir;
  return home / "Documents";
}

void open_in_file_manager(const fs::path& folder) { xdg_open(folder.string()); }

void open_in_browser(const std::string& url) { xdg_open(url); }

void replace_file_durably(const fs::path& file, const fs::path& target) {
  const auto fail = [](const std::string& what, const fs::path& path) {
    throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
  };
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", file);
  if (fsync(fd) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    fail("fsync", file);
  }
  close(fd);
  if (std::rename(file.c_str(), target.c_str()) != 0) fail("rename", file);
  // The new name lives in the folder's entry; until the folder is flushed a power cut may bring back
  // the old entry (or none).
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const int dir_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) fail("open", folder);
  const int synced = fsync(dir_fd);
  const int saved = errno;
  close(dir_fd);
  errno = saved;
  if (synced != 0) fail("fsync", folder);
}

bool acquire_single_instance(const std::string&, const fs::path& lock_file) {
  // Held open (and locked) until the process ends; the system drops the lock with the process.
  static int lock_fd = -1;
  if (lock_fd >= 0) return true;
  const int fd = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Without a lock file the guard cannot work; the program still runs rather than refusing to start.
  if (fd < 0) return true;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held_elsewhere = errno == EWOULDBLOCK;
    close(fd);
    return !held_elsewhere;
  }
  lock_fd = fd;
  return true;
}

void set_message_box_presenter(MessageBoxPresenter p) {
  std::lock_guard lock(presenter_mutex);
  presenter = std::move(p);
}

void show_error_box(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
  MessageBoxPresenter show;
  {
    std::lock_guard lock(presenter_mutex);
    show = presenter;
  }
  if (!show) return;
  try {
    show(caption, text);
  } catch (...) {
    // The text is already on stderr; a box that cannot be shown changes nothing for the caller.
  }
}

std::optional<fs::path> find_edge() { return std::nullopt; }

int run_and_wait(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& working_dir) {
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto argv = argv_of(all);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error(program.string() + ": " + std::strerror(error));
  return wait_for(pid);
}

void set_current_thread_name(const std::string& name) {
  thread_name = name;
  // The kernel keeps at most 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

const std::string& current_thread_name() {
  if (thread_name.empty()) thread_name = "Thread-" + std::to_string(++unnamed_threads);
  return thread_name;
}

void tune_allocator_for_server() {
#ifdef __GLIBC__
  // glibc's defaults suit short programs: blocks above 128 kB come straight from mmap and return on
  // free, and a heap's free top is trimmed back to the system. A 10 MB page then costs thousands of
  // page faults on every request. The figures keep such pages inside the heap and let the heap
  // hold on to what it grew to; the shop's PC has the memory.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TOP_PAD, 16 * 1024 * 1024);
  // One heap per worker thread would keep eight copies of that memory, each cold for the thread
  // that happens to take the next request; requests here are few at a time.
  mallopt(M_ARENA_MAX, 1);
#endif
}

namespace {

// One thread waits for the quiet moment; it is started by the first call and lives as long as the
// process, like the server's own threads.
struct QuietTrimmer {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<std::chrono::steady_clock::time_point> due;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return due.has_value(); });
      // Each call moves the moment on; sleep until one passes without a new call.
      while (due && std::chrono::steady_clock::now() < *due) {
        const auto until = *due;
        wake.wait_until(lock, until);
      }
      if (!due) continue;
      due.reset();
      lock.unlock();
#ifdef __GLIBC__
      malloc_trim(0);
#endif
      lock.lock();
    }
  }
};

}  // namespace

void return_memory_when_quiet(std::chrono::milliseconds quiet) {
  static QuietTrimmer* trimmer = [] {
    auto* made = new QuietTrimmer();  // never destroyed: its thread may still wait at exit
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  {
    std::lock_guard lock(trimmer->mutex);
    trimmer->due = std::chrono::steady_clock::now() + quiet;
  }
  trimmer->wake.notify_one();
}

}  // namespace zv::platform
