#include "app/core/clock.h"

#include "platform/platform.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace zv::core {
namespace {

// Set by tests only (pin_clock), from any thread; every access holds the mutex.
std::mutex pin_mutex;
std::optional<std::string> pinned;

std::optional<std::string> pinned_timestamp() {
  std::lock_guard lock(pin_mutex);
  return pinned;
}

}  // namespace

void pin_clock(std::optional<std::string> timestamp) {
  std::lock_guard lock(pin_mutex);
  pinned = std::move(timestamp);
}

std::string format_timestamp(const std::tm& tm) {
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::tm now_tm() {
  std::tm tm{};
  if (auto fixed = pinned_timestamp()) {
    std::sscanf(fixed->c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                &tm.tm_min, &tm.tm_sec);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    std::mktime(&tm);  // fills in the weekday and day of the year
    return tm;
  }
  return platform::local_time(std::time(nullptr));
}

std::string now_timestamp() { return format_timestamp(now_tm()); }

std::string today() { return now_timestamp().substr(0, 10); }

}  // namespace zv::core
