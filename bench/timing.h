// What every benchmark measures with: milliseconds since a moment on a steady clock, and the median
// of a sample (the mean of the middle two for an even count; 0 for none).
#pragma once
#include <algorithm>
#include <chrono>
#include <vector>

namespace zv::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace zv::bench
