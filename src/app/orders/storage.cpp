/*
 * Works out what a device left waiting after it is ready costs, and words the notice about it. The
 * default notice and the calculation read the switch, grace days and percentage through the same
 * helpers, so they follow the same settings. The calculation picks a start date, counts the days
 * to today and charges for each started month past the grace period. Nothing is stored: the result
 * depends on the current day and settings at each call.
 */
#include "app/orders/storage.h"

#include "app/core/clock.h"
#include "app/core/statuses.h"
#include "app/core/text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zv::orders {
namespace {

constexpr int64_t DEFAULT_GRACE_DAYS = 30;
constexpr int64_t DAYS_PER_MONTH = 30;

// Up to six significant digits, no trailing zeros, decimal comma: 10 -> "10", 2.5 -> "2,5".
std::string general_number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  std::string out = text;
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

bool fee_enabled(const store::Settings& settings) {
  // "1" is also the fallback, and any other value switches off both the notice and the fee.
  return store::setting_or(settings, "storage_fee_enabled", "1") == "1";
}

int64_t grace_days(const store::Settings& settings) {
  // A setting of 0 or less becomes 1, so there is at least one free day.
  return std::max<int64_t>(1, core::parse_int(store::setting_or(settings, "storage_grace_days"), DEFAULT_GRACE_DAYS));
}

double fee_percent(const store::Settings& settings) {
  return std::max(0.0, core::parse_decimal(store::setting_or(settings, "storage_fee_percent")));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A text value of the row, or nothing when the column is missing, null or empty.
std::optional<std::string> text_of(const store::json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

double number_of(const store::json& row, const char* key) {
  const auto it = row.find(key);
  // A missing, null or text value counts as 0, which makes the fee amount 0 rather than failing.
  if (it == row.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

}  // namespace

std::string storage_notice(const store::Settings& settings) {
  if (!fee_enabled(settings)) return "";
  // The shop's own text replaces the whole default sentence, so the grace days and percentage are
  // not inserted into it.
  const std::string custom = core::trim(store::setting_or(settings, "storage_fee_text"));
  if (!custom.empty()) return custom;
  return "Após " + std::to_string(grace_days(settings)) +
         " dias corridos da comunicação de que o aparelho está pronto para retirada, poderá ser cobrada taxa de "
         "armazenamento equivalente a " +
         general_number(fee_percent(settings)) +
         "% do valor total desta OS por mês iniciado, desde que previamente informada e observada a legislação "
         "aplicável.";
}

std::optional<std::chrono::sys_days> iso_date(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  // With these positions known to be digits, the std::stoi calls below cannot throw.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(text[i])) return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  if (text.size() > 10) {
    // A time part: a separator, then hours and minutes at least; seconds, fractions and a zone may follow.
    if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
    const std::string_view time = text.substr(11);
    if (time.size() < 5 || !is_digit(time[0]) || !is_digit(time[1]) || time[2] != ':' || !is_digit(time[3]) ||
        !is_digit(time[4]))
      return std::nullopt;
    // Only the kind of character is checked here, since the time and zone are not used: the date
    // is returned as written, without shifting it to another zone.
    for (char c : time.substr(5))
      if (!is_digit(c) && c != ':' && c != '.' && c != '+' && c != '-' && c != 'Z') return std::nullopt;
  }
  const int year = std::stoi(std::string(text.substr(0, 4)));
  const unsigned month = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  const unsigned day = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // ok() refuses days the calendar lacks, such as 2026-02-30; year 0 is refused separately because
  // chrono accepts it.
  if (!date.ok() || year < 1) return std::nullopt;
  return std::chrono::sys_days{date};
}

std::optional<StorageFee> calculate_storage_fee(const store::json& order, const store::Settings& settings,
                                                const std::optional<std::string>& storage_start) {
  if (!fee_enabled(settings)) return std::nullopt;
  if (text_of(order, "status").value_or("") != core::STATUS_READY) return std::nullopt;
  // An empty start counts as not given, so the order's own dates are tried next.
  std::optional<std::string> start = storage_start && !storage_start->empty() ? storage_start : std::nullopt;
  if (!start) start = text_of(order, "ready_at");
  if (!start) start = text_of(order, "updated_at");
  if (!start) return std::nullopt;
  const auto start_date = iso_date(*start);
  const auto today = iso_date(core::today());
  // The first date present decides: if it cannot be read there is no fee, and the later choices
  // are not tried.
  if (!start_date || !today) return std::nullopt;

  StorageFee fee;
  // A start date after today counts as 0 days waited.
  fee.days_waiting = std::max<int64_t>(0, (*today - *start_date).count());
  fee.grace_days = grace_days(settings);
  // The last grace day is still free; months and amount stay 0, but the days are returned so that
  // the wait can be shown.
  if (fee.days_waiting <= fee.grace_days) return fee;
  const int64_t beyond = fee.days_waiting - fee.grace_days;
  // Rounds up to started months. With 30 grace days, day 31 is 1 beyond and gives 1 month, day 60
  // still gives 1, and day 61 gives (31 + 29) / 30 = 2.
  fee.months = std::max<int64_t>(1, (beyond + DAYS_PER_MONTH - 1) / DAYS_PER_MONTH);
  // The percentage applies to the quote for each month, without compounding: 200.00 at 2.5% for 2
  // months is 10.00.
  fee.amount = number_of(order, "quote_value") * fee_percent(settings) / 100.0 * static_cast<double>(fee.months);
  return fee;
}

store::json storage_fee_json(const std::optional<StorageFee>& fee) {
  // Null means that no fee applies or no date was found, unlike an object with amount 0, which is
  // an order still within its grace period or charged nothing.
  if (!fee) return nullptr;
  return {{"days_waiting", fee->days_waiting},
          {"grace_days", fee->grace_days},
          {"months", fee->months},
          {"amount", fee->amount}};
}

}  // namespace zv::orders
