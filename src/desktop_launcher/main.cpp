// The program's entry point on the shop's PC: the launcher with its window.
#include "desktop_launcher/launcher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

int main() {
  int status = 1;
  try {
    status = zv::launcher::main();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelto-vozero: %s\n", e.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The server and backup threads end with the process, as daemon threads do: no destructors run
  // under their feet. Every log record is already on disk.
  std::_Exit(status);
}
