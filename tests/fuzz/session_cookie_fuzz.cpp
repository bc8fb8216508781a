// Fuzzes the session cookie reader twice per input: the bytes as a cookie (nearly always refused by
// the signature), and the bytes as the payload of a correctly signed cookie, so that the decoding
// and JSON reading behind the signature are reached as well.
#include "app/web/session_cookie.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const std::string KEY = "fuzzing-key-0123456789abcdef0123";

std::string signed_cookie(const std::string& payload) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string encoded = zv::web::base64url_encode(payload);
  HMAC(EVP_sha256(), KEY.data(), static_cast<int>(KEY.size()), reinterpret_cast<const unsigned char*>(encoded.data()),
       encoded.size(), mac, &length);
  return encoded + "." + zv::web::base64url_encode(std::string(reinterpret_cast<const char*>(mac), length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  (void)zv::web::decode_session(bytes, KEY);
  if (const auto decoded = zv::web::base64url_decode(bytes))
    if (zv::web::base64url_encode(*decoded).size() > bytes.size() + 3) std::abort();
  const auto session = zv::web::decode_session(signed_cookie(bytes), KEY);
  if (session) {
    // What was read back encodes and decodes to itself.
    const auto again = zv::web::decode_session(zv::web::encode_session(*session, KEY), KEY);
    if (!again || *again != *session) std::abort();
  }
  return 0;
}
