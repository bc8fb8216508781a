// The largest figures the program accepts. Each lies far beyond what a shop ever types, and low
// enough that no sum of them (a stock total, the value of a whole catalogue) can overflow: a
// million products of a million units each still fit a 64-bit integer many times over.
#pragma once
#include "app/core/errors.h"
#include "app/core/text.h"

#include <cstdint>

namespace zv::core {

struct Limit {
  int64_t most;        // the largest magnitude accepted
  const char* notice;  // the refusal, naming the bound
};

inline constexpr Limit QUANTITY_LIMIT{1'000'000, "Quantidade acima do limite de 1.000.000 unidades."};
inline constexpr Limit AMOUNT_LIMIT{1'000'000'000, "Valor acima do limite de R$ 1.000.000.000,00."};
inline constexpr Limit DAYS_LIMIT{36'500, "Número de dias acima do limite de 36.500 (100 anos)."};
inline constexpr Limit PERCENT_LIMIT{10'000, "Percentual acima do limite de 10.000%."};

// Throws UserError with the limit's notice when the value's magnitude is beyond it.
inline void check_limit(double value, const Limit& limit) {
  const auto most = static_cast<double>(limit.most);
  if (!(value <= most && value >= -most)) throw UserError(limit.notice);
}

// Money typed as text where unreadable text counts as 0 (a total being typed): a figure too long or
// beyond the amount limit is refused with the limit's notice rather than quietly read as 0.
inline double read_amount_or_zero(const std::optional<std::string>& text) {
  const DecimalText read = read_decimal_text(text);
  if (read.kind == NumberText::TooLong || read.kind == NumberText::OutOfRange) throw UserError(AMOUNT_LIMIT.notice);
  const double value = read.kind == NumberText::Read ? read.value : 0.0;
  check_limit(value, AMOUNT_LIMIT);
  return value;
}

}  // namespace zv::core
