// The program's one clock: local time as ISO text. Tests pin it so that "now" is predictable.
#pragma once
#include <chrono>
#include <optional>
#include <string>

namespace zv::core {

// Local time "2026-01-05T09:12:03".
std::string now_timestamp();
// Local date "2026-01-05".
std::string today();
// Local time as a broken-down struct (honours the pinned clock).
std::tm now_tm();

// Pins the clock to a fixed local timestamp ("YYYY-MM-DDTHH:MM:SS"); std::nullopt releases it.
void pin_clock(std::optional<std::string> timestamp);

// Formats a broken-down local time as ISO text with seconds.
std::string format_timestamp(const std::tm& tm);

}  // namespace zv::core
