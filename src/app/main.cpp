// The window-less server entry: prepares the database and serves the application in the foreground.
#include "app/application.h"
#include "app/core/clock.h"
#include "app/core/constants.h"
#include "app/core/errors.h"
#include "app/store/init_db.h"
#include "app/store/paths.h"
#include "platform/platform.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <fstream>

namespace {

void write_startup_error(const std::string& description) {
  try {
    const auto& paths = zv::store::paths();
    std::filesystem::create_directories(paths.data_dir);
    std::ofstream out(paths.data_dir / "application_error.log", std::ios::binary | std::ios::trunc);
    out << "ZELTO VOZERO VIVAZEVORIZO - ERRO INTERNO DE INICIALIZAÇÃO\n"
        << "Data: " << zv::core::now_timestamp() << "\n\n"
        << description;
  } catch (...) {
    // The report is a courtesy; failing to write it must not hide the original error.
  }
}

// Tests run several servers side by side; ZELTO_PORT moves this one off the program's port.
int listening_port() {
  const char* port = std::getenv("ZELTO_PORT");
  return port && *port ? std::atoi(port) : zv::PORT;
}

}  // namespace

int main() {
  // Before any thread starts: a thread that allocates first gets a heap of its own, which the
  // server's trimming after a large page cannot hand back whole.
  zv::platform::tune_allocator_for_server();
  const auto dir = zv::store::program_dir();
  // The only time this process sets its paths: on the main thread, before any other thread starts.
  zv::store::configure_paths(zv::store::compute_paths(dir, zv::store::find_resource_dir(dir)));
  const auto& paths = zv::store::paths();
  int status = 0;
  try {
    const auto context = zv::app::load_application();
    zv::store::init_db();
    zv::app::start_backup_scheduler(*context, zv::APP_VERSION);
    zv::app::write_pid_file(paths.pid_path);
    spdlog::info("Servindo {} {} em http://{}:{}", zv::APP_NAME, zv::APP_VERSION, zv::HOST, listening_port());
    zv::app::serve(*context, zv::HOST, listening_port());
    zv::app::stop_backup_scheduler();
  } catch (const std::exception& e) {
    const std::string description = zv::describe_exception(e);
    write_startup_error(description);
    spdlog::error("{}", description);
    status = 1;
  }
  zv::app::remove_pid_file(paths.pid_path);
  return status;
}
