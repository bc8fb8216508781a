// Builds without the GTK window (ZV_WINDOW=OFF): the window stage fails and the launcher falls back.
#include "desktop_launcher/window.h"

namespace zv::launcher {

void run_desktop_window(const WindowOptions&) {
  throw std::runtime_error("this build of the program has no desktop window (built with ZV_WINDOW=OFF)");
}

void install_graphical_message_box() {}

}  // namespace zv::launcher
