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
// Lower-cases the ASCII letters only (header names, host names, codes); other bytes stay as they are.
std::string lower_ascii(std::string text);
inline constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Characters of UTF-8 text, as a person counts them ("José" has 4): continuation bytes are not counted.
size_t character_count(std::string_view text);

// Number texts longer than this (after trimming) are not read at all: no shop types more.
inline constexpr size_t MAX_NUMBER_CHARACTERS = 64;
// Decimals up to this magnitude (2^53 - 1) are stored exactly: a double holds every whole number
// below 2^53. Larger ones are out of range.
inline constexpr double MAX_EXACT_DECIMAL = 9007199254740991.0;

// How a number typed as text reads. Too long and out of range are told apart from unreadable text
// so that forms can refuse them instead of quietly storing a default.
enum class NumberText { Read, Empty, Unreadable, TooLong, OutOfRange };
struct DecimalText {
  NumberText kind = NumberText::Empty;
  double value = 0.0;  // set when Read
};
struct WholeText {
  NumberText kind = NumberText::Empty;
  int64_t value = 0;  // set when Read
};
// The reading behind parse_decimal: "R$ 1.234,56", "1,5", "1.234" (no comma: the dot is the
// decimal point), "-3,2", "1e3". Out of range: beyond MAX_EXACT_DECIMAL or not finite.
DecimalText read_decimal_text(const std::optional<std::string>& text);
// The reading behind parse_int: digits with an optional sign between optional blanks. Out of range:
// beyond what a 64-bit integer (an SQLite INTEGER) holds.
WholeText read_whole_text(const std::optional<std::string>& text);

// "R$ 1.234,56" -> 1234.56, "1.234" -> 1.234 (no comma: the dot is the decimal point); empty,
// unreadable, too long or out-of-range text -> 0.
double parse_decimal(const std::optional<std::string>& text);
// A plain decimal ("-12.5", ".5", "1e3"; no thousands separators), or nothing when unreadable, too
// long or out of range.
std::optional<double> read_plain_decimal(std::string_view text);
// Whole decimal number between optional blanks; empty, unreadable, too long or out-of-range text
// gives the fallback.
int64_t parse_int(const std::optional<std::string>& text, int64_t fallback = 0);

// The text with each invalid UTF-8 sequence (stray continuation bytes, truncated or overlong
// sequences, surrogates, code points above U+10FFFF) replaced by U+FFFD; valid text is unchanged.
std::string repair_utf8(std::string text);
bool valid_utf8(std::string_view text);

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
