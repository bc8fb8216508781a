#include "app/core/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zv::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_digits(std::string_view text, size_t at) {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

// Sign, digits with at most one decimal point (digits on at least one side), optional exponent.
// A single forward scan: no backtracking, so its cost is linear in the text.
bool is_plain_decimal(std::string_view text) {
  size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const size_t integer_end = skip_digits(text, at);
  bool digits = integer_end > at;
  at = integer_end;
  if (at < text.size() && text[at] == '.') {
    const size_t fraction_end = skip_digits(text, at + 1);
    digits = digits || fraction_end > at + 1;
    at = fraction_end;
  }
  if (!digits) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const size_t exponent_end = skip_digits(text, at);
    if (exponent_end == at) return false;
    at = exponent_end;
  }
  return at == text.size();
}

// The plain decimal reading shared by read_plain_decimal and read_decimal_text.
DecimalText read_plain(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > MAX_NUMBER_CHARACTERS) return {NumberText::TooLong};
  if (!is_plain_decimal(text)) return {NumberText::Unreadable};
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  if (!std::isfinite(value) || std::fabs(value) > MAX_EXACT_DECIMAL) return {NumberText::OutOfRange};
  return {NumberText::Read, value};
}

// The bytes a continuation byte at `at` may hold, given the lead byte: the second byte of E0, ED,
// F0 and F4 sequences is narrowed so that overlong forms, surrogates and code points above
// U+10FFFF are refused (the table of valid UTF-8 in RFC 3629).
bool continuation_fits(unsigned char lead, size_t index, unsigned char byte) {
  if ((byte & 0xC0) != 0x80) return false;
  if (index != 1) return true;
  switch (lead) {
    case 0xE0: return byte >= 0xA0;
    case 0xED: return byte <= 0x9F;
    case 0xF0: return byte >= 0x90;
    case 0xF4: return byte <= 0x8F;
    default: return true;
  }
}

size_t expected_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // a continuation byte, C0, C1 or F5..FF never starts a character
}

// The length of the valid UTF-8 character at `at`, or 0 when none starts there.
size_t utf8_sequence_length(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const size_t length = expected_length(lead);
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if (!continuation_fits(lead, i, static_cast<unsigned char>(text[at + i]))) return 0;
  return length;
}

// How many bytes one U+FFFD replaces at an invalid position: the lead byte and the continuation
// bytes that still fit it (at least one byte), as the Unicode standard recommends.
size_t invalid_prefix_length(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const size_t length = expected_length(lead);
  size_t taken = 1;
  while (length > 1 && taken < length && at + taken < text.size() &&
         continuation_fits(lead, taken, static_cast<unsigned char>(text[at + taken])))
    ++taken;
  return taken;
}

char unaccented(unsigned code) {
  static const char latin1[] = "AAAAAAACEEEEIIIIDNOOOOO\0OUUUUY\0saaaaaaaceeeeiiiidnooooo\0ouuuuy\0y";
  return code >= 0xC0 && code <= 0xFF ? latin1[code - 0xC0] : '\0';
}

}  // namespace

std::string trim(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = lower_ascii(c);
  return text;
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  for (const unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;  // continuation bytes belong to the character before them
  return count;
}

DecimalText read_decimal_text(const std::optional<std::string>& raw) {
  if (!raw) return {};
  const std::string trimmed = trim(*raw);
  if (trimmed.empty()) return {};
  if (trimmed.size() > MAX_NUMBER_CHARACTERS) return {NumberText::TooLong};
  const bool has_comma = trimmed.find(',') != std::string::npos;
  std::string text;
  text.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed.compare(i, 2, "R$") == 0) {
      ++i;
      continue;
    }
    const char c = trimmed[i];
    if (c == ' ') continue;
    if (has_comma && c == '.') continue;  // with a comma, dots group thousands
    text += has_comma && c == ',' ? '.' : c;
  }
  return read_plain(text);
}

std::optional<double> read_plain_decimal(std::string_view text) {
  const DecimalText read = read_plain(text);
  if (read.kind != NumberText::Read) return std::nullopt;
  return read.value;
}

double parse_decimal(const std::optional<std::string>& raw) {
  const DecimalText read = read_decimal_text(raw);
  return read.kind == NumberText::Read ? read.value : 0.0;
}

WholeText read_whole_text(const std::optional<std::string>& raw) {
  if (!raw || raw->empty()) return {};
  std::string_view text = *raw;
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {NumberText::Unreadable};
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  if (text.size() > MAX_NUMBER_CHARACTERS) return {NumberText::TooLong};
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] == '-' || text[0] == '+') return {NumberText::Unreadable};
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return {NumberText::Unreadable};
  if (ec == std::errc::result_out_of_range) return {NumberText::OutOfRange};
  if (ec != std::errc()) return {NumberText::Unreadable};
  return {NumberText::Read, value};
}

int64_t parse_int(const std::optional<std::string>& raw, int64_t fallback) {
  const WholeText read = read_whole_text(raw);
  return read.kind == NumberText::Read ? read.value : fallback;
}

bool valid_utf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_sequence_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string repair_utf8(std::string text) {
  if (valid_utf8(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_sequence_length(text, at);
    if (length > 0) {
      out.append(text, at, length);
      at += length;
      continue;
    }
    out += "\xEF\xBF\xBD";  // U+FFFD for the longest start of a sequence that could have been valid
    at += invalid_prefix_length(text, at);
  }
  return out;
}

bool password_long_enough(std::string_view password) {
  return character_count(password) >= MIN_PASSWORD_CHARACTERS;
}

std::string secure_filename(const std::string& name) {
  std::string ascii;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(name[i]);
    if (u < 128) {
      ascii += (u == '/' || u == '\\') ? ' ' : static_cast<char>(u);
      continue;
    }
    // Two-byte UTF-8 sequences cover the accented Latin letters; anything else is dropped.
    if ((u & 0xE0) == 0xC0 && i + 1 < name.size()) {
      const unsigned code = ((u & 0x1Fu) << 6) | (static_cast<unsigned char>(name[i + 1]) & 0x3Fu);
      if (char plain = unaccented(code)) ascii += plain;
      ++i;
    }
  }
  std::string joined;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += '_';
    joined += word;
    word.clear();
  };
  for (char c : ascii) {
    if (std::isspace(static_cast<unsigned char>(c)))
      flush();
    else
      word += c;
  }
  flush();
  std::string safe;
  for (char c : joined)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-') safe += c;
  const size_t first = safe.find_first_not_of("._");
  if (first == std::string::npos) return "";
  safe = safe.substr(first, safe.find_last_not_of("._") - first + 1);
  static const char* reserved[] = {"CON", "AUX", "COM1", "COM2", "COM3", "COM4", "LPT1", "LPT2", "LPT3", "PRN", "NUL"};
  std::string stem = safe.substr(0, safe.find('.'));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* r : reserved)
    if (stem == r) return "_" + safe;
  return safe;
}

std::string percent_encode(const std::string& text, const std::string& keep) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || keep.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(const std::string& text, bool plus_as_space) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_as_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zv::core
