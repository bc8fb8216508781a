// The monthly reports: one month's orders and sales, orders by status as a ring chart, best
// sellers, the current stock by category and low items, and the seven days ending today. Reads only.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace zv::finance {

// The month asked for when it is four digits, a dash and two digits ("2026-13" included);
// otherwise the current month.
std::string report_month(const std::string& asked, const std::string& current_month);

// The CSS conic gradient of the ring chart for status records with a whole-number "total":
// eight colours in turn, segments from the running start to its end with two decimals, and a
// plain grey ring when there is nothing to draw.
std::string build_donut_gradient(const nlohmann::json& status_rows);

// The values of the reports page for the month "YYYY-MM" and the day "YYYY-MM-DD" ending the
// seven-day series: the month's orders and sales, and the week's.
nlohmann::json period_figures(SQLite::Database& db, const std::string& month, const std::string& today);

// The stock values of the reports page, as they stand: units and products by category, and the ten
// lowest products at or below their minimum.
nlohmann::json stock_figures(SQLite::Database& db);

// stock_figures, kept between requests until a product's shown values change (by any connection or
// process); computed on `db` when not kept.
std::shared_ptr<const nlohmann::json> shared_stock_figures(SQLite::Database& db);

// Every value of the reports page, all computed afresh: period_figures and stock_figures.
nlohmann::json report_figures(SQLite::Database& db, const std::string& month, const std::string& today);

}  // namespace zv::finance
