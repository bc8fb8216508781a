/*
 * Checks which requests are turned away on their head alone, before a body is read. Each row
 * builds a RequestHead, status_of passes it to refuse_request with a fixed port and size limit,
 * and the resulting status is compared. The rows go through the Host header, then where a write
 * comes from, then the declared body size.
 */
#include "app/web/request_guard.h"

#include <gtest/gtest.h>

namespace zv::web {
namespace {

constexpr int PORT = 8765;
// This is 50 * 1024 * 1024 bytes, and the limit itself is allowed: 52428800 passes and 52428801
// gets 413.
constexpr size_t LIMIT = 52428800;

// The head is made of views: the cases give it literals.
RequestHead request_head(std::string_view method, std::string_view host, std::string_view origin = "",
                         std::string_view referer = "", std::string_view transfer_encoding = "",
                         std::string_view content_length = "") {
  // Filled by position, so the order must follow the members of RequestHead. Since all six are
  // views, swapped ones would still compile.
  return {method, host, origin, referer, transfer_encoding, content_length};
}

// Zero is no HTTP status, so it can stand for "no refusal" in the same column as the real codes.
int status_of(const RequestHead& head) {
  const auto refusal = refuse_request(head, PORT, LIMIT);
  return refusal ? refusal->status : 0;
}

TEST(RequestGuard, RefusesForeignHostsCrossSiteWritesAndBodiesItWouldHaveToReadToLearnTheirSize) {
  // A chunked body declares no length and gets 411. A length that is not a plain number, or has
  // too many digits to be held, is malformed and gets 400, while a readable one above the limit
  // gets 413.
  const struct {
    RequestHead head;
    int status;  // 0: let through
  } cases[] = {
      {request_head("GET", "127.0.0.1:8765"), 0},
      {request_head("GET", "localhost:8765"), 0},
      {request_head("GET", "LOCALHOST:8765"), 0},
      // DNS rebinding: a page under another name that resolves to 127.0.0.1.
      {request_head("GET", "attacker.example:8765"), 400},
      {request_head("GET", "127.0.0.1:8766"), 400},
      {request_head("GET", "127.0.0.1"), 400},
      {request_head("GET", ""), 400},
      {request_head("GET", "LocalHost:8765"), 0},
      {request_head("GET", "xlocalhost:8765"), 400},
      {request_head("GET", "127.0.0.1:08765"), 400},
      {request_head("GET", "127.0.0.1:8765:8765"), 400},
      {request_head("GET", "127.0.0.1:8765 "), 400},
      {request_head("GET", ":8765"), 400},
      // Writes: from our own pages, or from no page at all (scripts send neither header).
      {request_head("POST", "127.0.0.1:8765", "http://127.0.0.1:8765"), 0},
      {request_head("POST", "127.0.0.1:8765", "http://localhost:8765"), 0},
      {request_head("POST", "127.0.0.1:8765", "", "http://127.0.0.1:8765/estoque?q=tela"), 0},
      {request_head("POST", "127.0.0.1:8765"), 0},
      {request_head("POST", "127.0.0.1:8765", "http://127.0.0.1:3000"), 403},
      {request_head("POST", "127.0.0.1:8765", "null"), 403},
      {request_head("POST", "127.0.0.1:8765", "https://127.0.0.1:8765"), 403},
      {request_head("POST", "127.0.0.1:8765", "http://127.0.0.1:8765.evil.example"), 403},
      {request_head("POST", "127.0.0.1:8765", "", "http://127.0.0.1:3000/page"), 403},
      {request_head("POST", "127.0.0.1:8765", "", "http://127.0.0.1:87650/"), 403},
      {request_head("POST", "127.0.0.1:8765", "", "http://127.0.0.1:8765"), 403},  // no path: not a page
      // A foreign Referer on a read changes nothing and passes.
      {request_head("GET", "127.0.0.1:8765", "http://127.0.0.1:3000", "http://127.0.0.1:3000/"), 0},
      // Bodies.
      {request_head("POST", "127.0.0.1:8765", "", "", "chunked"), 411},
      {request_head("POST", "127.0.0.1:8765", "", "", "", "52428800"), 0},
      {request_head("POST", "127.0.0.1:8765", "", "", "", "52428801"), 413},
      {request_head("POST", "127.0.0.1:8765", "", "", "", "2000000000"), 413},
      {request_head("POST", "127.0.0.1:8765", "", "", "", "99999999999999999999999"), 400},
      {request_head("POST", "127.0.0.1:8765", "", "", "", "-1"), 400},
      {request_head("POST", "127.0.0.1:8765", "", "", "", "12abc"), 400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_of(c.head), c.status) << c.head.method << " host=" << c.head.host << " origin=" << c.head.origin
                                           << " referer=" << c.head.referer << " te=" << c.head.transfer_encoding
                                           << " length=" << c.head.content_length;
}

}  // namespace
}  // namespace zv::web
