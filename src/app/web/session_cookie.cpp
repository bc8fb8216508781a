#include "app/web/session_cookie.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace zv::web {
namespace {

std::string sign(const std::string& payload, const std::string& key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(payload.data()),
       payload.size(), digest, &length);
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace

std::string base64url_encode(const std::string& bytes) {
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  std::string text(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n));
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::optional<std::string> base64url_decode(const std::string& text) {
  std::string padded = text;
  for (char& c : padded) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  if (padded.size() % 4 == 1) return std::nullopt;
  const size_t padding = (4 - padded.size() % 4) % 4;
  padded.append(padding, '=');
  std::vector<unsigned char> out(padded.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out.data()), static_cast<size_t>(n) - padding);
}

std::string encode_session(const nlohmann::json& data, const std::string& key) {
  // Text read from rows written before requests were repaired may hold invalid UTF-8: it is
  // replaced (U+FFFD) rather than failing the answer after its work was committed.
  const std::string payload =
      base64url_encode(data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return payload + "." + base64url_encode(sign(payload, key));
}

std::optional<nlohmann::json> decode_session(const std::string& cookie, const std::string& key) {
  const size_t dot = cookie.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string payload = cookie.substr(0, dot);
  const auto signature = base64url_decode(cookie.substr(dot + 1));
  const std::string expected = sign(payload, key);
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  const auto text = base64url_decode(payload);
  if (!text) return std::nullopt;
  nlohmann::json data = nlohmann::json::parse(*text, nullptr, false);
  if (data.is_discarded() || !data.is_object()) return std::nullopt;
  return data;
}

}  // namespace zv::web
