/*
 * Computes the values of the monthly reports page as JSON objects read straight from SQLite.
 * period_figures covers the chosen month and the last seven days and runs its queries on every
 * call, while stock_figures describes the shelf as it stands and can be kept by
 * shared_stock_figures. report_figures merges the two with update, so a key used by both halves
 * would end with the stock value. Month bounds come from TextPrefix, and the sales figures here
 * count completed sales alone.
 */
#include "app/finance/reports.h"

#include "app/core/clock.h"
#include "app/core/statuses.h"
#include "app/finance/periods.h"
#include "app/store/data_version.h"
#include "app/store/db.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>

namespace zv::finance {
namespace {

using json = nlohmann::json;

// Picked by row position modulo eight, so a ninth status row takes the first colour again.
constexpr std::array<const char*, 8> PALETTE = {"#2478df", "#f6b800", "#ff8500", "#2aa9b5",
                                                "#32a852", "#7144c5", "#e5484d", "#8190a0"};
// Length of the daily series with today included, so its first day lies DAYS - 1 = 6 days back.
constexpr int DAYS = 7;

// A plain ASCII comparison: no locale is involved, and a negative char from non-ASCII input is
// simply not a digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal separator follows the C locale; the CSS built from this text needs it to be a dot.
std::string two_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A missing or non-numeric total counts as 0, so such a row gets no segment instead of raising an
// error.
double total_of(const json& row) {
  const auto it = row.find("total");
  return it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

// The calendar day `back` days before "YYYY-MM-DD", in the same form.
std::string day_before(const std::string& day, int back) {
  using namespace std::chrono;
  // The text must already be in full "YYYY-MM-DD" form: stoi throws on a part without digits and
  // substr on a text that is too short.
  const year_month_day date{year{std::stoi(day.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(day.substr(5, 2)))},
                            std::chrono::day{static_cast<unsigned>(std::stoi(day.substr(8, 2)))}};
  // Subtracting on the day count carries across month and year ends: one day before "2024-03-01"
  // is "2024-02-29".
  const year_month_day earlier{sys_days{date} - days{back}};
  char text[16];
  // Zero padding makes the text equal to the first ten characters of created_at, which daily_sums
  // uses as its map keys.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(earlier.year()),
                static_cast<unsigned>(earlier.month()), static_cast<unsigned>(earlier.day()));
  return text;
}

// Sums of one amount per calendar day over [first, last] ("YYYY-MM-DD").
std::map<std::string, double> daily_sums(SQLite::Database& db, const std::string& sql, const std::string& first,
                                         const std::string& last, const char* status = nullptr) {
  SQLite::Statement query(db, sql);
  query.bind(1, first);
  // The raised last character takes in the whole last day: for "2026-03-09" the bound is
  // "2026-03-0:", which sorts after every time on the 9th and before "2026-03-10".
  query.bind(2, TextPrefix(last).until);
  // Bound only when given, because the SQL for orders has no third placeholder and binding one
  // would throw.
  if (status) query.bind(3, status);
  // A day without rows gets no entry here; period_figures fills the gap with 0.
  std::map<std::string, double> sums;
  while (query.executeStep()) sums[query.getColumn(0).getString()] = query.getColumn(1).getDouble();
  return sums;
}

}  // namespace

// The length is tested first so that the indexing stays in range. A month such as "2026-13" passes
// and matches no real date, so its figures come out empty or zero.
std::string report_month(const std::string& asked, const std::string& current_month) {
  const bool well_formed = asked.size() == 7 && is_digit(asked[0]) && is_digit(asked[1]) && is_digit(asked[2]) &&
                           is_digit(asked[3]) && asked[4] == '-' && is_digit(asked[5]) && is_digit(asked[6]);
  return well_formed ? asked : current_month;
}

// Totals 3 and 1 sum to 4 and give "#2478df 0.00% 75.00%,#f6b800 75.00% 100.00%" inside the
// gradient.
std::string build_donut_gradient(const json& status_rows) {
  double sum = 0;
  for (const json& row : status_rows) sum += total_of(row);
  // Returning here for an empty list or all-zero totals also keeps the division by sum below from
  // dividing by zero.
  if (sum <= 0) return "conic-gradient(#e7ebef 0 100%)";
  std::string segments;
  double start = 0;
  for (size_t i = 0; i < status_rows.size(); ++i) {
    const double total = total_of(status_rows[i]);
    if (total <= 0) continue;  // its colour is still used up
    const double end = start + total / sum * 100;
    if (!segments.empty()) segments += ',';
    segments += std::string(PALETTE[i % PALETTE.size()]) + ' ' + two_decimals(start) + "% " + two_decimals(end) + '%';
    // The unrounded end is carried on, so rounding errors do not add up and each segment starts at
    // the same printed figure where the last one ended.
    start = end;
  }
  return "conic-gradient(" + segments + ")";
}

// The two dates are independent: the daily series ends on `today` even when an older month is
// asked for.
json period_figures(SQLite::Database& db, const std::string& month_text, const std::string& today) {
  const TextPrefix month(month_text);
  json figures = json::object();
  figures["month"] = month_text;

  // The month's orders by status, and their count and quoted sum from the same rows.
  SQLite::Statement by_status(db,
                              "SELECT status, COUNT(*) AS total, COALESCE(SUM(quote_value), 0) FROM service_orders "
                              "WHERE created_at >= ? AND created_at < ? GROUP BY status ORDER BY total DESC, status");
  by_status.bind(1, month.from);
  by_status.bind(2, month.until);
  json status_rows = json::array();
  int64_t order_count = 0;
  double quoted = 0;
  while (by_status.executeStep()) {
    const SQLite::Column status = by_status.getColumn(0);
    const int64_t total = by_status.getColumn(1).getInt64();
    // Orders without a status form a group of their own, passed on as JSON null, and still count
    // in the month's totals.
    status_rows.push_back({{"status", status.isNull() ? json() : json(status.getString())}, {"total", total}});
    order_count += total;
    quoted += by_status.getColumn(2).getDouble();
  }
  figures["os_summary"] = {{"total", order_count}, {"revenue", quoted}};

  SQLite::Statement sales(db,
                          "SELECT COUNT(*), COALESCE(SUM(total), 0), COALESCE(SUM(discount), 0) FROM sales "
                          "WHERE created_at >= ? AND created_at < ? AND status = ?");
  sales.bind(1, month.from);
  sales.bind(2, month.until);
  sales.bind(3, core::SALE_COMPLETED);
  // An aggregate without GROUP BY yields exactly one row, even over no sales, so the result of the
  // step needs no test.
  sales.executeStep();
  figures["sales_summary"] = {{"total", sales.getColumn(0).getInt64()},
                              {"revenue", sales.getColumn(1).getDouble()},
                              {"discounts", sales.getColumn(2).getDouble()}};
  figures["profit"] = sales_profit(db, month);

  // Must come before status_rows is moved into the figures on the next statement.
  figures["donut_gradient"] = build_donut_gradient(status_rows);
  figures["status_rows"] = std::move(status_rows);

  // Lines are grouped by the description stored with the sale, not by product, and the discount
  // held on the sale is not subtracted from these totals.
  figures["top_products"] = store::query_rows(db,
                                              "SELECT i.description AS description, SUM(i.quantity) AS quantity, "
                                              "SUM(i.total_price) AS total FROM sale_items i "
                                              "JOIN sales s ON s.id = i.sale_id "
                                              "WHERE s.created_at >= ? AND s.created_at < ? AND s.status = ? "
                                              "GROUP BY i.description ORDER BY quantity DESC, total DESC, description "
                                              "LIMIT 8",
                                              month.from, month.until, core::SALE_COMPLETED);

  const std::string first = day_before(today, DAYS - 1);
  const auto order_days = daily_sums(db,
                                     "SELECT substr(created_at, 1, 10) AS day, SUM(quote_value) FROM service_orders "
                                     "WHERE created_at >= ? AND created_at < ? GROUP BY day",
                                     first, today);
  // Sales must be completed to count, whereas the order sums above take orders of any status.
  const auto sale_days = daily_sums(db,
                                    "SELECT substr(created_at, 1, 10) AS day, SUM(total) FROM sales "
                                    "WHERE created_at >= ? AND created_at < ? AND status = ? GROUP BY day",
                                    first, today, core::SALE_COMPLETED);
  json daily = json::array();
  // Starting at 1 keeps the maximum above zero in a week without takings, so it can serve as a
  // divisor.
  double max_daily = 1.0;
  // Walks from the oldest day to today and adds an entry for every day, giving seven even when
  // nothing was sold.
  for (int back = DAYS - 1; back >= 0; --back) {
    const std::string day = day_before(today, back);
    const auto os = order_days.find(day);
    const auto sold = sale_days.find(day);
    const double os_value = os == order_days.end() ? 0.0 : os->second;
    const double sales_value = sold == sale_days.end() ? 0.0 : sold->second;
    max_daily = std::max(max_daily, os_value + sales_value);
    // The label is day and month, "2026-03-09" becoming "09/03".
    daily.push_back({{"label", day.substr(8, 2) + "/" + day.substr(5, 2)}, {"os", os_value}, {"sales", sales_value}});
  }
  figures["daily"] = std::move(daily);
  figures["max_daily"] = max_daily;
  return figures;
}

// Both lists leave out inactive products, unlike the dashboard's low-stock figures, which count
// them.
json stock_figures(SQLite::Database& db) {
  json figures = json::object();
  figures["category_rows"] = store::query_rows(db,
                                               "SELECT category, COUNT(*) AS products, COALESCE(SUM(quantity), 0) "
                                               "AS units FROM stock_items WHERE active = 1 GROUP BY category "
                                               "ORDER BY units DESC, category");
  // Walks the partial index of the low products in display order and stops at the tenth active
  // one; `+active` keeps the planner from reading every active product through the listing index
  // and sorting them.
  // The columns the page and its export show, which the stock figures' counter follows.
  figures["low_items"] = store::query_rows(db,
                                           "SELECT id, name, sku, category, quantity, minimum_quantity, active "
                                           "FROM stock_items WHERE +active = 1 AND quantity <= minimum_quantity "
                                           "ORDER BY quantity, name, id LIMIT 10");
  return figures;
}

// Callers share one const object, so whoever needs to add keys must merge it into a copy, as
// report_values does.
std::shared_ptr<const json> shared_stock_figures(SQLite::Database& db) {
  // Units by category group every product: kept until a product's shown values change, not only
  // until the next commit (a sign-in, a setting, a message).
  static store::SharedFigure<json> shared({store::STOCK_FIGURES});
  return shared.get("", core::now_timestamp(),
                    [&] { return store::SharedFigure<json>::Computed{stock_figures(db), ""}; });
}

json report_figures(SQLite::Database& db, const std::string& month, const std::string& today) {
  json figures = period_figures(db, month, today);
  figures.update(stock_figures(db));
  return figures;
}

// Two units sold at 50 with a cost of 30, in a sale discounted by 5, give (50 - 30) × 2 - 5 = 35.
double sales_profit(SQLite::Database& db, const TextPrefix& period) {
  const double line_margin = store::query_number(db,
                                                 "SELECT SUM((i.unit_price - i.cost_price) * i.quantity) "
                                                 "FROM sale_items i JOIN sales s ON s.id = i.sale_id "
                                                 "WHERE s.created_at >= ? AND s.created_at < ? AND s.status = ?",
                                                 period.from, period.until, core::SALE_COMPLETED);
  // Summed apart from the lines: in the join above, a sale with three lines would have its
  // discount counted three times.
  const double discounts = store::query_number(
      db, "SELECT SUM(discount) FROM sales WHERE created_at >= ? AND created_at < ? AND status = ?", period.from,
      period.until, core::SALE_COMPLETED);
  return line_margin - discounts;
}

}  // namespace zv::finance
