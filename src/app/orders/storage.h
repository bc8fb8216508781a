// The storage-fee rule for devices ready but not collected, and the notice that states it.
#pragma once
#include "app/store/db.h"
#include "app/store/settings.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::orders {

// The notice text for the settings; empty when the fee is switched off.
std::string storage_notice(const store::Settings& settings);

struct StorageFee {
  int64_t days_waiting = 0;  // calendar days from the storage start to today, at least 0
  int64_t grace_days = 1;
  int64_t months = 0;        // started 30-day months beyond the grace period
  double amount = 0;         // in reais, not rounded; 0 within the grace period
};

// The fee an order ready for pickup owes today: nothing when the fee is switched off, the order is
// not "Pronto p/ Retirada" or no readable start date is found. The start is `storage_start` (the
// latest recorded ready message) when given, else the order's ready_at, else its updated_at.
std::optional<StorageFee> calculate_storage_fee(const store::json& order, const store::Settings& settings,
                                                const std::optional<std::string>& storage_start = std::nullopt);

// The fee as page values: {days_waiting, grace_days, months, amount}, or null.
store::json storage_fee_json(const std::optional<StorageFee>& fee);

// The calendar date of an ISO 8601 date or date-time text ("2026-01-05", "2026-01-05T09:12:03",
// "2026-01-05 09:12"); nothing when it cannot be read.
std::optional<std::chrono::sys_days> iso_date(std::string_view text);

}  // namespace zv::orders
