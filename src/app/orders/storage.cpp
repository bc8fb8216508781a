#include "app/orders/storage.h"

#include "app/core/text.h"

#include <algorithm>
#include <cstdio>

namespace zv::orders {
namespace {

// Up to six significant digits, no trailing zeros, decimal comma: 10 -> "10", 2.5 -> "2,5".
std::string general_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  std::string out = text;
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

}  // namespace

std::string storage_notice(const store::Settings& settings) {
  if (store::setting_or(settings, "storage_fee_enabled", "1") != "1") return "";
  const std::string custom = core::trim(store::setting_or(settings, "storage_fee_text"));
  if (!custom.empty()) return custom;
  const int64_t grace = std::max<int64_t>(1, core::parse_int(store::setting_or(settings, "storage_grace_days"), 30));
  const double percent = std::max(0.0, core::parse_decimal(store::setting_or(settings, "storage_fee_percent")));
  return "Após " + std::to_string(grace) +
         " dias corridos da comunicação de que o aparelho está pronto para retirada, poderá ser cobrada taxa de "
         "armazenamento equivalente a " +
         general_number(percent) +
         "% do valor total desta OS por mês iniciado, desde que previamente informada e observada a legislação "
         "aplicável.";
}

}  // namespace zv::orders
