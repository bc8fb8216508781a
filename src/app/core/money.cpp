#include "app/core/money.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zv::core {

std::string cents_text(double value) {
  char text[64];
  // glibc's printf rounds the exact binary value, ties to even: exactly the rule we want.
  // to_chars with a precision writes what printf writes, without parsing a format each time (the
  // order list shows tens of thousands of amounts); what does not fit goes to printf, as before.
  if (std::isfinite(value)) {
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
    if (ec == std::errc()) return std::string(text, end);
  }
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

double round_cents(double value) {
  if (!std::isfinite(value)) return 0.0;
  double rounded = std::strtod(cents_text(value).c_str(), nullptr);
  return rounded == 0.0 ? 0.0 : rounded;  // no "-0.00"
}

std::string real_text(double value) {
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  std::string out(text, end);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

}  // namespace zv::core
