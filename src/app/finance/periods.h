// Periods of the finance figures, and the sales profit that the dashboard and the reports share.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <string>

namespace zv::finance {

// Rows of a day or a month are those whose created_at starts with its text; as a range of the
// text, [prefix, prefix with its last character raised), the created_at index finds them.
struct TextPrefix {
  std::string from;
  std::string until;
  explicit TextPrefix(const std::string& prefix) : from(prefix), until(prefix) {
    if (!until.empty()) until.back() = static_cast<char>(until.back() + 1);
  }
};

// Over the lines of the completed sales of the period: the sum of (unit price − cost) × quantity,
// minus the discounts of those sales; 0 when there are none.
double sales_profit(SQLite::Database& db, const TextPrefix& period);

}  // namespace zv::finance
