// The HTTP server around the web application: libmicrohttpd with a thread per connection, the
// request guard, the session cookie, request logging and the plain error answers.
#pragma once
#include "app/web/app.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zv::web {

inline constexpr size_t MAX_REQUEST_BYTES = 52428800;
// Each connection has a thread of its own, so an idle or slow one holds nobody else up; these bound
// how many there are and how long one may stay silent (idle between requests or stalled in one).
inline constexpr unsigned MAX_CONNECTIONS = 256;
inline constexpr unsigned CONNECTION_TIMEOUT_SECONDS = 20;
// A request's head (request line and every header line together) must fit in this.
inline constexpr size_t MAX_REQUEST_HEAD_BYTES = 64 * 1024;

// Routes that take files beyond the request limit (a backup archive of several gigabytes): on
// these paths the files of a multipart form are written to a temporary file in `folder` as they
// arrive (UploadedFile::spooled_path) and the whole body may reach `max_bytes`; the other fields
// are still held to MAX_REQUEST_BYTES.
struct LargeUploads {
  std::vector<std::string> paths;  // request paths, as the route table writes them
  size_t max_bytes = 0;
  std::filesystem::path folder;
};

class Server {
 public:
  // The application must outlive the server; the server only reads it.
  Server(const App& app, std::string session_key);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before serving: the paths that take large file uploads.
  void accept_large_uploads(LargeUploads uploads);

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
