// What the server refuses before it reads a request's body: the program listens only on
// 127.0.0.1, but every program on the PC and every page open in an ordinary browser can still
// send it requests. A request must name this server as its host (a page under another host name
// that resolves to 127.0.0.1 is refused), a request that changes something must come from one of
// this program's own pages when a browser says where it comes from, and a body is refused at
// once from its declared size.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zv::web {

// Views of the request's own texts, which outlive the check.
struct RequestHead {
  std::string_view method;
  std::string_view host;               // the Host header
  std::string_view origin;             // the Origin header, empty when absent
  std::string_view referer;            // the Referer header, empty when absent
  std::string_view transfer_encoding;  // empty when absent
  std::string_view content_length;     // as sent, empty when absent
};

struct Refusal {
  int status;
  std::string reason;  // for the log
};

// The refusal for a request to the server listening on 127.0.0.1:`port`, or nothing.
std::optional<Refusal> refuse_request(const RequestHead& head, int port, size_t max_body_bytes);

}  // namespace zv::web
