#include "app/store/passwords.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <stdexcept>
#include <vector>

namespace zv::store {
namespace {

constexpr const char* UNUSABLE_PREFIX = "!unusable$";

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = text.find(sep, start)) != std::string::npos; start = pos + 1)
    parts.push_back(text.substr(start, pos - start));
  parts.push_back(text.substr(start));
  return parts;
}

bool parse_u64(const std::string& text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string to_hex(const std::vector<unsigned char>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// Derives the digest for a method; answers false for a method we do not know.
bool derive(const std::string& method, const std::string& salt, const std::string& password, std::string& hex) {
  std::vector<std::string> parts = split(method, ':');
  if (parts[0] == "pbkdf2" && (parts.size() == 2 || parts.size() == 3)) {
    const EVP_MD* md = parts[1] == "sha1"     ? EVP_sha1()
                       : parts[1] == "sha256" ? EVP_sha256()
                       : parts[1] == "sha512" ? EVP_sha512()
                                              : nullptr;
    uint64_t iterations = 600000;
    if (!md || (parts.size() == 3 && !parse_u64(parts[2], iterations)) || iterations == 0 ||
        iterations > 100000000)
      return false;
    std::vector<unsigned char> key(static_cast<size_t>(EVP_MD_get_size(md)));
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          static_cast<int>(iterations), md, static_cast<int>(key.size()), key.data()) != 1)
      return false;
    hex = to_hex(key);
    return true;
  }
  if (parts[0] == "scrypt" && parts.size() == 4) {
    uint64_t n = 0, r = 0, p = 0;
    if (!parse_u64(parts[1], n) || !parse_u64(parts[2], r) || !parse_u64(parts[3], p)) return false;
    std::vector<unsigned char> key(64);
    const uint64_t maxmem = 132 * n * r * p + (1 << 20);
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                       salt.size(), n, r, p, maxmem, key.data(), key.size()) != 1)
      return false;
    hex = to_hex(key);
    return true;
  }
  return false;
}

}  // namespace

std::string random_token(size_t length) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string token;
  while (token.size() < length) {
    unsigned char byte;
    if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("random source unavailable");
    if (byte >= 248) continue;  // 248 = 4 * 62: keeps the choice uniform
    token += alphabet[byte % 62];
  }
  return token;
}

std::string generate_password_hash(const std::string& password, const std::string& method) {
  const std::string salt = random_token(16);
  std::string hex;
  if (!derive(method, salt, password, hex)) throw std::invalid_argument("unsupported password method");
  return method + "$" + salt + "$" + hex;
}

bool check_password_hash(const std::string& stored, const std::string& password) {
  std::vector<std::string> parts = split(stored, '$');
  if (parts.size() != 3) return false;
  std::string hex;
  if (!derive(parts[0], parts[1], password, hex)) return false;
  return hex.size() == parts[2].size() && CRYPTO_memcmp(hex.data(), parts[2].data(), hex.size()) == 0;
}

std::string unusable_password_hash() { return UNUSABLE_PREFIX + random_token(32); }

bool is_unusable_password_hash(const std::string& stored) { return stored.rfind(UNUSABLE_PREFIX, 0) == 0; }

}  // namespace zv::store
