#include "app/web/request_guard.h"

#include "app/core/text.h"

#include <charconv>

namespace zv::web {
namespace {

bool is_own_host(const std::string& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || core::lower_ascii(host) == "localhost" + suffix;
}

// "http://127.0.0.1:8765" or "http://localhost:8765", nothing after it.
bool is_own_origin(const std::string& origin, int port) {
  const std::string scheme = "http://";
  return origin.rfind(scheme, 0) == 0 && is_own_host(origin.substr(scheme.size()), port);
}

// A referring page of this program: its origin followed by a path.
bool is_own_page(const std::string& referer, int port) {
  const size_t path = referer.find('/', std::string("http://").size());
  return path != std::string::npos && is_own_origin(referer.substr(0, path), port);
}

bool changes_state(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace

std::optional<Refusal> refuse_request(const RequestHead& head, int port, size_t max_body_bytes) {
  if (!is_own_host(head.host, port)) return Refusal{400, "Host de outro endereço: " + head.host};
  if (changes_state(head.method)) {
    // A request with neither header comes from no browser page (a script, the tests) and passes.
    if (!head.origin.empty() && !is_own_origin(head.origin, port))
      return Refusal{403, "Origin de outro endereço: " + head.origin};
    if (head.origin.empty() && !head.referer.empty() && !is_own_page(head.referer, port))
      return Refusal{403, "Referer de outro endereço: " + head.referer};
  }
  // Browsers send forms and uploads with their length; a body of unknown length could only be
  // read to the end to learn its size.
  if (!head.transfer_encoding.empty()) return Refusal{411, "Transfer-Encoding: " + head.transfer_encoding};
  if (!head.content_length.empty()) {
    size_t length = 0;
    const char* first = head.content_length.data();
    const char* last = first + head.content_length.size();
    const auto [end, error] = std::from_chars(first, last, length);
    if (error != std::errc{} || end != last) return Refusal{400, "Content-Length ilegível"};
    if (length > max_body_bytes) return Refusal{413, "Content-Length " + head.content_length};
  }
  return std::nullopt;
}

}  // namespace zv::web
