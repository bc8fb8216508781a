// The web application as one object: paths, data directory, session key, route table, HTTP server.
#pragma once
#include "app/store/paths.h"
#include "app/web/server.h"

#include <memory>
#include <string>

namespace zv::app {

// Computes the paths, creates the data folders and the session key, builds the web application and
// registers every route. Runs once per process, before anything else of the application.
void load_application(const store::Paths& paths);
// The same with the paths of the running program (ZELTO_DATA_DIR honoured).
void load_application();

// Starts the automatic backups (one scheduler thread per process; a second call changes nothing).
// Paths are UTF-8 text.
void start_backup_scheduler(const std::string& data_dir, const std::string& db_path, const std::string& app_version);
// Stops the scheduler thread, letting a backup in progress finish.
void stop_backup_scheduler();

// Writes the process id file (decimal digits, no line break), replacing an earlier one.
void write_pid_file(const std::filesystem::path& pid_path);
// Deletes it; a missing file or a refused deletion is ignored.
void remove_pid_file(const std::filesystem::path& pid_path);

// The HTTP server for the loaded application (one per call).
std::unique_ptr<web::Server> make_server();

// Serves on host:port with 8 worker threads until the server stops; throws when the port is taken.
void serve(const std::string& host, int port);

}  // namespace zv::app
