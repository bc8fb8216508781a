// Request and response as the handlers see them. The HTTP library stays behind server.cpp, so the
// router and every handler can be driven directly in tests.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv::web {

using json = nlohmann::json;

// Fields of a query string or a form, in the order they arrived; a name may repeat.
class FieldList {
 public:
  void add(std::string name, std::string value);
  // The first value under the name, or the fallback.
  std::string get(const std::string& name, const std::string& fallback = "") const;
  std::optional<std::string> find(const std::string& name) const;
  std::vector<std::string> get_all(const std::string& name) const;
  bool has(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Adds the fields of a query string or an application/x-www-form-urlencoded body ("a=1&b=x+y")
// to `out`, percent-decoded, with invalid UTF-8 repaired (core::repair_utf8).
void parse_urlencoded(std::string_view text, FieldList& out);

struct UploadedFile {
  std::string field;
  std::string filename;  // as sent by the browser; reduce with secure_filename before use
  std::string content_type;
  std::string content;
  // Set on routes that take files beyond the request limit (a backup archive): the content was
  // written to this temporary file as it arrived and `content` is empty. The server removes the
  // file once the request is answered.
  std::optional<std::filesystem::path> spooled_path = std::nullopt;
};

// The signed session cookie's content: {"user_id": n, "_flashes": [[category, text], ...]}.
struct Session {
  json data = json::object();
  bool modified = false;

  std::optional<int64_t> user_id() const;
  void set_user_id(int64_t id);
  void clear();
  // Queues a notice for the next page; only the newest MAX_QUEUED_NOTICES are kept.
  void add_flash(const std::string& category, const std::string& message);
  static constexpr size_t MAX_QUEUED_NOTICES = 5;
  json pop_flashes();  // [[category, message], ...]
};

struct Request {
  std::string method;  // "GET", "POST"
  std::string path;
  std::string endpoint;                              // set by the router
  std::map<std::string, std::string> path_params;    // <int:x>, <path:x>, <x> segments
  FieldList query;
  FieldList form;
  std::vector<UploadedFile> files;
  std::map<std::string, std::string> headers;       // names in lower case
  Session session;

  std::string header(const std::string& name) const;  // name in any case
  int64_t path_int(const std::string& name) const;
  std::string path_param(const std::string& name) const;
  // The uploaded files of a field, in the order sent (empty file inputs left out).
  std::vector<const UploadedFile*> files_of(const std::string& field) const;
  // True when the Accept header's best match between JSON and HTML is JSON.
  bool wants_json() const;
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::filesystem::path> file;  // streamed from disk when set
  bool plain_error = false;                    // made by error(): a page may take its place

  static Response html(std::string body, int status = 200);
  static Response text(std::string body, int status = 200);
  static Response json_body(const json& value, int status = 200);
  static Response redirect(const std::string& location, int status = 302);
  // A file from disk, inline or as a download with the given name.
  static Response send_file(const std::filesystem::path& path, const std::string& content_type,
                            bool as_attachment = false, const std::string& download_name = "");
  // Plain error answers without custom pages: 403, 404, 405, 413, 500.
  static Response error(int status);
};

// Content type for a file name's extension (".css", ".png", ...).
std::string mime_type_for(const std::filesystem::path& path);

}  // namespace zv::web
