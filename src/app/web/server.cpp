#include "app/web/server.h"

#include "app/store/passwords.h"
#include "app/web/multipart.h"
#include "app/web/parsers.h"
#include "app/web/request_guard.h"
#include "app/web/session_cookie.h"
#include "platform/platform.h"

#include <microhttpd.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace zv::web {
namespace {

namespace fs = std::filesystem;

// Responses above this size leave much freed memory behind (the page, its rows, its JSON); so do
// request bodies held in memory.
constexpr size_t LARGE_RESPONSE_BYTES = 2 * 1024 * 1024;
constexpr size_t FILE_BLOCK_BYTES = 64 * 1024;
// The same stack on every system (Windows would give a new thread 1 MB) for the handlers and the
// template engine they run.
constexpr size_t THREAD_STACK_BYTES = 8 * 1024 * 1024;
constexpr const char* SPOOL_PREFIX = ".zelto_upload_";

// The request target as sent ("/os?q=silva"), kept by on_uri for the request the calling thread is
// about to handle. With a thread per connection, the library reads one request of a connection at
// a time on that connection's thread, so the next call of on_request on this thread is for it.
thread_local std::string request_target;

constexpr std::string_view BLANKS = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

// The value of the first "name=value" pair of a Cookie header; empty when there is none.
std::string cookie_value(std::string_view header, std::string_view name) {
  for (size_t start = 0; start < header.size();) {
    size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view part = trimmed(header.substr(start, end - start));
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    start = end + 1;
  }
  return "";
}

// One request, from its head to its answer, on its connection's thread: the body is read into the
// form as it arrives. Spooled files are removed when it ends, however it ends.
struct Exchange {
  std::string method;
  std::string path;
  std::string version;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case; a repeated name keeps its last value
  // The first of each header the server reads itself, as the library holds it until the request ends.
  std::optional<std::string_view> host, origin, referer, transfer_encoding, content_length, content_type;

  enum class Body { Ignored, UrlEncoded, Multipart };
  Body body_kind = Body::Ignored;
  size_t body_limit = MAX_REQUEST_BYTES;
  bool spools_files = false;
  size_t body_bytes = 0;    // every byte of the body
  size_t memory_bytes = 0;  // the bytes held in memory, never beyond MAX_REQUEST_BYTES
  bool over_limit = false;
  int refusal = 0;  // a status answered once the body has been read (400 malformed, 500 spool failed)

  std::string urlencoded;
  std::unique_ptr<MultipartReader> multipart;
  FieldList form;
  std::vector<UploadedFile> files;
  PartHead part;
  bool part_is_file = false;
  std::string part_content;
  fs::path spool_folder;
  // Made for the first file spooled: a stream takes longer to make than a small request to serve.
  std::unique_ptr<std::ofstream> spool;
  std::vector<fs::path> spooled;

  bool answered = false;
  bool release_memory = false;
  std::atomic<int>* large_upload_slot = nullptr;  // given back when the request ends

  ~Exchange() {
    if (spool) spool->close();
    for (const fs::path& file : spooled) {
      std::error_code ignored;  // a file that cannot go now is removed with the others at the next start
      fs::remove(file, ignored);
    }
    if (large_upload_slot) large_upload_slot->fetch_sub(1);
  }

  bool spooling() const { return spool && spool->is_open(); }

  // Where the server keeps the first value of a header it reads itself (name in lower case).
  std::optional<std::string_view>* read_by_server(std::string_view name) {
    switch (name.size()) {
      case 4: return name == "host" ? &host : nullptr;
      case 6: return name == "origin" ? &origin : nullptr;
      case 7: return name == "referer" ? &referer : nullptr;
      case 12: return name == "content-type" ? &content_type : nullptr;
      case 14: return name == "content-length" ? &content_length : nullptr;
      case 17: return name == "transfer-encoding" ? &transfer_encoding : nullptr;
      default: return nullptr;
    }
  }

  bool hold(size_t bytes) {
    memory_bytes += bytes;
    if (memory_bytes <= MAX_REQUEST_BYTES) return true;
    over_limit = true;
    return false;
  }

  bool begin_part(const PartHead& head) {
    part = head;
    // As browsers send them: a file input's part names a file (empty when none was chosen) and a
    // content type; a text field's part has neither.
    part_is_file = !head.filename.empty() || !head.content_type.empty();
    part_content.clear();
    if (!part_is_file || !spools_files || head.filename.empty()) return true;
    spooled.push_back(spool_folder / (SPOOL_PREFIX + store::random_token(16) + ".part"));
    if (!spool) spool = std::make_unique<std::ofstream>();
    spool->open(spooled.back(), std::ios::binary | std::ios::trunc);
    if (*spool) return true;
    spdlog::error("Não foi possível criar o arquivo temporário {} do envio", spooled.back().string());
    refusal = 500;
    return false;
  }

  bool part_data(std::string_view data) {
    if (spooling()) {
      spool->write(data.data(), static_cast<std::streamsize>(data.size()));
      if (*spool) return true;
      spdlog::error("Não foi possível gravar o arquivo temporário {} do envio", spooled.back().string());
      refusal = 500;
      return false;
    }
    if (!hold(data.size())) return false;
    part_content.append(data);
    return true;
  }

  // Every text the handlers read (field and file names, field values) leaves as valid UTF-8,
  // invalid sequences replaced by U+FFFD; file contents stay as sent.
  bool end_part() {
    std::optional<fs::path> spooled_path;
    if (spooling()) {
      spool->close();
      if (!*spool) {
        spdlog::error("Não foi possível gravar o arquivo temporário {} do envio", spooled.back().string());
        refusal = 500;
        return false;
      }
      spooled_path = spooled.back();
    }
    if (!part_is_file)
      form.add(core::repair_utf8(part.name), core::repair_utf8(std::move(part_content)));
    else
      files.push_back({core::repair_utf8(part.name), core::repair_utf8(part.filename), part.content_type,
                       std::move(part_content), std::move(spooled_path)});
    part_content = std::string();
    return true;
  }

  // Takes the next piece of the body; false when the connection must be closed at once.
  bool take(std::string_view data) {
    body_bytes += data.size();
    if (body_bytes > body_limit) over_limit = true;
    if (over_limit) return false;
    if (refusal != 0) return true;  // the rest of a refused body is read and dropped
    switch (body_kind) {
      case Body::Ignored:
        return true;  // no handler reads a body other than a form
      case Body::UrlEncoded:
        if (!hold(data.size())) return false;
        urlencoded.append(data);
        return true;
      case Body::Multipart: {
        const MultipartReader::Status status = multipart->feed(data);
        if (over_limit) return false;
        if (status == MultipartReader::Status::Malformed) refusal = 400;
        return true;
      }
    }
    return true;
  }
};

// Reads every header of the head in one pass over what the library parsed: into the handlers' map,
// and the first of each that the server reads itself.
MHD_Result keep_header(void* cls, MHD_ValueKind, const char* key, size_t key_size, const char* value,
                       size_t value_size) {
  auto& exchange = *static_cast<Exchange*>(cls);
  std::string name(key, key_size);
  for (char& c : name) c = core::lower_ascii(c);
  const std::string_view text = value ? std::string_view(value, value_size) : std::string_view();
  if (std::optional<std::string_view>* first = exchange.read_by_server(name); first && !*first) *first = text;
  exchange.headers.insert_or_assign(std::move(name), std::string(text));
  return MHD_YES;
}

void log_library_message(void*, const char* format, va_list arguments) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  spdlog::warn("HTTP: {}", message);
}

void* on_uri(void*, const char* uri, MHD_Connection*) {
  request_target = uri ? uri : "";
  return nullptr;
}

void on_completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange) return;
  const bool release = exchange->release_memory || exchange->memory_bytes >= LARGE_RESPONSE_BYTES;
  delete exchange;
  *context = nullptr;
  if (release) platform::return_memory_when_quiet();
}

ssize_t read_file_block(void* cls, uint64_t offset, char* buffer, size_t size) {
  auto* stream = static_cast<std::ifstream*>(cls);
  stream->seekg(static_cast<std::streamoff>(offset));
  stream->read(buffer, static_cast<std::streamsize>(size));
  const std::streamsize read = stream->gcount();
  if (read > 0) return static_cast<ssize_t>(read);
  return MHD_CONTENT_READER_END_WITH_ERROR;  // the file shrank or could not be read while being sent
}

void close_file(void* cls) { delete static_cast<std::ifstream*>(cls); }

void free_body(void* cls) { delete static_cast<std::string*>(cls); }

MHD_Response* body_response(std::string&& text) {
  auto* body = new std::string(std::move(text));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(body->size(), body->data(), &free_body, body);
  if (!response) delete body;
  return response;
}

// What the connections' threads share: the application, the session key, the bound port and the
// large-upload routes, all set before the library starts and only read afterwards.
struct Serving {
  const App& app;
  std::string key;
  int port = 0;
  LargeUploads large;
  // Large uploads fill the data folder's disk for as long as they run, and the first-access restore
  // needs no sign-in: one at a time.
  static constexpr int MAX_LARGE_UPLOADS = 1;
  mutable std::atomic<int> large_uploads{0};

  Serving(const App& a, std::string k) : app(a), key(std::move(k)) {}
  MHD_Result begin(MHD_Connection* connection, Exchange& exchange) const;
  MHD_Result serve(MHD_Connection* connection, Exchange& exchange) const;
  MHD_Result answer(MHD_Connection* connection, Exchange& exchange, const Request* request, Response&& response,
                    bool close) const;
  MHD_Result refuse(MHD_Connection* connection, Exchange& exchange, int status, bool close) const {
    return answer(connection, exchange, nullptr, Response::error(status), close);
  }
};

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                      const char* version, const char* upload_data, size_t* upload_data_size, void** context) {
  const auto* serving = static_cast<const Serving*>(cls);
  auto* exchange = static_cast<Exchange*>(*context);
  if (!exchange) {
    exchange = new Exchange();  // deleted by on_completed, which the library calls for every request it handed on
    *context = exchange;
    exchange->method = method;
    exchange->path = url;
    exchange->version = version;
    exchange->target = std::move(request_target);
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &keep_header, exchange);
    return serving->begin(connection, *exchange);
  }
  if (*upload_data_size > 0) {
    const std::string_view data(upload_data, *upload_data_size);
    *upload_data_size = 0;
    if (exchange->take(data)) return MHD_YES;
    spdlog::warn("Pedido recusado: {} {} - corpo além do limite; conexão fechada", exchange->method, exchange->path);
    return MHD_NO;
  }
  if (exchange->answered) return MHD_YES;
  return serving->serve(connection, *exchange);
}

// Runs once the request's head is read and before its body: refuses what request_guard refuses,
// closing the connection (an unread body must not be taken for the next request), and prepares
// the reading of the body.
MHD_Result Serving::begin(MHD_Connection* connection, Exchange& exchange) const {
  const bool large_route = std::find(large.paths.begin(), large.paths.end(), exchange.path) != large.paths.end();
  exchange.body_limit = large_route ? large.max_bytes : MAX_REQUEST_BYTES;
  const RequestHead head{exchange.method,
                         exchange.host.value_or(""),
                         exchange.origin.value_or(""),
                         exchange.referer.value_or(""),
                         exchange.transfer_encoding.value_or(""),
                         exchange.content_length.value_or("")};
  if (const std::optional<Refusal> refusal = refuse_request(head, port, exchange.body_limit)) {
    spdlog::warn("Pedido recusado ({}): {} {} - {}", refusal->status, exchange.method, exchange.path, refusal->reason);
    return refuse(connection, exchange, refusal->status, true);
  }
  if (large_route && exchange.method == "POST") {
    if (large_uploads.fetch_add(1) >= MAX_LARGE_UPLOADS) {
      large_uploads.fetch_sub(1);
      spdlog::warn("Pedido recusado (503): {} {} - outro envio grande em andamento", exchange.method, exchange.path);
      return refuse(connection, exchange, 503, true);
    }
    exchange.large_upload_slot = &large_uploads;
  }
  const std::string_view sent_type = exchange.content_type.value_or("");
  if (sent_type.empty()) return MHD_YES;  // no form: a body is read and dropped
  // Media types are not case-sensitive.
  const std::string content_type = lower_ascii(std::string(sent_type));
  if (content_type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    exchange.body_kind = Exchange::Body::UrlEncoded;
  } else if (auto boundary = MultipartReader::boundary_of(sent_type)) {
    exchange.body_kind = Exchange::Body::Multipart;
    exchange.spools_files = large_route;
    exchange.spool_folder = large.folder;
    Exchange* self = &exchange;
    exchange.multipart = std::make_unique<MultipartReader>(
        *boundary, MultipartReader::Events{[self](const PartHead& part) { return self->begin_part(part); },
                                           [self](std::string_view data) { return self->part_data(data); },
                                           [self] { return self->end_part(); }});
  }
  return MHD_YES;
}

// Runs once the whole request has been read: the handler's answer, or a refusal of the body.
MHD_Result Serving::serve(MHD_Connection* connection, Exchange& exchange) const {
  if (exchange.body_kind == Exchange::Body::Multipart && exchange.refusal == 0 &&
      exchange.multipart->finish() == MultipartReader::Status::Malformed)
    exchange.refusal = 400;
  exchange.multipart.reset();
  if (exchange.refusal != 0) {
    spdlog::warn("Pedido recusado ({}): {} {} - corpo ilegível ou não gravado", exchange.refusal, exchange.method,
                 exchange.path);
    return refuse(connection, exchange, exchange.refusal, false);
  }
  Request request;
  try {
    request.method = exchange.method;
    request.path = core::repair_utf8(exchange.path);
    request.headers = std::move(exchange.headers);
    const size_t question = exchange.target.find('?');
    if (question != std::string::npos) parse_urlencoded(exchange.target.substr(question + 1), request.query);
    if (exchange.body_kind == Exchange::Body::UrlEncoded) {
      parse_urlencoded(exchange.urlencoded, request.form);
      exchange.urlencoded = std::string();
    }
    for (const auto& [name, value] : exchange.form.items()) request.form.add(name, value);
    exchange.form = FieldList();
    request.files = std::move(exchange.files);
    const auto cookie = request.headers.find("cookie");
    if (cookie != request.headers.end())
      if (auto data = decode_session(cookie_value(cookie->second, SESSION_COOKIE_NAME), key))
        request.session.data = std::move(*data);
    Response response = app.dispatch(request);
    return answer(connection, exchange, &request, std::move(response), false);
  } catch (const std::exception& e) {
    spdlog::error("Erro em {} {}: {}", exchange.method, exchange.path, e.what());
  } catch (...) {
    spdlog::error("Erro desconhecido em {} {}", exchange.method, exchange.path);
  }
  return refuse(connection, exchange, 500, false);
}

MHD_Result Serving::answer(MHD_Connection* connection, Exchange& exchange, const Request* request,
                           Response&& response, bool close) const {
  exchange.answered = true;
  MHD_Response* out = nullptr;
  if (response.file) {
    auto stream = std::make_unique<std::ifstream>(*response.file, std::ios::binary);
    std::error_code ec;
    const auto size = *stream ? fs::file_size(*response.file, ec) : 0;
    if (!*stream || ec) {
      response = Response::error(404);
    } else {
      out = MHD_create_response_from_callback(size, FILE_BLOCK_BYTES, &read_file_block, stream.get(), &close_file);
      if (out) stream.release();
    }
  }
  if (!response.file || !out) {
    if (response.body.size() >= LARGE_RESPONSE_BYTES) exchange.release_memory = true;
    out = body_response(std::move(response.body));
  }
  if (!out) return MHD_NO;
  MHD_add_response_header(out, "Content-Type", response.content_type.c_str());
  for (const auto& [name, value] : response.headers) MHD_add_response_header(out, name.c_str(), value.c_str());
  MHD_add_response_header(out, "X-Content-Type-Options", "nosniff");
  if (request && request->session.modified) {
    const bool empty = request->session.data.empty();
    std::string cookie = std::string(SESSION_COOKIE_NAME) + "=" +
                         (empty ? "" : encode_session(request->session.data, key)) + "; HttpOnly; Path=/; SameSite=Lax";
    if (empty) cookie += "; Max-Age=0";
    MHD_add_response_header(out, "Set-Cookie", cookie.c_str());
  }
  if (close) MHD_add_response_header(out, "Connection", "close");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(response.status), out);
  MHD_destroy_response(out);
  // A health probe that answers is not logged: the window polls it while the program starts, and
  // the log would fill with probes.
  if (exchange.path != "/health" || response.status != 200) {
    const MHD_ConnectionInfo* peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    spdlog::info("{} - \"{} {} {}\" {}", platform::numeric_address(peer ? peer->client_addr : nullptr),
                 exchange.method, exchange.path, exchange.version, response.status);
  }
  // A handler may have run for longer than the connection may stay silent (a restore): the time-out
  // counts from here, so the answer is still sent.
  MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, CONNECTION_TIMEOUT_SECONDS);
  return queued;
}

}  // namespace

struct Server::Impl {
  Serving serving;
  std::intptr_t socket = -1;
  MHD_Daemon* daemon = nullptr;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop_requested = false;
  std::atomic<bool> running{false};

  Impl(const App& app, std::string key) : serving(app, std::move(key)) {}
  ~Impl() {
    if (socket != -1) platform::close_socket(socket);
  }
};

Server::Server(const App& app, std::string session_key) : impl_(std::make_unique<Impl>(app, std::move(session_key))) {
  platform::tune_allocator_for_server();
}

Server::~Server() { stop(); }

void Server::accept_large_uploads(LargeUploads uploads) {
  // Files of uploads cut short by a crash or a kill; those of today may belong to a copy of the
  // program still serving this folder.
  std::error_code ec;
  const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (fs::directory_iterator it(uploads.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (name.rfind(SPOOL_PREFIX, 0) == 0 && it->last_write_time(ignored) < day_ago) fs::remove(it->path(), ignored);
  }
  impl_->serving.large = std::move(uploads);
}

void Server::listen(const std::string& host, int port) {
  try {
    impl_->socket = platform::open_listen_socket(host, port);
  } catch (const std::exception& e) {
    throw std::runtime_error("não foi possível abrir a porta " + host + ":" + std::to_string(port) + " (" + e.what() +
                             ")");
  }
  impl_->serving.port = port;
  listen_after_bind();
}

int Server::bind_to_any_port(const std::string& host) {
  impl_->socket = platform::open_listen_socket(host, 0);
  impl_->serving.port = platform::listening_port(impl_->socket);
  return impl_->serving.port;
}

void Server::listen_after_bind() {
  Impl& self = *impl_;
  {
    std::lock_guard lock(self.mutex);
    if (self.stop_requested || self.socket == -1) return;
  }
  // MHD_USE_ITC wakes the listening thread when a connection's thread ends, so that the socket is
  // closed at once; without it a refused connection stays open until the next one arrives.
  const unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO |
                         MHD_USE_ITC | MHD_USE_ERROR_LOG;
  self.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &on_request, &self.serving,
      MHD_OPTION_EXTERNAL_LOGGER, &log_library_message, nullptr,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(self.socket),
      MHD_OPTION_CONNECTION_LIMIT, MAX_CONNECTIONS,
      MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_SECONDS,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, MAX_REQUEST_HEAD_BYTES,
      MHD_OPTION_THREAD_STACK_SIZE, THREAD_STACK_BYTES,
      MHD_OPTION_URI_LOG_CALLBACK, &on_uri, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr,
      MHD_OPTION_END);
  if (!self.daemon) throw std::runtime_error("não foi possível iniciar o servidor HTTP");
  self.socket = -1;  // the library closes it when it stops
  self.running = true;
  {
    std::unique_lock lock(self.mutex);
    self.wake.wait(lock, [&] { return self.stop_requested; });
  }
  // Waits for the connections' threads, each of which finishes the request it is running.
  MHD_stop_daemon(self.daemon);
  self.daemon = nullptr;
  self.running = false;
}

void Server::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
  }
  impl_->wake.notify_all();
}

bool Server::is_running() const { return impl_->running; }

}  // namespace zv::web
