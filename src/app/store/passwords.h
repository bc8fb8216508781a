// Salted password hashes as "method$salt$hexdigest". The method is recorded so that hashes of any
// supported method keep verifying: pbkdf2:<sha1|sha256|sha512>[:iterations] and scrypt:N:r:p.
#pragma once
#include <string>

namespace zv::store {

inline constexpr const char* DEFAULT_PASSWORD_METHOD = "scrypt:32768:8:1";
inline constexpr const char* OWNER_PASSWORD_METHOD = "pbkdf2:sha256:600000";

std::string generate_password_hash(const std::string& password,
                                   const std::string& method = DEFAULT_PASSWORD_METHOD);

// Constant-time check of a password against a stored hash; unknown methods never verify.
bool check_password_hash(const std::string& stored, const std::string& password);

// A stored text that no password verifies against: an account waiting for its first password.
std::string unusable_password_hash();
bool is_unusable_password_hash(const std::string& stored);

// Random letters and digits from a strong source.
std::string random_token(size_t length);

}  // namespace zv::store
