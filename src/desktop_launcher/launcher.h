// The desktop launcher: prepares the data directory and the runtime log, keeps the program to one
// copy, makes sure the application server answers on the loopback port and shows it in the window.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zv::app {
struct Context;
}

namespace zv::launcher {

inline constexpr const char* APP_URL = "http://127.0.0.1:8765";
inline constexpr const char* MUTEX_NAME = "Global\\ZeltoGestaoVivazevorizo";
inline constexpr const char* ERROR_LOG_NAME = "desktop_error.log";
inline constexpr const char* RUNTIME_LOG_NAME = "runtime.log";
inline constexpr const char* LOCK_FILE_NAME = "zelto-vozero.lock";
inline constexpr double STARTUP_WAIT_SECONDS = 25.0;

// The whole start-up road; answers the exit status (0 or 1).
int main();

void _configure_logging();
bool _acquire_single_instance();
bool _health_ok(double timeout_seconds = 1.5);
bool _wait_for_server(double seconds = STARTUP_WAIT_SECONDS);
void _write_error(const std::string& title, const std::string& details);
void _show_error(const std::string& message);
// The server thread: prepares the database, writes the pid file and serves the application built
// on the main thread.
void _server_main(std::shared_ptr<const app::Context> context);
bool _ensure_server();
std::optional<std::filesystem::path> _find_edge();
bool _edge_app_fallback();
void _open_desktop_window();

// The error report's text for a title, details and the local time "05/01/2026 09:12:03".
std::string error_report_text(const std::string& title, const std::string& details, const std::string& when);

}  // namespace zv::launcher
