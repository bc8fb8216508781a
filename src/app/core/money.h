// Money is a double of reais; rounding to cents follows the double's exact value, ties to even.
#pragma once
#include <string>

namespace zv::core {

// Rounds to the nearest cent by the exact binary value, an exact half to the even cent
// (0.125 -> 0.12, 2.675 -> 2.67).
double round_cents(double value);

// "%.2f" of the value: digits with a dot, rounded as round_cents.
std::string cents_text(double value);

// Shortest text that reads back as the same double, with a ".0" when whole ("5.0", "12.5").
std::string real_text(double value);

}  // namespace zv::core
