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

// "-1.234,50": the amount rounded to cents, thousands grouped with dots, a decimal comma.
std::string grouped_cents(double amount) {
  if (!std::isfinite(amount)) amount = 0.0;
  std::string digits = core::cents_text(amount);  // "-1234.50"
  std::string sign;
  if (digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  const size_t point = digits.find('.');
  const std::string whole = digits.substr(0, point);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  return sign + grouped + "," + digits.substr(point + 1);
}

}  // namespace

std::string brl_filter(const nlohmann::json& value) {
  double amount = 0.0;
  if (value.is_number()) {
    amount = value.get<double>();
  } else if (value.is_boolean()) {
    amount = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_string()) {
    amount = core::read_plain_decimal(trim(value.get<std::string>())).value_or(0.0);
  }
  return "R$ " + grouped_cents(amount);
}

std::string money_field_filter(const nlohmann::json& value) {
  if (value.is_number()) return grouped_cents(value.get<double>());
  if (value.is_string()) return value.get<std::string>();
  return "";
}

std::string thousands_filter(const nlohmann::json& value) {
  if (!value.is_number_integer()) return value.is_string() ? value.get<std::string>() : value.dump();
  const int64_t number = value.get<int64_t>();
  const std::string digits = std::to_string(number < 0 ? -(number + 1) + 1ULL : static_cast<uint64_t>(number));
  std::string grouped = number < 0 ? "-" : "";
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += '.';
    grouped += digits[i];
  }
  return grouped;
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


}  // namespace zv::web
