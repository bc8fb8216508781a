// Drives the real executables: child processes with their own environment and output files, a
// private X display (Xvfb) for the window, and small file and port helpers.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv::launcher_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path LAUNCHER_BIN = ZV_LAUNCHER_BIN;
inline const fs::path SERVER_BIN = ZV_SERVER_BIN;
inline const fs::path SOURCE_DIR = ZV_SOURCE_DIR;

// A fresh folder under the system's temp folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Environment changes for a child: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child process started from an argument vector. Its stdout and stderr go to files in `output_dir`.
// The destructor kills it (by its own pid) when it still runs.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const EnvChanges& env, const fs::path& output_dir,
        const std::string& label);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit status, once the child ended within `timeout`; 128 + signal when a signal ended it.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void send(int signal);
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_;
  fs::path err_;
};

// A private X server (Xvfb) of 1440 × 900 pixels; the program's window fills it.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  const std::string& name() const { return name_; }
  // Saves the whole screen as PNG; answers whether it worked.
  bool screenshot(const fs::path& png) const;

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A top-level window of the display by its title: its place and size, once it is shown.
struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<WindowRect> find_window(const std::string& display, const std::string& title);
// Asks the window with that title to close, as a window manager's close button does.
bool request_close(const std::string& display, const std::string& title);
// Moves the pointer into `where` and presses and releases a key (an X keysym name such as "Return").
bool press_key(const std::string& display, const WindowRect& where, const std::string& key);

// Number of distinct colours in a PNG (an unpainted window is one flat colour).
int colour_count(const fs::path& png);

std::string read_file(const fs::path& file);
void write_file(const fs::path& file, const std::string& content);
std::vector<std::string> lines_of(const std::string& text);

// Whether something accepts connections on 127.0.0.1:port.
bool port_in_use(int port);

void poll_pause();


// Polls `condition` every 50 ms until it holds or `timeout` passes; answers the last result.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    poll_pause();
  }
}
// The environment every launcher run gets: its data directory, a private home and no desktop
// accessibility bus; `display` empty means no display at all.
EnvChanges launcher_env(const fs::path& data_dir, const fs::path& home, const std::string& display);

// Names of the threads of a running process, as the kernel keeps them (at most 15 bytes).
std::vector<std::string> thread_names(pid_t pid);

}  // namespace zv::launcher_test
