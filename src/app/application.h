// The application as one object: paths, session key, route table, templates and page values, built
// once on the main thread and handed to the HTTP server (and the background threads).
#pragma once
#include "app/store/paths.h"
#include "app/web/app.h"
#include "app/web/server.h"

#include <memory>
#include <string>

namespace zv::app {

// What the serving and background threads share. Thread contract: load_application builds it on the
// main thread before any of those threads starts; afterwards nothing changes it and every thread
// only reads it. It must outlive the threads that use it (the launcher's server thread holds a
// reference of its own for that reason).
struct Context {
  store::Paths paths;
  std::string session_key;
  std::unique_ptr<web::App> web;  // route table, templates, permission check, page values
};

// Builds the context for the configured paths (store::configure_paths has run): creates the data and
// uploads folders and the session key file, builds the web application with every route, and
// installs it as web::app() together with the activity log's signed-in-user lookup. Main thread only,
// before any server thread starts.
std::shared_ptr<const Context> load_application();

// Starts the automatic backups of the context's database and uploads (one scheduler thread per
// process; a second call changes nothing).
void start_backup_scheduler(const Context& context, const std::string& app_version);
// Stops the scheduler thread, letting a backup in progress finish.
void stop_backup_scheduler();

// Writes the process id file (decimal digits, no line break), replacing an earlier one.
void write_pid_file(const std::filesystem::path& pid_path);
// Deletes it; a missing file or a refused deletion is ignored.
void remove_pid_file(const std::filesystem::path& pid_path);

// The HTTP server for an application (one per call); the context must outlive it.
std::unique_ptr<web::Server> make_server(const Context& context);

// Serves on host:port (a thread per connection) until the server stops; throws when the port is taken.
void serve(const Context& context, const std::string& host, int port);

}  // namespace zv::app
