/*
 * Implements the request and response values that handlers work with. Urlencoded text is split and
 * decoded into a FieldList, whose lookups scan the items in arrival order. Session methods edit
 * one JSON object and set `modified` when they change it. The Response builders only fill in a
 * struct: a file answer carries a path, not the file's bytes.
 */
#include "app/web/http.h"

#include "app/web/parsers.h"

#include <algorithm>
#include <sstream>

namespace zv::web {

void FieldList::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void parse_urlencoded(std::string_view text, FieldList& out) {
  size_t start = 0;
  // The bound includes text.size(), so empty text or a trailing & costs one pass with an empty
  // pair, which is skipped. For "a=1&&b" the pairs are "a=1", "" and "b", and start ends at 7,
  // past the size of 6.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Splitting comes before decoding, so an encoded %26 or %3D stays part of the name or value.
    // Without an equals sign, eq is npos and substr takes the whole pair as the name, leaving the
    // value empty.
    std::string name = core::repair_utf8(percent_decode(std::string(pair.substr(0, eq)), true));
    std::string value =
        eq == std::string_view::npos ? "" : core::repair_utf8(percent_decode(std::string(pair.substr(eq + 1)), true));
    out.add(std::move(name), std::move(value));
  }
}

std::string FieldList::get(const std::string& name, const std::string& fallback) const {
  // The fallback serves only a name that was not sent: a field sent empty returns "".
  return find(name).value_or(fallback);
}

std::optional<std::string> FieldList::find(const std::string& name) const {
  for (const auto& [key, value] : items_)
    if (key == name) return value;
  return std::nullopt;
}

std::vector<std::string> FieldList::get_all(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : items_)
    if (key == name) values.push_back(value);
  return values;
}

bool FieldList::has(const std::string& name) const { return find(name).has_value(); }

std::optional<int64_t> Session::user_id() const {
  auto it = data.find("user_id");
  // A missing id, a value of another type and 0 all read as no user. The type is tested before
  // get, which would throw on text.
  if (it == data.end() || !it->is_number_integer() || it->get<int64_t>() == 0) return std::nullopt;
  return it->get<int64_t>();
}

void Session::set_user_id(int64_t id) {
  data["user_id"] = id;
  modified = true;
}

void Session::clear() {
  data = json::object();
  modified = true;
}

void Session::add_flash(const std::string& category, const std::string& message) {
  // Indexing creates a null entry when the key is missing, so the array test below both starts a
  // new queue and replaces a value of the wrong type.
  json& flashes = data["_flashes"];
  if (!flashes.is_array()) flashes = json::array();
  flashes.push_back(json::array({category, message}));
  // Refused requests whose redirects nobody follows would grow the cookie until the browser or
  // the server refuses it; only the newest notices are worth showing anyway.
  if (flashes.size() > MAX_QUEUED_NOTICES) flashes.erase(flashes.begin(), flashes.end() - MAX_QUEUED_NOTICES);
  modified = true;
}

json Session::pop_flashes() {
  auto it = data.find("_flashes");
  if (it == data.end()) return json::array();
  // Moved out before the erase, which destroys the element `it` points to. A session without the
  // key returns earlier and stays unmodified.
  json flashes = std::move(*it);
  data.erase("_flashes");
  modified = true;
  return flashes.is_array() ? flashes : json::array();
}

std::string Request::header(const std::string& name) const {
  // The map's keys are in lower case, so the name must be lowered too or "Accept" would not find
  // "accept".
  auto it = headers.find(lower_ascii(name));
  return it == headers.end() ? "" : it->second;
}

// For names the matched route captured as a number: at throws when the name is missing, and stoll
// throws when the text does not start with a number or exceeds 64 bits.
int64_t Request::path_int(const std::string& name) const { return std::stoll(path_params.at(name)); }

std::string Request::path_param(const std::string& name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? "" : it->second;
}

// The pointers refer to elements of `files`, so they hold only while the request lives and that
// vector is not changed.
std::vector<const UploadedFile*> Request::files_of(const std::string& field) const {
  std::vector<const UploadedFile*> found;
  for (const UploadedFile& file : files)
    if (file.field == field && !file.filename.empty()) found.push_back(&file);
  return found;
}

namespace {

// The media type the client prefers most: highest quality, the first listed on a tie.
std::string preferred_media_type(const std::string& accept) {
  std::string best;
  double best_q = 0.0;
  std::stringstream entries(accept);
  for (std::string entry; std::getline(entries, entry, ',');) {
    std::stringstream parts(entry);
    std::string range;
    std::getline(parts, range, ';');
    range = lower_ascii(trim(range));
    // A range without a q parameter counts as 1. For "text/html;q=0.8, application/json" HTML is
    // taken first at 0.8, then JSON replaces it at 1.
    double q = 1.0;
    for (std::string param; std::getline(parts, param, ';');) {
      param = trim(param);
      if (param.rfind("q=", 0) == 0) q = std::atof(param.c_str() + 2);
    }
    // Since best_q starts at 0, a range refused with q=0 is not chosen; if nothing qualifies, the
    // result is empty.
    if (!range.empty() && q > best_q) {
      best = range;
      best_q = q;
    }
  }
  return best;
}

}  // namespace

bool Request::wants_json() const { return preferred_media_type(header("accept")) == "application/json"; }

Response Response::html(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The content type is given at construction: the default's text is never made only to be replaced.
Response Response::text(std::string body, int status) {
  return Response{.status = status,
                  .body = std::move(body),
                  .content_type = "text/plain; charset=utf-8",
                  .headers = {},
                  .file = std::nullopt};
}

Response Response::json_body(const json& value, int status) {
  // The replace handler writes invalid UTF-8 as the replacement character; the default strict
  // handler would throw in the middle of answering.
  return Response{.status = status,
                  .body = value.dump(-1, ' ', false, json::error_handler_t::replace),
                  .content_type = "application/json",
                  .headers = {},
                  .file = std::nullopt};
}

Response Response::redirect(const std::string& location, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  r.body = "<!doctype html><title>Redirecionando</title><a href=\"" + location + "\">continuar</a>";
  return r;
}

Response Response::send_file(const std::filesystem::path& path, const std::string& content_type, bool as_attachment,
                             const std::string& download_name) {
  Response r;
  r.file = path;
  // An empty content type means it is derived from the extension of the path on disk, not from
  // download_name.
  r.content_type = content_type.empty() ? mime_type_for(path) : content_type;
  const std::string name = download_name.empty() ? path.filename().string() : download_name;
  if (as_attachment)
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + secure_filename(name) + "\"");
  return r;
}

Response Response::error(int status) {
  static const std::map<int, std::string> titles = {
      {400, "400 Bad Request"},        {403, "403 Forbidden"},
      {404, "404 Not Found"},          {405, "405 Method Not Allowed"},
      {411, "411 Length Required"},
      {413, "413 Request Entity Too Large"}, {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"}};
  auto it = titles.find(status);
  // A status missing from the table is titled with its bare number, such as "418".
  const std::string title = it == titles.end() ? std::to_string(status) : it->second;
  Response r = html("<!doctype html>\n<html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>" + title +
                        "</title></head><body><h1>" + title + "</h1></body></html>\n",
                    status);
  // Set on the finished response, because html builds a new one with the flag off.
  r.plain_error = true;
  return r;
}

std::string mime_type_for(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".png", "image/png"},  {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},  {".webp", "image/webp"}, {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"}, {".zip", "application/zip"}, {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"}};
  // "Foto.JPG" is looked up as ".jpg" and gives image/jpeg; a name without an extension looks up
  // "" and gets the generic binary type.
  auto it = types.find(lower_ascii(path.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace zv::web
