#include "app/web/parsers.h"

#include "app/core/money.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace zv::web {
namespace {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

// Sign, digits with at most one decimal point (digits on at least one side), optional exponent.
std::optional<double> read_plain_decimal(const std::string& text) {
  static const std::regex number(R"([+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)");
  if (!std::regex_match(text, number)) return std::nullopt;
  double value = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

bool valid_date(int year, int month, int day) {
  static const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string day_month_year(int year, int month, int day) {
  char text[48];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", day, month, year);
  return text;
}

}  // namespace

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

double parse_decimal(const std::optional<std::string>& raw) {
  std::string text = raw && !raw->empty() ? *raw : "0";
  text = trim(text);
  replace_all(text, "R$", "");
  replace_all(text, " ", "");
  if (text.find(',') != std::string::npos) {
    replace_all(text, ".", "");
    replace_all(text, ",", ".");
  }
  return read_plain_decimal(text).value_or(0.0);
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

std::string brl_filter(const nlohmann::json& value) {
  double amount = 0.0;
  if (value.is_number()) {
    amount = value.get<double>();
  } else if (value.is_boolean()) {
    amount = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_string()) {
    amount = read_plain_decimal(trim(value.get<std::string>())).value_or(0.0);
  }
  if (!std::isfinite(amount)) amount = 0.0;
  std::string digits = core::cents_text(amount);  // "-1234.50"
  std::string sign;
  if (digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  const size_t point = digits.find('.');
  std::string whole = digits.substr(0, point);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  return "R$ " + sign + grouped + "," + digits.substr(point + 1);
}

std::string brdate_filter(const nlohmann::json& value, bool include_time) {
  if (value.is_null()) return "-";
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  if (text.empty()) return "-";
  static const std::regex iso(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2})(?::(\d{2})(?::(\d{2})(?:[.,]\d+)?)?)?(?:Z|[+-]\d{2}(?::?\d{2})?)?)?)");
  std::smatch m;
  if (std::regex_match(text, m, iso)) {
    const int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
    const int hour = m[4].matched ? std::stoi(m[4]) : 0;
    const int minute = m[5].matched ? std::stoi(m[5]) : 0;
    const int second = m[6].matched ? std::stoi(m[6]) : 0;
    if (valid_date(year, month, day) && hour < 24 && minute < 60 && second < 60) {
      std::string out = day_month_year(year, month, day);
      if (include_time) {
        char clock[32];
        std::snprintf(clock, sizeof clock, " %02d:%02d", hour, minute);
        out += clock;
      }
      return out;
    }
  }
  static const std::regex loose(R"((\d{4})-(\d{1,2})-(\d{1,2}))");
  if (std::regex_match(text, m, loose)) {
    const int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
    if (valid_date(year, month, day)) return day_month_year(year, month, day);
  }
  return text;
}

// Latin-1 letters without their accents ("ç" -> "c"); '\0' where nothing sensible remains.
char unaccented(unsigned code) {
  static const char latin1[] = "AAAAAAACEEEEIIIIDNOOOOO\0OUUUUY\0saaaaaaaceeeeiiiidnooooo\0ouuuuy\0y";
  return code >= 0xC0 && code <= 0xFF ? latin1[code - 0xC0] : '\0';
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

}  // namespace zv::web
