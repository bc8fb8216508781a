/*
 * Checks password hashing from both sides: strings that generate_password_hash makes must pass
 * check_password_hash, and so must digests that come from elsewhere, a fixed hex vector and
 * OpenSSL's own PBKDF2. A stored hash is one string of three parts joined by '$': method, salt and
 * hex digest. The tests cut or build such strings by hand to reach cases the generator does not
 * produce, and they share no state.
 */
#include "app/store/passwords.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>

#include <regex>

namespace zv::store {
namespace {

TEST(Passwords, HashesNameTheirMethodAndVerify) {
  for (const std::string method : {"scrypt:32768:8:1", "pbkdf2:sha256:600000", "pbkdf2:sha1:1000", "pbkdf2:sha512:1000"}) {
    const std::string hash = generate_password_hash("segredo 1", method);
    // The method enters the pattern unescaped, which works because letters, digits and colons mean
    // nothing special in a regex; a method with '.' or '+' would need escaping.
    EXPECT_TRUE(std::regex_match(hash, std::regex(method + "\\$[A-Za-z0-9]{16}\\$[0-9a-f]+"))) << hash;
    EXPECT_TRUE(check_password_hash(hash, "segredo 1")) << method;
    EXPECT_FALSE(check_password_hash(hash, "segredo 1 ")) << "a trailing blank is another password";
    EXPECT_FALSE(check_password_hash(hash, "Segredo 1"));
  }
  EXPECT_NE(generate_password_hash("x"), generate_password_hash("x")) << "salted";
  EXPECT_EQ(generate_password_hash("x").rfind("scrypt:32768:8:1$", 0), 0u);
}

TEST(Passwords, KnownDigestsOfOtherMethodsKeepVerifying) {
  // PBKDF2-HMAC-SHA256("password", "salt", 1 iteration, 32 bytes), a published test vector.
  const std::string hex = "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b";
  EXPECT_TRUE(check_password_hash("pbkdf2:sha256:1$salt$" + hex, "password"));
  EXPECT_FALSE(check_password_hash("pbkdf2:sha256:2$salt$" + hex, "password"));
  // Without an iteration count the method means 600,000 iterations.
  const std::string with_count = generate_password_hash("abc", "pbkdf2:sha256:600000");
  // Cuts at the first '$', so the salt and digest stay and just ':600000' is dropped from the
  // method.
  const std::string without = "pbkdf2:sha256" + with_count.substr(with_count.find('$'));
  EXPECT_TRUE(check_password_hash(without, "abc"));
}

std::string openssl_pbkdf2_hex(const EVP_MD* md, const std::string& password, const std::string& salt, int iterations) {
  // The key is as long as the digest: 20, 32 or 64 bytes, hence 40, 64 or 128 hex digits.
  std::vector<unsigned char> key(static_cast<size_t>(EVP_MD_get_size(md)));
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations, md,
                    static_cast<int>(key.size()), key.data());
  std::string hex;
  // Two hex digits and the terminating zero that snprintf writes.
  char byte[3];
  for (unsigned char b : key) std::snprintf(byte, sizeof byte, "%02x", b), hex += byte;
  return hex;
}

// Our PBKDF2 loop against OpenSSL's on the lengths where HMAC changes path: an empty password, one
// exactly a digest block long, one a byte longer (hashed first), and a long one.
TEST(Passwords, Pbkdf2AgreesWithOpenSslAtEveryKeyLength) {
  struct Digest {
    const char* name;
    const EVP_MD* md;
  };
  for (const Digest& digest : {Digest{"sha1", EVP_sha1()}, Digest{"sha256", EVP_sha256()}, Digest{"sha512", EVP_sha512()}})
    for (size_t length : {0, 1, 63, 64, 65, 127, 128, 129, 300})
      for (int iterations : {1, 2, 77}) {
        // The fill letter follows the length: 65 % 26 is 13, which gives 'n'.
        const std::string password(length, static_cast<char>('a' + length % 26));
        const std::string method = std::string("pbkdf2:") + digest.name + ":" + std::to_string(iterations);
        const std::string stored = method + "$SaltSaltSalt1234$" + openssl_pbkdf2_hex(digest.md, password, "SaltSaltSalt1234", iterations);
        EXPECT_TRUE(check_password_hash(stored, password)) << method << " length " << length;
      }
}

TEST(Passwords, UnknownOrBrokenHashesNeverVerify) {
  for (const std::string& stored : std::vector<std::string>{"", "plain", "md5$salt$abc", "pbkdf2:md5:1$s$00", "scrypt:x:8:1$s$00",
                                   "pbkdf2:sha256:0$s$00", "pbkdf2:sha256$s", "$$", unusable_password_hash()})
    EXPECT_FALSE(check_password_hash(stored, "")) << stored;
}

}  // namespace
}  // namespace zv::store
