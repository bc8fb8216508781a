#include "desktop_launcher/launcher.h"

#include "app/application.h"
#include "app/core/clock.h"
#include "app/core/constants.h"
#include "app/core/errors.h"
#include "app/store/init_db.h"
#include "app/store/paths.h"
#include "desktop_launcher/runtime_log.h"
#include "desktop_launcher/window.h"
#include "platform/platform.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

namespace zv::launcher {
namespace {

namespace fs = std::filesystem;

const store::Paths& paths() { return store::paths(); }

// Set by main() on the main thread before anything else runs; read by the window, on the same thread.
std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

fs::path error_log_path() { return paths().data_dir / ERROR_LOG_NAME; }

// Paths appear in messages and reports as UTF-8 on every system.
std::string utf8(const fs::path& path) {
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string report_time_now() {
  const std::tm parts = core::now_tm();
  char text[32];
  std::strftime(text, sizeof text, "%d/%m/%Y %H:%M:%S", &parts);
  return text;
}

// The start-up wait is 25 seconds. ZELTO_STARTUP_WAIT_SECONDS shortens it for the tests that
// provoke a failed start-up; nothing else should set it.
double startup_wait_seconds() {
  const char* value = std::getenv("ZELTO_STARTUP_WAIT_SECONDS");
  if (!value || !*value) return STARTUP_WAIT_SECONDS;
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  if (end == value || *end != '\0' || !(seconds > 0) || seconds > 3600) return STARTUP_WAIT_SECONDS;
  return seconds;
}

}  // namespace

std::string error_report_text(const std::string& title, const std::string& details, const std::string& when) {
  const std::string eol = platform::text_line_end();
  std::string body;
  for (char c : details) {
    if (c == '\n') {
      body += eol;
    } else if (c != '\r') {
      body += c;
    }
  }
  return std::string(APP_NAME) + " " + APP_VERSION + " - " + title + eol + "Data: " + when + eol + eol + body + eol;
}

void _configure_logging() {
  std::error_code ignored;
  fs::create_directories(paths().data_dir, ignored);
  configure_runtime_log(paths().data_dir / RUNTIME_LOG_NAME);
}

bool _acquire_single_instance() {
  return platform::acquire_single_instance(MUTEX_NAME, paths().data_dir / LOCK_FILE_NAME);
}

bool _health_ok(double timeout_seconds) {
  try {
    httplib::Client client(HOST, PORT);
    const auto whole = static_cast<time_t>(timeout_seconds);
    const auto micros = static_cast<time_t>((timeout_seconds - static_cast<double>(whole)) * 1e6);
    client.set_connection_timeout(whole, micros);
    client.set_read_timeout(whole, micros);
    client.set_write_timeout(whole, micros);
    const auto result = client.Get("/health");
    return result && result->status == 200;
  } catch (...) {
    return false;
  }
}

bool _wait_for_server(double seconds) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  while (clock::now() < deadline) {
    if (_health_ok(1.5)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

void _write_error(const std::string& title, const std::string& details) {
  try {
    std::error_code ignored;
    fs::create_directories(paths().data_dir, ignored);
    std::ofstream out(error_log_path(), std::ios::binary | std::ios::trunc);
    out << error_report_text(title, details, report_time_now());
  } catch (...) {
    // The report is a courtesy for support; failing to write it must not change what happens next.
  }
}

void _show_error(const std::string& message) {
  platform::show_error_box(APP_NAME, message + "\n\nRelatório: " + utf8(error_log_path()));
}

namespace {

// Called inside a catch block: reports the failure being handled. Nothing is shown from here; the
// main thread learns of a failed start-up only through the health wait.
void report_server_failure(const char* step) {
  // The step is named in the report, so that support sees how far the start-up came.
  const std::string details = describe_current_exception() + "\nStep: " + step;
  spdlog::error("Internal server failed: {}", details);
  _write_error("ERRO NO SERVIDOR INTERNO", details);
}

}  // namespace

void _server_main(std::shared_ptr<const app::Context> context) {
  const store::Paths& p = context->paths;
  const char* step = "preparing the database (init_db)";
  try {
    store::init_db();
    step = "starting the backup scheduler";
    app::start_backup_scheduler(*context, APP_VERSION);
    step = "writing server.pid";
    app::write_pid_file(p.pid_path);
    step = "serving HTTP on 127.0.0.1:8765";
    spdlog::info("Internal server listening on {}", APP_URL);
    app::serve(*context, HOST, PORT);
  } catch (...) {
    report_server_failure(step);
  }
  app::remove_pid_file(p.pid_path);
}

bool _ensure_server() {
  if (_health_ok()) {
    spdlog::info("A server already answers on {}; no internal server started", APP_URL);
    return true;
  }
  // The application is built here, on the main thread, and handed to the server thread, which
  // keeps a reference of its own: the context lives as long as that thread, that is, the process.
  std::shared_ptr<const app::Context> context;
  try {
    context = app::load_application();
  } catch (...) {
    report_server_failure("loading the web application");
  }
  if (context) {
    // Detached like a daemon thread: it ends with the process, without an orderly shutdown.
    std::thread([context] {
      platform::set_current_thread_name("ZeltoGestaoServer");
      _server_main(context);
    }).detach();
  }
  // The wait runs its full length even when the start-up has already failed.
  return _wait_for_server(startup_wait_seconds());
}

std::optional<fs::path> _find_edge() { return platform::find_edge(); }

bool _edge_app_fallback() {
  const auto edge = _find_edge();
  if (!edge) return false;
  const fs::path profile = paths().data_dir / "edge_app_profile";
  fs::create_directories(profile);
  spdlog::info("Opening the application in Edge app mode");
  platform::run_and_wait(*edge,
                         {std::string("--app=") + APP_URL, "--start-maximized", "--user-data-dir=" + utf8(profile),
                          "--no-first-run"},
                         paths().data_dir);
  return true;
}

void _open_desktop_window() {
  const fs::path profile = paths().data_dir / "webview_profile";
  fs::create_directories(profile);
  WindowOptions options;
  options.title = APP_NAME;
  options.url = APP_URL;
  options.profile_dir = profile;
  options.started_at = started_at;
  run_desktop_window(options);
}

int main() {
  started_at = std::chrono::steady_clock::now();
  // Before any thread starts: a thread that allocates first gets a heap of its own, which the
  // server's trimming after a large page cannot hand back whole.
  platform::tune_allocator_for_server();
  platform::set_current_thread_name("MainThread");
  const fs::path program = store::program_dir();
  // The only time this process sets its paths: here, before any other thread starts.
  store::configure_paths(store::compute_paths(program, store::find_resource_dir(program)));
  install_graphical_message_box();

  fs::create_directories(paths().data_dir);
  _configure_logging();
  spdlog::info("Iniciando {} {}", APP_NAME, APP_VERSION);

  if (!_acquire_single_instance()) {
    _show_error("O Zelto Vozero já está aberto neste computador.");
    return 0;
  }
  if (!_ensure_server()) {
    spdlog::error("Servidor interno não iniciou");
    _show_error("O servidor interno do Zelto Vozero não conseguiu iniciar.");
    return 1;
  }

  int status = 0;
  try {
    _open_desktop_window();
    spdlog::info("Aplicativo encerrado normalmente");
  } catch (...) {
    const std::string details = describe_current_exception();
    spdlog::error("Application window failed: {}", details);
    _write_error("ERRO NA JANELA DO APLICATIVO", details);
    bool fallback_ran = false;
    try {
      fallback_ran = _edge_app_fallback();
    } catch (...) {
      _write_error("ERRO NA JANELA E NO MODO ALTERNATIVO", details + "\n\n" + describe_current_exception());
    }
    if (!fallback_ran) {
      _show_error("Não foi possível abrir a janela do aplicativo.");
      status = 1;
    }
  }
  app::remove_pid_file(paths().pid_path);
  return status;
}

}  // namespace zv::launcher
