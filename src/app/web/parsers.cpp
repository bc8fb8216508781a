/*
 * Turns JSON values into the Brazilian text shown on pages: amounts, grouped whole numbers and
 * dates. The money filters share one routine that regroups the text of core::cents_text. Dates
 * pass through two readers, a strict ISO one and a looser one, which check only the shape;
 * valid_date then checks the calendar before anything is formatted. Text that is no date comes
 * back unchanged rather than as an error.
 */
#include "app/web/parsers.h"

#include "app/core/money.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace zv::web {
namespace {

bool valid_date(int year, int month, int day) {
  static const int days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes the table. By the leap rule below, 2000 and 2024 have a
  // 29 February and 1900 does not.
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::string day_month_year(int year, int month, int day) {
  if (day >= 0 && day <= 99 && month >= 0 && month <= 99 && year >= 0 && year <= 9999) {
    // "dd/mm/yyyy" without parsing a format: every row of the long lists shows a date or two.
    std::string text(10, '/');
    // Writes the digits from right to left, padding with zeros: 7 in width 2 gives "07". The
    // slashes at positions 2 and 5 are already there from the fill.
    const auto put = [&text](size_t at, int value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10) text[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, day, 2);
    put(3, month, 2);
    put(6, year, 4);
    return text;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d", day, month, year);
  return text;
}

// Appends "-1.234,50": the amount rounded to cents, thousands grouped with dots, a decimal comma.
void append_grouped_cents(std::string& out, double amount) {
  // NaN and infinity have no digits to group, so they are shown as 0,00.
  if (!std::isfinite(amount)) amount = 0.0;
  const std::string text = core::cents_text(amount);  // "-1234.50"
  std::string_view digits = text;
  if (digits[0] == '-') {
    out += '-';
    digits.remove_prefix(1);
  }
  const size_t point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  for (size_t i = 0; i < whole.size(); ++i) {
    // A dot goes in where the digits left are a multiple of three: in 1234567 that is before the 2
    // (six left) and the 5 (three left), giving 1.234.567.
    if (i > 0 && (whole.size() - i) % 3 == 0) out += '.';
    out += whole[i];
  }
  out += ',';
  out += digits.substr(point + 1);
}

std::string grouped_cents(double amount) {
  std::string out;
  append_grouped_cents(out, amount);
  return out;
}

// Reads ISO dates with a forward scan (no backtracking, no recursion: the text may be as long as
// anything stored). Each reader advances `at` only when it matches.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  // Exactly `count` digits.
  bool digits(size_t count, int& value) {
    // On failure neither `at_` nor `value` changes, so a caller may try another reading. Callers
    // ask for at most 4 digits, so the int cannot overflow.
    if (at_ + count > text_.size()) return false;
    int read = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return false;
      read = read * 10 + (c - '0');
    }
    at_ += count;
    value = read;
    return true;
  }
  // One or two digits.
  bool short_number(int& value) {
    if (!digits(1, value)) return false;
    int second = 0;
    // The second digit is optional; when it is absent the scan stays after the first.
    if (digits(1, second)) value = value * 10 + second;
    return true;
  }
  // One or more digits, not kept.
  bool any_digits() {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }
  bool one_of(std::string_view characters) {
    if (at_ < text_.size() && characters.find(text_[at_]) != std::string_view::npos) {
      ++at_;
      return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// Numbers as read, not yet checked for range. A date without a time leaves the clock at zero,
// which shows as 00:00 when the time is asked for.
struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// YYYY-MM-DD, optionally [T ]HH[:MM[:SS[.fraction]]] with an optional Z or +HH[[:]MM] after it.
std::optional<DateTime> read_iso_date_time(std::string_view text) {
  DateScanner scan(text);
  DateTime d;
  if (!scan.digits(4, d.year) || !scan.one_of("-") || !scan.digits(2, d.month) || !scan.one_of("-") ||
      !scan.digits(2, d.day))
    return std::nullopt;
  if (scan.done()) return d;
  if (!scan.one_of("T ") || !scan.digits(2, d.hour)) return std::nullopt;
  if (scan.one_of(":")) {
    if (!scan.digits(2, d.minute)) return std::nullopt;
    if (scan.one_of(":")) {
      if (!scan.digits(2, d.second)) return std::nullopt;
      // The fraction must have at least one digit but is dropped, not rounded.
      if (scan.one_of(".,") && !scan.any_digits()) return std::nullopt;
    }
  }
  if (scan.one_of("Z")) return scan.done() ? std::optional(d) : std::nullopt;
  if (scan.one_of("+-")) {
    // The zone is read only to check the shape and is never applied: 2024-05-01T23:30-03:00 keeps
    // 23:30 on 01/05.
    int zone = 0;
    if (!scan.digits(2, zone)) return std::nullopt;
    if (scan.done()) return d;
    // The result is ignored because the colon is optional: -0300 and -03:00 are both accepted.
    scan.one_of(":");
    if (!scan.digits(2, zone)) return std::nullopt;
  }
  return scan.done() ? std::optional(d) : std::nullopt;
}

// YYYY-M-D with one or two digits for the month and the day.
std::optional<DateTime> read_loose_date(std::string_view text) {
  DateScanner scan(text);
  DateTime d;
  // The text must end after the day, so 2024-5-1 is read but 2024-5-1 10:00 is not.
  if (!scan.digits(4, d.year) || !scan.one_of("-") || !scan.short_number(d.month) || !scan.one_of("-") ||
      !scan.short_number(d.day) || !scan.done())
    return std::nullopt;
  return d;
}

}  // namespace

std::string brl_filter(const nlohmann::json& value) {
  double amount = 0.0;
  if (value.is_number()) {
    amount = value.get<double>();
  } else if (value.is_boolean()) {
    amount = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_string()) {
    // Text that is not a plain decimal counts as zero, as do null, arrays and objects, so the
    // result is always an amount.
    amount = core::read_plain_decimal(trim(value.get<std::string>())).value_or(0.0);
  }
  std::string out = "R$ ";
  append_grouped_cents(out, amount);
  return out;
}

std::string money_field_filter(const nlohmann::json& value) {
  if (value.is_number()) return grouped_cents(value.get<double>());
  // Text passes through untouched, so a field filled from typed_values shows exactly what was
  // typed.
  if (value.is_string()) return value.get<std::string>();
  return "";
}

std::string thousands_filter(const nlohmann::json& value) {
  if (!value.is_number_integer()) return value.is_string() ? value.get<std::string>() : value.dump();
  const int64_t number = value.get<int64_t>();
  // Negating the smallest int64 directly would overflow. Adding 1 first keeps it in range, and the
  // 1 is given back in unsigned arithmetic: -1234 becomes 1233, then 1234.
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
  // `dumped` is a named local so that `text` can refer to it until the end; a string value is
  // referred to in place without a copy.
  const std::string dumped = value.is_string() ? std::string() : value.dump();
  const std::string& text = value.is_string() ? value.get_ref<const std::string&>() : dumped;
  if (text.empty()) return "-";
  if (const auto d = read_iso_date_time(text)) {
    // A failed check falls through instead of returning: 2024-02-30 is tried by the loose reader
    // too, fails valid_date again and is returned as it stands.
    if (valid_date(d->year, d->month, d->day) && d->hour < 24 && d->minute < 60 && d->second < 60) {
      std::string out = day_month_year(d->year, d->month, d->day);
      if (include_time) {
        char clock[32];
        std::snprintf(clock, sizeof clock, " %02d:%02d", d->hour, d->minute);
        out += clock;
      }
      return out;
    }
  }
  // Reached by dates such as 2024-5-1, shown as 01/05/2024. This form has no time, so include_time
  // adds nothing.
  if (const auto d = read_loose_date(text)) {
    if (valid_date(d->year, d->month, d->day)) return day_month_year(d->year, d->month, d->day);
  }
  return text;
}

// Latin-1 letters without their accents ("ç" -> "c"); '\0' where nothing sensible remains.


}  // namespace zv::web
