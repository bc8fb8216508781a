// The storage fee of an order ready for pickup and the notice that states the rule.
#include "app/orders/storage.h"

#include "app/core/clock.h"
#include "app/core/statuses.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zv::orders {
namespace {

// Pins the clock to one morning, builds orders whose dates lie a known number of days before it,
// and checks the fee computed from them; a second group checks the notice text. Both groups build
// their settings from the application's defaults plus a few changes per row, so the expected
// amounts depend on those defaults. The dates and the pinned clock must share this constant, or
// the day counts no longer fit.
constexpr const char* TODAY = "2026-03-10";

// The date `days` before TODAY, as a timestamp at 18:30.
std::string days_ago(int days) {
  // Calendar arithmetic on sys_days handles month ends: 30 days before 2026-03-10 is 2026-02-08.
  // The 18:30 time is later in the day than the pinned 09:00, so the expected 30 holds only if
  // calendar dates are compared; elapsed time would give 29 full days.
  const auto date = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} - std::chrono::days{days};
  const std::chrono::year_month_day ymd{date};
  // The text takes 19 characters plus the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT18:30:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// Starts from the defaults and applies the changes over them. The marker "<missing>" erases the
// key, which the rows keep apart from a key stored as an empty string.
store::Settings settings_with(const std::vector<std::pair<std::string, std::string>>& changes) {
  store::Settings settings;
  for (const auto& [key, value] : store::default_settings()) settings[key] = value;
  for (const auto& [key, value] : changes) {
    if (value == "<missing>")
      settings.erase(key);
    else
      settings[key] = value;
  }
  return settings;
}

class StorageFeeTest : public ::testing::Test {
 protected:
  // Both tests on this fixture need the pinned time before any fee is computed; TearDown passes
  // nullopt so that it does not carry over into later tests.
  void SetUp() override { core::pin_clock(std::string(TODAY) + "T09:00:00"); }
  void TearDown() override { core::pin_clock(std::nullopt); }
};

// A month is charged as soon as it starts. With 30 days of grace, day 60 is 30 days over and costs
// one month, day 61 is 31 over and costs two. At the default percentage one month of a 500 total
// is 50, and at "2,5" it is 12.5.
TEST_F(StorageFeeTest, CountsStartedMonthsBeyondTheGracePeriod) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string status;
    std::string ready_at;
    std::string updated_at;
    // When given, this start wins over ready_at even if it is later, so a message sent 5 days ago
    // turns 100 days of waiting into 5. Without it ready_at counts, then updated_at. An unreadable
    // ready_at gives no fee although updated_at holds a good date.
    std::optional<std::string> start;
    bool has_fee;
    int64_t days, grace, months;
    double amount;
  } cases[] = {
      {"30 days: within the grace period", {}, core::STATUS_READY, days_ago(30), days_ago(1), {}, true, 30, 30, 0, 0},
      {"31 days: one month", {}, core::STATUS_READY, days_ago(31), days_ago(1), {}, true, 31, 30, 1, 50},
      {"60 days: still one month", {}, core::STATUS_READY, days_ago(60), days_ago(1), {}, true, 60, 30, 1, 50},
      {"61 days: two months", {}, core::STATUS_READY, days_ago(61), days_ago(1), {}, true, 61, 30, 2, 100},
      {"grace 0 counts as 1", {{"storage_grace_days", "0"}}, core::STATUS_READY, days_ago(2), "", {}, true, 2, 1, 1, 50},
      {"grace abc counts as 30", {{"storage_grace_days", "abc"}}, core::STATUS_READY, days_ago(31), "", {}, true, 31, 30, 1, 50},
      {"grace empty counts as 30", {{"storage_grace_days", ""}}, core::STATUS_READY, days_ago(30), "", {}, true, 30, 30, 0, 0},
      {"percent 2,5", {{"storage_fee_percent", "2,5"}}, core::STATUS_READY, days_ago(31), "", {}, true, 31, 30, 1, 12.5},
      {"percent missing: no money", {{"storage_fee_percent", "<missing>"}}, core::STATUS_READY, days_ago(90), "", {}, true, 90, 30, 2, 0},
      {"re-sent ready message restarts the count", {}, core::STATUS_READY, days_ago(100), "", days_ago(5), true, 5, 30, 0, 0},
      {"ready message 40 days ago", {}, core::STATUS_READY, days_ago(45), "", days_ago(40), true, 40, 30, 1, 50},
      {"ready yesterday, message today", {}, core::STATUS_READY, days_ago(1), "", days_ago(0), true, 0, 30, 0, 0},
      {"no ready_at: updated_at", {}, core::STATUS_READY, "", days_ago(61), {}, true, 61, 30, 2, 100},
      {"start in the future: 0 days", {}, core::STATUS_READY, "2026-04-01", "", {}, true, 0, 30, 0, 0},
      {"date without time", {}, core::STATUS_READY, "2026-01-01", "", {}, true, 68, 30, 2, 100},
      {"delivered: no fee", {}, core::STATUS_DELIVERED, days_ago(100), days_ago(1), {}, false, 0, 0, 0, 0},
      {"switched off", {{"storage_fee_enabled", "0"}}, core::STATUS_READY, days_ago(100), "", {}, false, 0, 0, 0, 0},
      {"switch missing: on", {{"storage_fee_enabled", "<missing>"}}, core::STATUS_READY, days_ago(31), "", {}, true, 31, 30, 1, 50},
      {"unreadable start", {}, core::STATUS_READY, "ontem", days_ago(90), {}, false, 0, 0, 0, 0},
      {"impossible date", {}, core::STATUS_READY, "2026-02-30T10:00:00", "", {}, false, 0, 0, 0, 0},
      {"no start at all", {}, core::STATUS_READY, "", "", {}, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::json order = {{"status", c.status}, {"quote_value", 500.0}};
    // An empty string in the table stands for a null column.
    order["ready_at"] = c.ready_at.empty() ? store::json(nullptr) : store::json(c.ready_at);
    order["updated_at"] = c.updated_at.empty() ? store::json(nullptr) : store::json(c.updated_at);
    const auto fee = calculate_storage_fee(order, settings_with(c.settings), c.start);
    // Stops the test on a mismatch, since the numbers below have meaning only when a fee is
    // present.
    ASSERT_EQ(fee.has_value(), c.has_fee);
    if (!fee) continue;
    EXPECT_EQ(fee->days_waiting, c.days);
    EXPECT_EQ(fee->grace_days, c.grace);
    EXPECT_EQ(fee->months, c.months);
    // Tolerates the last-digit rounding of a percentage computed in floating point.
    EXPECT_DOUBLE_EQ(fee->amount, c.amount);
  }
}

// A null total still yields a fee object: 90 days less 30 of grace make two months, but the amount
// is zero. Callers can therefore meet a fee with months and no money.
TEST_F(StorageFeeTest, AnOrderWithoutTotalOwesNothing) {
  const store::json order = {{"status", core::STATUS_READY}, {"quote_value", nullptr}, {"ready_at", days_ago(90)}};
  const auto fee = calculate_storage_fee(order, settings_with({}));
  ASSERT_TRUE(fee);
  EXPECT_EQ(fee->months, 2);
  EXPECT_EQ(fee->amount, 0.0);
}

// Uses no fixture because the notice depends on the settings alone. An own text is trimmed and
// used; an empty or blank one gives the built-in wording, where the percentage has a decimal comma
// and six significant digits (12.345678 becomes 12,3457). A grace of 0 reads as 1 day, as in the
// fee.
TEST(StorageNotice, FollowsTheSettings) {
  const struct {
    std::vector<std::pair<std::string, std::string>> settings;
    std::string contains;
    bool empty;
  } cases[] = {
      {{{"storage_fee_enabled", "0"}}, "", true},
      {{{"storage_fee_text", "  Texto próprio.  "}}, "Texto próprio.", false},
      {{{"storage_fee_text", ""}, {"storage_fee_percent", "2,5"}}, "equivalente a 2,5% do valor", false},
      {{{"storage_fee_text", " "}, {"storage_fee_percent", "<missing>"}, {"storage_grace_days", "0"}},
       "Após 1 dias corridos", false},
      {{{"storage_fee_text", ""}, {"storage_fee_percent", "<missing>"}}, "equivalente a 0% do valor", false},
      {{{"storage_fee_text", ""}, {"storage_fee_percent", "12.345678"}}, "12,3457%", false},
  };
  for (const auto& c : cases) {
    const std::string notice = storage_notice(settings_with(c.settings));
    SCOPED_TRACE(notice);
    EXPECT_EQ(notice.empty(), c.empty);
    // An empty search text is found at position 0, so the switched-off row passes here and is
    // really decided by the check above.
    EXPECT_NE(notice.find(c.contains), std::string::npos);
  }
}

}  // namespace
}  // namespace zv::orders
