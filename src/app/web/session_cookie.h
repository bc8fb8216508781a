// The session travels in one cookie: base64url(JSON payload) "." base64url(HMAC-SHA256(payload)).
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace zv::web {

inline constexpr const char* SESSION_COOKIE_NAME = "zv_session";

std::string encode_session(const nlohmann::json& data, const std::string& key);
// nullopt when the cookie is malformed or its signature does not match the key.
std::optional<nlohmann::json> decode_session(const std::string& cookie, const std::string& key);

std::string base64url_encode(const std::string& bytes);
std::optional<std::string> base64url_decode(const std::string& text);

}  // namespace zv::web
