/*
 * Makes and checks salted password hashes and draws random tokens. A new hash gets a fresh salt,
 * and derive() turns method, salt and password into a hex digest with PBKDF2 or scrypt. Checking
 * splits the stored text at its dollar signs, runs derive() again with the recorded method and
 * salt, and compares the digests. Nothing is remembered between calls, so the stored text alone
 * must carry what a later check needs.
 */
#include "app/store/passwords.h"

// The one-shot digest state structs below are marked deprecated in OpenSSL 3, which prefers its
// allocating EVP interface; they stay supported and are what makes the PBKDF2 loop allocation-free.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace zv::store {
namespace {

// Followed by a token of letters and digits, this makes a text with one dollar sign and so two
// parts, where check_password_hash() demands three.
constexpr const char* UNUSABLE_PREFIX = "!unusable$";

// Keeps empty pieces and returns at least one: "a::b" gives "a", "" and "b", and an empty text
// gives one empty piece. derive() relies on that when it reads parts[0].
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = text.find(sep, start)) != std::string::npos; start = pos + 1)
    parts.push_back(text.substr(start, pos - start));
  parts.push_back(text.substr(start));
  return parts;
}

// The text must be a decimal number from end to end: "12x", "-1", an empty text and a value beyond
// 64 bits all answer false. After "12x" out already holds 12, so use it only on true.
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

// The three digest structs give pbkdf2_hmac() one shape to work with. BLOCK is the length the HMAC
// key is padded to, 128 bytes for SHA-512 and 64 for the other two; another value would change
// every digest.
struct Sha1 {
  using State = SHA_CTX;
  static constexpr size_t BLOCK = 64, SIZE = SHA_DIGEST_LENGTH;
  static void init(State& s) { SHA1_Init(&s); }
  static void update(State& s, const void* data, size_t n) { SHA1_Update(&s, data, n); }
  static void final(State& s, unsigned char* out) { SHA1_Final(out, &s); }
};
struct Sha256 {
  using State = SHA256_CTX;
  static constexpr size_t BLOCK = 64, SIZE = SHA256_DIGEST_LENGTH;
  static void init(State& s) { SHA256_Init(&s); }
  static void update(State& s, const void* data, size_t n) { SHA256_Update(&s, data, n); }
  static void final(State& s, unsigned char* out) { SHA256_Final(out, &s); }
};
struct Sha512 {
  using State = SHA512_CTX;
  static constexpr size_t BLOCK = 128, SIZE = SHA512_DIGEST_LENGTH;
  static void init(State& s) { SHA512_Init(&s); }
  static void update(State& s, const void* data, size_t n) { SHA512_Update(&s, data, n); }
  static void final(State& s, unsigned char* out) { SHA512_Final(out, &s); }
};

// PBKDF2-HMAC for one output block (the key is as long as the digest). The HMAC's inner and outer
// states after the padded key are computed once and copied by value every round: OpenSSL's own
// PBKDF2 duplicates a provider context per round, an allocation each, which made a sign-in several
// times slower (and dozens of times under the memory checker) for the same result.
template <typename Digest>
std::vector<unsigned char> pbkdf2_hmac(const std::string& password, const std::string& salt, uint64_t iterations) {
  unsigned char key[Digest::BLOCK] = {};
  typename Digest::State state;
  // HMAC's key rule: a password longer than the block is replaced by its digest, a shorter one is
  // followed by the zeros already in key. Under SHA-256 a 70-byte password becomes 32 bytes of
  // digest and 32 zeros.
  if (password.size() > Digest::BLOCK) {
    Digest::init(state);
    Digest::update(state, password.data(), password.size());
    Digest::final(state, key);
  } else {
    std::copy(password.begin(), password.end(), key);
  }
  unsigned char pad[Digest::BLOCK];
  typename Digest::State inner, outer;
  for (size_t i = 0; i < Digest::BLOCK; ++i) pad[i] = key[i] ^ 0x36;
  Digest::init(inner);
  Digest::update(inner, pad, sizeof pad);
  for (size_t i = 0; i < Digest::BLOCK; ++i) pad[i] = key[i] ^ 0x5c;
  Digest::init(outer);
  Digest::update(outer, pad, sizeof pad);

  unsigned char round[Digest::SIZE];
  const unsigned char first_block[4] = {0, 0, 0, 1};
  // The first round runs over the salt and the block number 1 as four big-endian bytes. Only its
  // inner half is done here; the loop adds the outer half.
  state = inner;
  Digest::update(state, salt.data(), salt.size());
  Digest::update(state, first_block, sizeof first_block);
  Digest::final(state, round);
  unsigned char sum[Digest::SIZE];
  // Needs at least one iteration, since sum gets its first value at n == 0; derive() turns a count
  // of 0 away.
  for (uint64_t n = 0; n < iterations; ++n) {
    if (n > 0) {
      state = inner;
      Digest::update(state, round, sizeof round);
      Digest::final(state, round);
    }
    state = outer;
    Digest::update(state, round, sizeof round);
    Digest::final(state, round);
    for (size_t i = 0; i < Digest::SIZE; ++i) sum[i] = n == 0 ? round[i] : sum[i] ^ round[i];
  }
  // OPENSSL_cleanse rather than memset, which the compiler may drop for variables that are not
  // read again.
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(&inner, sizeof inner);
  OPENSSL_cleanse(&outer, sizeof outer);
  OPENSSL_cleanse(&state, sizeof state);
  OPENSSL_cleanse(round, sizeof round);
  return std::vector<unsigned char>(sum, sum + sizeof sum);
}

// Derives the digest for a method; answers false for a method we do not know.
bool derive(const std::string& method, const std::string& salt, const std::string& password, std::string& hex) {
  std::vector<std::string> parts = split(method, ':');
  if (parts[0] == "pbkdf2" && (parts.size() == 2 || parts.size() == 3)) {
    // Applies when the method names no count. Changing it would make stored pbkdf2:sha256 hashes
    // fail, because their text does not say which count was used.
    uint64_t iterations = 600000;
    if ((parts.size() == 3 && !parse_u64(parts[2], iterations)) || iterations == 0 || iterations > 100000000)
      return false;
    if (parts[1] == "sha1")
      hex = to_hex(pbkdf2_hmac<Sha1>(password, salt, iterations));
    else if (parts[1] == "sha256")
      hex = to_hex(pbkdf2_hmac<Sha256>(password, salt, iterations));
    else if (parts[1] == "sha512")
      hex = to_hex(pbkdf2_hmac<Sha512>(password, salt, iterations));
    else
      return false;
    return true;
  }
  if (parts[0] == "scrypt" && parts.size() == 4) {
    uint64_t n = 0, r = 0, p = 0;
    if (!parse_u64(parts[1], n) || !parse_u64(parts[2], r) || !parse_u64(parts[3], p)) return false;
    std::vector<unsigned char> key(64);
    // scrypt's main table takes 128 * N * r bytes, 33554432 for 32768:8:1, which already fills
    // OpenSSL's default limit. For those values this limit is 35651584, leaving room for the
    // smaller buffers.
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
  // Byte 247 gives 247 % 62 = 61, the final '9'. If 248 to 255 were used too, 'A' to 'H' would
  // each have five bytes leading to them and the other characters four.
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
  // No method that derive() accepts contains a dollar sign, nor do the salt and the hex digits, so
  // the text splits back into exactly three parts.
  return method + "$" + salt + "$" + hex;
}

bool check_password_hash(const std::string& stored, const std::string& password) {
  std::vector<std::string> parts = split(stored, '$');
  if (parts.size() != 3) return false;
  std::string hex;
  if (!derive(parts[0], parts[1], password, hex)) return false;
  // The lengths are compared first because CRYPTO_memcmp reads hex.size() bytes from both sides.
  return hex.size() == parts[2].size() && CRYPTO_memcmp(hex.data(), parts[2].data(), hex.size()) == 0;
}

std::string unusable_password_hash() { return UNUSABLE_PREFIX + random_token(32); }

bool is_unusable_password_hash(const std::string& stored) { return stored.rfind(UNUSABLE_PREFIX, 0) == 0; }

}  // namespace zv::store
