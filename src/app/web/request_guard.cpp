#include "app/web/request_guard.h"

#include "app/core/text.h"

#include <charconv>

namespace zv::web {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (core::lower_ascii(a[i]) != core::lower_ascii(b[i])) return false;
  return true;
}

// "127.0.0.1:<port>" or "localhost:<port>" (the name in any case). Every request passes here, so
// it builds no text.
bool is_own_host(std::string_view host, int port) {
  char digits[16];
  const auto [digits_end, error] = std::to_chars(digits, digits + sizeof digits, port);
  const std::string_view port_text(digits, error == std::errc{} ? static_cast<size_t>(digits_end - digits) : 0);
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || port_text.empty() || host.substr(colon + 1) != port_text) return false;
  const std::string_view name = host.substr(0, colon);
  return name == "127.0.0.1" || equal_ignoring_ascii_case(name, "localhost");
}

// "http://127.0.0.1:8765" or "http://localhost:8765", nothing after it.
bool is_own_origin(std::string_view origin, int port) {
  constexpr std::string_view scheme = "http://";
  return origin.substr(0, scheme.size()) == scheme && is_own_host(origin.substr(scheme.size()), port);
}

// A referring page of this program: its origin followed by a path.
bool is_own_page(std::string_view referer, int port) {
  const size_t path = referer.find('/', std::string_view("http://").size());
  return path != std::string_view::npos && is_own_origin(referer.substr(0, path), port);
}

bool changes_state(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

}  // namespace

std::optional<Refusal> refuse_request(const RequestHead& head, int port, size_t max_body_bytes) {
  if (!is_own_host(head.host, port)) return Refusal{400, "Host de outro endereço: " + std::string(head.host)};
  if (changes_state(head.method)) {
    // A request with neither header comes from no browser page (a script, the tests) and passes.
    if (!head.origin.empty() && !is_own_origin(head.origin, port))
      return Refusal{403, "Origin de outro endereço: " + std::string(head.origin)};
    if (head.origin.empty() && !head.referer.empty() && !is_own_page(head.referer, port))
      return Refusal{403, "Referer de outro endereço: " + std::string(head.referer)};
  }
  // Browsers send forms and uploads with their length; a body of unknown length could only be
  // read to the end to learn its size.
  if (!head.transfer_encoding.empty()) return Refusal{411, "Transfer-Encoding: " + std::string(head.transfer_encoding)};
  if (!head.content_length.empty()) {
    size_t length = 0;
    const char* first = head.content_length.data();
    const char* last = first + head.content_length.size();
    const auto [end, error] = std::from_chars(first, last, length);
    if (error != std::errc{} || end != last) return Refusal{400, "Content-Length ilegível"};
    if (length > max_body_bytes) return Refusal{413, "Content-Length " + std::string(head.content_length)};
  }
  return std::nullopt;
}

}  // namespace zv::web
