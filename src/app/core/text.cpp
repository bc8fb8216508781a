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
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

size_t character_count(std::string_view text) {
  size_t count = 0;
  for (const unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;  // continuation bytes belong to the character before them
  return count;
}

double parse_decimal(const std::optional<std::string>& raw) {
  if (!raw) return 0.0;
  const bool has_comma = raw->find(',') != std::string::npos;
  std::string text;
  text.reserve(raw->size());
  const std::string trimmed = trim(*raw);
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
  return read_plain_decimal(text).value_or(0.0);
}

std::optional<double> read_plain_decimal(std::string_view text) {
  if (!is_plain_decimal(text)) return std::nullopt;
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

int64_t parse_int(const std::optional<std::string>& raw, int64_t fallback) {
  if (!raw || raw->empty()) return fallback;
  std::string text = trim(*raw);
  if (!text.empty() && text[0] == '+') {
    text.erase(0, 1);
    if (text.empty() || text[0] == '-' || text[0] == '+') return fallback;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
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
