// Reading numbers typed in forms, and the display filters for money and dates.
#pragma once
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zv::web {

// "R$ 1.234,56" -> 1234.56, "1.234" -> 1.234 (no comma: the dot is the decimal point); unreadable -> 0.
double parse_decimal(const std::optional<std::string>& text);
// Whole decimal number between optional blanks; empty or unreadable text gives the fallback.
int64_t parse_int(const std::optional<std::string>& text, int64_t fallback = 0);

// "R$ 1.234,56" for numbers and plain-decimal texts; anything else counts as 0.
std::string brl_filter(const nlohmann::json& value);
// "05/01/2026" (with " 09:12" when include_time) for ISO dates; "-" for empty; other text unchanged.
std::string brdate_filter(const nlohmann::json& value, bool include_time = false);

// Reduces an uploaded file's name to a plain ASCII name that cannot leave its folder
// ("../../a b.png" -> "a_b.png"); may answer an empty name.
std::string secure_filename(const std::string& name);

// Percent-encodes UTF-8 text, keeping ASCII letters, digits and the characters in `keep`.
std::string percent_encode(const std::string& text, const std::string& keep = "_.-~");
std::string percent_decode(const std::string& text, bool plus_as_space);

// Lower-level pieces used by the filters.
std::string trim(const std::string& text);
std::string lower_ascii(std::string text);

}  // namespace zv::web
