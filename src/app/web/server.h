// The HTTP server around the web application: cpp-httplib with its worker threads, the request
// guard, the session cookie, request logging and the plain error answers.
#pragma once
#include "app/web/app.h"

#include <memory>
#include <string>

namespace zv::web {

inline constexpr size_t MAX_REQUEST_BYTES = 52428800;
// A kept-alive or slow connection holds a worker while it waits: enough workers that idle
// connections and requests waiting for the database lock leave others served.
inline constexpr int WORKER_THREADS = 48;
inline constexpr int KEEP_ALIVE_SECONDS = 2;

class Server {
 public:
  // The application must outlive the server; the server only reads it.
  Server(const App& app, std::string session_key);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until stop(); throws std::runtime_error when the port cannot be bound.
  void listen(const std::string& host, int port);
  // Binds to a free port (tests) and answers it; serve with listen_after_bind().
  int bind_to_any_port(const std::string& host);
  void listen_after_bind();
  void stop();
  bool is_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::web
