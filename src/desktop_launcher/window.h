// The application window: an embedded web view showing the local server, run on the main thread.
#pragma once
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace zv::launcher {

struct WindowOptions {
  std::string title;
  std::string url;
  std::filesystem::path profile_dir;  // persistent cookies and site storage
  int width = 1440;
  int height = 900;
  int min_width = 1050;
  int min_height = 680;
  std::string background = "#f4f6f9";
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();  // for the log
};

// Raised when the user interrupts the program (Ctrl+C) while the window is open.
struct WindowInterrupted : std::runtime_error {
  WindowInterrupted() : std::runtime_error("interrupted by the user (SIGINT)") {}
};

// Opens the window, maximized, and runs the window system's loop on the calling thread until the
// window is closed (after the user confirms) or the system asks the program to end (SIGTERM, SIGHUP).
// Throws when there is no display or the window cannot be created.
void run_desktop_window(const WindowOptions& options);

// Lets error boxes appear as dialogs when a display is there.
void install_graphical_message_box();

}  // namespace zv::launcher
