/*
 * Starts real programs and watches them from outside, through exit statuses, output files, windows
 * and ports. Child and VirtualDisplay each own one process, which the constructor spawns and the
 * destructor ends. A test creates the display first, passes its name to launcher_env and gives the
 * resulting environment to a Child. The window functions then open a short connection of their own
 * to that display on each call and keep nothing between calls, so a test repeats them through
 * eventually until the expected state shows.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zv::launcher_test {
namespace {

// Builds the null-terminated array that the spawn calls expect. The pointers lead into the given
// strings, so these must outlive the result and must not be changed or moved meanwhile.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Drops each inherited variable that the changes name, then appends those that have a value, so a
// changed name never appears twice. With HOME set to "/x" and DISPLAY set to none, the child gets
// HOME=/x and no DISPLAY.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!changes.count(name)) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// Runs a helper program to its end; answers its exit status.
int run_quietly(std::vector<std::string> argv, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added: stdout must be open on the file before stderr is
  // made a copy of it.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto args = pointers(argv);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn functions return the error number and do not report it through errno.
  if (error != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the helper has ended, so that case tries again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A helper ended by a signal gives -1, like one that never started; callers need only compare
  // with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void poll_pause() { std::this_thread::sleep_for(50ms); }

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so it needs a writable string, which afterwards holds
  // the real folder name.
  std::string pattern = (fs::temp_directory_path() / "zv-launcher-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// Starts the process at once. argv[0] must be a path, as posix_spawn does not search PATH. The
// output files are truncated, so two children in one folder need different labels to keep both
// outputs.
Child::Child(const std::vector<std::string>& argv, const EnvChanges& env, const fs::path& output_dir,
             const std::string& label)
    : out_(output_dir / (label + ".stdout")), err_(output_dir / (label + ".stderr")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The argument array needs writable strings, and argv is const.
  auto args_copy = argv;
  auto args = pointers(args_copy);
  auto env_strings = environment_with(env);
  auto envp = pointers(env_strings);
  const int error = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
}

// Asks running() first, because a pid that has already been reaped may belong to another process
// by now. The wait after the kill reaps the child.
Child::~Child() {
  if (running()) {
    kill(pid_, SIGKILL);
    wait(10s);
  }
}

// Polls without blocking and reaps the child when it has ended. That works once per child, so the
// result is kept in status_ and later calls answer from there.
bool Child::running() {
  if (status_) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  // An exit with 1 gives 1, and an end by SIGKILL (9) gives 137.
  if (done == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  else status_ = -1;
  return false;
}

// The polling itself fills status_ through running(); after a timeout it is still empty, and so is
// the answer.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  eventually([&] { return !running(); }, timeout);
  return status_;
}

void Child::send(int signal) {
  if (running()) kill(pid_, signal);
}

std::string Child::stdout_text() const { return read_file(out_); }
std::string Child::stderr_text() const { return read_file(err_); }

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Keeps the read end out of Xvfb, which should inherit just the write end named in its
  // arguments.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1440x900x24",
                                "-nolisten", "tcp", "-noreset"};
  auto args = pointers(argv);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int error = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // This copy of the write end has to go, or the read below would never see the end of the pipe if
  // Xvfb exits early.
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    throw std::runtime_error(std::string("cannot start Xvfb (Debian package xvfb): ") + std::strerror(error));
  }
  // Xvfb writes the display number it chose once it accepts clients.
  std::string number;
  pollfd wanted{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of 200 ms so that the deadline is checked again even when nothing arrives.
    if (poll(&wanted, 1, 200) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    // Zero bytes mean that Xvfb closed its end.
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
    // The number may arrive in pieces; the newline marks it as complete.
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
  // "99\n" becomes ":99", the form DISPLAY takes.
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

// Uses ImageMagick's import on the root window. Its messages go to a log beside the image, which
// is removed again, and success requires both status 0 and an existing file.
bool VirtualDisplay::screenshot(const fs::path& png) const {
  fs::create_directories(png.parent_path());
  const fs::path log = png.parent_path() / (png.filename().string() + ".log");
  const int status = run_quietly({"import", "-display", name_, "-window", "root", png.string()}, log);
  std::error_code ignored;
  fs::remove(log, ignored);
  return status == 0 && fs::exists(png);
}

namespace {

// Closes the connection on every way out of the functions below; display is null when the server
// could not be reached.
struct DisplayConnection {
  explicit DisplayConnection(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
  ~DisplayConnection() {
    if (display) XCloseDisplay(display);
  }
  Display* display;
};

// The shown top-level window with the title (there is no window manager, so top-level windows are
// the root window's children).
std::optional<Window> window_by_title(Display* display, const std::string& title) {
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      XWindowAttributes attributes;
      // A window can exist with the right title before it is mapped, so the title alone is not
      // enough.
      if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        found = children[i];
      }
      XFree(name);
    }
  }
  // Xlib allocated the list, as it did each name, and the caller has to free it.
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<WindowRect> find_window(const std::string& display, const std::string& title) {
  DisplayConnection connection(display);
  if (!connection.display) return std::nullopt;
  const auto window = window_by_title(connection.display, title);
  if (!window) return std::nullopt;
  XWindowAttributes attributes;
  XGetWindowAttributes(connection.display, *window, &attributes);
  // The window is a child of the root, so x and y are screen coordinates, which press_key relies
  // on.
  return WindowRect{attributes.x, attributes.y, attributes.width, attributes.height};
}

// Sends the WM_DELETE_WINDOW message directly to the window. True means that it was sent, not that
// the window has closed.
bool request_close(const std::string& display, const std::string& title) {
  DisplayConnection connection(display);
  if (!connection.display) return false;
  const auto window = window_by_title(connection.display, title);
  if (!window) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *window;
  event.xclient.message_type = XInternAtom(connection.display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // Format 32 messages carry their values in the long array, the protocol atom first and a time
  // second.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(connection.display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(connection.display, *window, False, NoEventMask, &event);
  // Pushes the event out and waits until the server has processed it, before the connection
  // closes.
  XSync(connection.display, False);
  return true;
}

bool press_key(const std::string& display, const WindowRect& where, const std::string& key) {
  DisplayConnection connection(display);
  if (!connection.display) return false;
  const KeySym symbol = XStringToKeysym(key.c_str());
  const KeyCode code = XKeysymToKeycode(connection.display, symbol);
  // Zero covers both an unknown key name and a symbol that no key of this keyboard produces.
  if (!code) return false;
  // Without a window manager the keyboard follows the pointer.
  XTestFakeMotionEvent(connection.display, -1, where.x + where.width / 2, where.y + where.height / 2, CurrentTime);
  XTestFakeKeyEvent(connection.display, code, True, CurrentTime);
  // The last argument is a delay in milliseconds, so the release comes 20 ms after the press.
  XTestFakeKeyEvent(connection.display, code, False, 20);
  XSync(connection.display, False);
  return true;
}

// Answers 0 when identify fails, for instance on a missing image, so a caller that waits for more
// than some number of colours simply keeps waiting.
int colour_count(const fs::path& png) {
  TempDir scratch;
  const fs::path out = scratch.path() / "count.txt";
  if (run_quietly({"identify", "-format", "%k", png.string()}, out) != 0) return 0;
  return std::atoi(read_file(out).c_str());
}

// A file that does not exist reads as an empty string, which lets tests poll a log before it has
// been created.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

// A final newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The kernel completes a connection as soon as a socket listens, so a program that never accepts
// also counts as using the port.
bool port_in_use(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// Sets or removes every variable explicitly, because one that is missing from the map would be
// inherited from the shell that runs the tests.
EnvChanges launcher_env(const fs::path& data_dir, const fs::path& home, const std::string& display) {
  fs::create_directories(home);
  EnvChanges env{
      {"ZELTO_DATA_DIR", data_dir.string()},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_RUNTIME_DIR", std::nullopt},
      {"NO_AT_BRIDGE", "1"},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"ZELTO_STARTUP_WAIT_SECONDS", std::nullopt},
      {"ZELTO_PORT", std::nullopt},
      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
  };
  if (display.empty()) {
    // Has to be an entry without a value; leaving DISPLAY out would let the child open its window
    // on the developer's own screen.
    env["DISPLAY"] = std::nullopt;
  } else {
    env["DISPLAY"] = display;
  }
  return env;
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a process that has already ended gives an empty list instead of an
  // exception.
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = read_file(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

}  // namespace zv::launcher_test
