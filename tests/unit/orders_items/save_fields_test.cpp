// How the order save reads its warranty days, accessories and status moments.
#include "app/core/errors.h"
#include "app/core/statuses.h"
#include "app/orders/checklist.h"
#include "app/orders/save.h"

#include <gtest/gtest.h>

namespace zv::orders {
namespace {

// Both readers take absent or blank text as 90 days and trim blanks, so " 365 " gives 365. They
// part on bad input: a new order throws UserError for "abc" and "12.5" where an edit falls back to
// 90, and a new order keeps -5 where an edit raises it to 0.
TEST(WarrantyDays, NewOrderIsStrictAndEditIsForgiving) {
  const struct {
    std::optional<std::string> posted;
    std::optional<int64_t> new_order;  // nothing: the save fails
    int64_t edit;
  } cases[] = {
      {std::nullopt, 90, 90}, {"", 90, 90},  {" ", 90, 90}, {"30", 30, 30}, {" 365 ", 365, 365},
      {"-5", -5, 0},          {"abc", std::nullopt, 90},   {"12.5", std::nullopt, 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted.value_or("(absent)"));
    if (c.new_order) {
      EXPECT_EQ(new_order_warranty_days(c.posted), *c.new_order);
    } else {
      EXPECT_THROW(new_order_warranty_days(c.posted), UserError);
    }
    EXPECT_EQ(edited_warranty_days(c.posted), c.edit);
  }
}

TEST(Accessories, JoinedOnSaveAndSplitOnEdit) {
  // an accessory typed with a comma comes back as two pieces: the stored text has no other separator
  const std::string stored = accessories_text({"carregador", "capinha, azul", "chip"});
  EXPECT_EQ(stored, "carregador, capinha, azul, chip");
  EXPECT_EQ(accessory_values(stored), (std::vector<std::string>{"carregador", "capinha", "azul", "chip"}));
  // Pieces are trimmed and empty ones dropped, so stray commas leave no blank accessory.
  EXPECT_EQ(accessory_values(std::string(" , cabo,,")), (std::vector<std::string>{"cabo"}));
  EXPECT_TRUE(accessory_values(std::nullopt).empty());
  EXPECT_EQ(accessories_text({}), "");
}

// The stored status is the one before the edit, the posted one the status after it. Entering ready
// or delivered from another status overwrites that moment with now, even when an earlier one is
// recorded. Saving ready again keeps its moment, and fills it with now only when there was none.
// Going back from delivered to repair clears neither moment.
TEST(EditedStatusTimestamps, EnteringReadyOrDeliveredAgainSetsTheMoment) {
  const std::string earlier = "2026-03-01T10:00:00", now = "2026-03-09T15:00:00";
  const struct {
    const char *posted, *stored;
    std::optional<std::string> ready, delivered, expected_ready, expected_delivered;
  } cases[] = {
      {core::STATUS_READY, core::STATUS_REPAIR, earlier, std::nullopt, now, std::nullopt},  // ready -> repair -> ready
      {core::STATUS_READY, core::STATUS_READY, earlier, std::nullopt, earlier, std::nullopt},
      {core::STATUS_READY, core::STATUS_READY, std::nullopt, std::nullopt, now, std::nullopt},
      {core::STATUS_DELIVERED, core::STATUS_READY, earlier, earlier, earlier, now},
      {core::STATUS_DELIVERED, core::STATUS_DELIVERED, earlier, earlier, earlier, earlier},
      {core::STATUS_REPAIR, core::STATUS_DELIVERED, earlier, earlier, earlier, earlier},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " -> " + c.posted);
    const StatusTimes times = edited_status_timestamps(c.posted, c.stored, c.ready, c.delivered, now);
    EXPECT_EQ(times.ready_at, c.expected_ready);
    EXPECT_EQ(times.delivered_at, c.expected_delivered);
  }
}

}  // namespace
}  // namespace zv::orders
