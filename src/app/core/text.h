// Reading what people type: blanks, letters counted as a person counts them, and the numbers of
// forms and query strings. Shared by every module; nothing here knows about HTTP.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::core {

// Text without leading and trailing ASCII blanks (space, tab, line breaks, vertical tab, form feed).
std::string trim(std::string_view text);
std::string lower_ascii(std::string text);
// Characters of UTF-8 text, as a person counts them ("José" has 4): continuation bytes are not counted.
size_t character_count(std::string_view text);

// "R$ 1.234,56" -> 1234.56, "1.234" -> 1.234 (no comma: the dot is the decimal point); empty,
// unreadable or non-finite text -> 0.
double parse_decimal(const std::optional<std::string>& text);
// A plain decimal ("-12.5", ".5", "1e3"; no thousands separators), or nothing when unreadable or not finite.
std::optional<double> read_plain_decimal(std::string_view text);
// Whole decimal number between optional blanks; empty or unreadable text gives the fallback.
int64_t parse_int(const std::optional<std::string>& text, int64_t fallback = 0);

// Reduces an uploaded file's name to a plain ASCII name that cannot leave its folder
// ("../../a b.png" -> "a_b.png"); may answer an empty name.
std::string secure_filename(const std::string& name);

// Percent-encodes UTF-8 text, keeping ASCII letters, digits and the characters in `keep`.
std::string percent_encode(const std::string& text, const std::string& keep = "_.-~");
std::string percent_decode(const std::string& text, bool plus_as_space);

// The shortest password any account may have, in characters.
inline constexpr size_t MIN_PASSWORD_CHARACTERS = 6;
bool password_long_enough(std::string_view password);

}  // namespace zv::core
