/*
 * Checks that session data survives the trip through a signed cookie and that altered cookies give
 * no data. The cookie holds a payload, a dot and a signature, and decode_session needs the key
 * used by encode_session. The base64url helpers are tested separately.
 */
#include "app/web/session_cookie.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv::web {
namespace {

TEST(SessionCookie, RoundTripsAndRejectsTampering) {
  const nlohmann::json data = {{"user_id", 7}, {"_flashes", {{"info", "Olá"}}}};
  const std::string cookie = encode_session(data, "key-one");
  EXPECT_EQ(decode_session(cookie, "key-one"), data);

  EXPECT_FALSE(decode_session(cookie, "key-two")) << "a new key signs everybody out";
  std::string forged = encode_session({{"user_id", 1}}, "key-one");
  // The payload is well formed and so is the signature, but they come from different cookies, so
  // only the signature check can refuse the pair.
  forged = forged.substr(0, forged.find('.')) + cookie.substr(cookie.find('.'));
  EXPECT_FALSE(decode_session(forged, "key-one")) << "payload swapped under another signature";
  for (const std::string& bad : std::vector<std::string>{"", ".", "abc", "abc.def", cookie + "x", "x" + cookie})
    EXPECT_FALSE(decode_session(bad, "key-one")) << bad;
}

// A notice naming a row stored before requests were repaired may carry invalid UTF-8; writing the
// cookie must not fail after the work behind the notice was committed.
TEST(SessionCookie, InvalidUtf8InANoticeIsReplacedNotThrown) {
  nlohmann::json data = nlohmann::json::object();
  data["_flashes"] = nlohmann::json::array({nlohmann::json::array({"success", "Tela\xFFquebrada foi excluído"})});
  std::string cookie;
  // nlohmann's dump() throws on invalid UTF-8 by default, so the text must be repaired or replaced
  // while encoding.
  ASSERT_NO_THROW(cookie = encode_session(data, "key"));
  const auto read = decode_session(cookie, "key");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["_flashes"][0][1], "Tela\xEF\xBF\xBDquebrada foi excluído");
}

// Lengths 0 to 4 cover every remainder modulo 3, and the bytes FF FE reach the characters that
// differ from plain base64. A lone "a" carries six bits, too few for a byte.
TEST(Base64Url, HandlesEveryPaddingLength) {
  for (const std::string& text : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\xff\xfe\x00\x01", 4)}) {
    const std::string encoded = base64url_encode(text);
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_decode(encoded), text);
  }
  EXPECT_FALSE(base64url_decode("a"));
  EXPECT_FALSE(base64url_decode("ab+c"));
}

}  // namespace
}  // namespace zv::web
