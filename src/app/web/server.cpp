#include "app/web/server.h"

#include "app/web/parsers.h"
#include "app/web/request_guard.h"
#include "app/web/session_cookie.h"
#include "platform/platform.h"

#include <httplib.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <sstream>

namespace zv::web {
namespace {

// Responses above this size leave much freed memory behind (the page, its rows, its JSON).
constexpr size_t LARGE_RESPONSE_BYTES = 2 * 1024 * 1024;

std::string cookie_value(const std::string& header, const std::string& name) {
  std::stringstream parts(header);
  for (std::string part; std::getline(parts, part, ';');) {
    part = trim(part);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
  }
  return "";
}

// Form parts and uploaded files are moved out of `in`, not copied: a 50 MB upload is held once.
// Every text the handlers read (path, query and form values, field and file names) leaves here as
// valid UTF-8, invalid sequences replaced by U+FFFD, so none reaches the database or the session
// cookie; file contents stay as sent.
Request to_request(httplib::Request& in, const std::string& key) {
  Request r;
  r.method = in.method;
  r.path = core::repair_utf8(in.path);
  for (const auto& [name, value] : in.headers) r.headers[lower_ascii(name)] = value;
  const size_t question = in.target.find('?');
  if (question != std::string::npos) parse_urlencoded(in.target.substr(question + 1), r.query);
  const std::string content_type = lower_ascii(in.get_header_value("Content-Type"));
  if (content_type.rfind("application/x-www-form-urlencoded", 0) == 0) parse_urlencoded(in.body, r.form);
  for (auto& [name, part] : in.files) {
    if (part.filename.empty() && part.content_type.empty())
      r.form.add(core::repair_utf8(name), core::repair_utf8(std::move(part.content)));
    else
      r.files.push_back({core::repair_utf8(name), core::repair_utf8(part.filename), part.content_type,
                         std::move(part.content)});
  }
  if (auto data = decode_session(cookie_value(in.get_header_value("Cookie"), SESSION_COOKIE_NAME), key))
    r.session.data = std::move(*data);
  return r;
}

void write_response(const Request& request, Response&& response, httplib::Response& out, const std::string& key) {
  out.status = response.status;
  for (const auto& [name, value] : response.headers) out.set_header(name, value);
  out.set_header("X-Content-Type-Options", "nosniff");
  if (request.session.modified) {
    const bool empty = request.session.data.empty();
    std::string cookie = std::string(SESSION_COOKIE_NAME) + "=" +
                         (empty ? "" : encode_session(request.session.data, key)) + "; HttpOnly; Path=/; SameSite=Lax";
    if (empty) cookie += "; Max-Age=0";
    out.set_header("Set-Cookie", cookie);
  }
  if (response.file) {
    auto stream = std::make_shared<std::ifstream>(*response.file, std::ios::binary);
    if (!*stream) {
      Response missing = Response::error(404);
      out.status = 404;
      out.set_content(missing.body, missing.content_type.c_str());
      return;
    }
    std::error_code ec;
    const size_t size = std::filesystem::file_size(*response.file, ec);
    out.set_content_provider(size, response.content_type.c_str(),
                             [stream](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buffer(std::min<size_t>(length, 65536));
                               stream->seekg(static_cast<std::streamoff>(offset));
                               stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                               sink.write(buffer.data(), static_cast<size_t>(stream->gcount()));
                               return stream->gcount() > 0;
                             });
    return;
  }
  out.set_content(std::move(response.body), response.content_type.c_str());
}

// Runs after the request's head is read and before its body: refuses what request_guard refuses,
// closing the connection (an unread body must not be taken for the next request).
httplib::Server::HandlerResponse before_body(httplib::Request& in, httplib::Response& out, int port) {
  const RequestHead head{in.method,
                         in.get_header_value("Host"),
                         in.get_header_value("Origin"),
                         in.get_header_value("Referer"),
                         in.get_header_value("Transfer-Encoding"),
                         in.get_header_value("Content-Length")};
  if (const std::optional<Refusal> refusal = refuse_request(head, port, MAX_REQUEST_BYTES)) {
    spdlog::warn("Pedido recusado ({}): {} {} - {}", refusal->status, in.method, in.path, refusal->reason);
    const Response error = Response::error(refusal->status);
    out.status = refusal->status;
    out.set_header("Connection", "close");
    out.set_content(error.body, error.content_type.c_str());
    return httplib::Server::HandlerResponse::Handled;
  }
  // The library caps bodies whose content type starts with "application/x-www-form-urlencoded"
  // at 8 KiB, which would refuse a long note; it compares case-sensitively. Media types are not
  // case-sensitive, so the same type written with a capital is read up to the request limit like
  // any other body, and to_request parses it.
  auto type = in.headers.find("Content-Type");
  if (type != in.headers.end() && type->second.rfind("application/x-www-form-urlencoded", 0) == 0)
    type->second[0] = 'A';
  return httplib::Server::HandlerResponse::Unhandled;
}

}  // namespace

struct Server::Impl {
  const App& app;
  std::string key;
  int port = 0;  // set when bound, before any request is served
  httplib::Server http;
  Impl(const App& a, std::string k) : app(a), key(std::move(k)) {}
};

Server::Server(const App& app, std::string session_key) : impl_(std::make_unique<Impl>(app, std::move(session_key))) {
  platform::tune_allocator_for_server();
  httplib::Server& http = impl_->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  http.set_payload_max_length(MAX_REQUEST_BYTES);
  http.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
  // TCP_NODELAY on the listening socket is inherited by every accepted connection (Linux and
  // Windows). Without it the library's two writes per response (header, then body) meet the
  // client's delayed acknowledgement and every kept-alive response waits about 40 ms.
  http.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second copy share the port
  // silently; the program must instead fail to start when the port is taken.
  http.set_socket_options(
      [](socket_t sock) { platform::set_listen_socket_options(static_cast<std::intptr_t>(sock)); });
  Impl* self = impl_.get();
  http.set_pre_routing_handler([self](const httplib::Request& in, httplib::Response& out) {
    return before_body(const_cast<httplib::Request&>(in), out, self->port);
  });
  auto handle = [self](const httplib::Request& in, httplib::Response& out) {
    // The library passes its request as const, but the object is its own non-const local, and after
    // the handler it reads only the method, path and version (for the log line): taking the body
    // parts out of it is safe.
    Request request = to_request(const_cast<httplib::Request&>(in), self->key);
    write_response(request, self->app.dispatch(request), out, self->key);
  };
  http.Get(".*", handle);
  http.Post(".*", handle);
  http.Put(".*", handle);
  http.Delete(".*", handle);
  http.Patch(".*", handle);
  // Without this handler the library would put the exception's text into a response header.
  http.set_exception_handler([](const httplib::Request& in, httplib::Response& out, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      spdlog::error("Erro em {} {}: {}", in.method, in.path, e.what());
    } catch (...) {
      spdlog::error("Erro desconhecido em {} {}", in.method, in.path);
    }
    Response error = Response::error(500);
    out.status = 500;
    out.set_content(error.body, error.content_type.c_str());
  });
  http.set_error_handler([](const httplib::Request&, httplib::Response& out) {
    if (!out.body.empty()) return;
    Response error = Response::error(out.status);
    out.set_content(error.body, error.content_type.c_str());
  });
  http.set_logger([](const httplib::Request& in, const httplib::Response& out) {
    spdlog::info("{} - \"{} {} {}\" {}", in.remote_addr, in.method, in.path, in.version, out.status);
    if (out.body.size() >= LARGE_RESPONSE_BYTES) platform::return_memory_when_quiet();
  });
}

Server::~Server() { stop(); }

void Server::listen(const std::string& host, int port) {
  if (!impl_->http.bind_to_port(host, port))
    throw std::runtime_error("não foi possível abrir a porta " + host + ":" + std::to_string(port));
  impl_->port = port;
  listen_after_bind();
}

int Server::bind_to_any_port(const std::string& host) {
  impl_->port = impl_->http.bind_to_any_port(host);
  return impl_->port;
}

void Server::listen_after_bind() { impl_->http.listen_after_bind(); }

void Server::stop() {
  if (impl_) impl_->http.stop();
}

bool Server::is_running() const { return impl_->http.is_running(); }

}  // namespace zv::web
