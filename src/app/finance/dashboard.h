// The start page's figures: the day's intake and takings, orders waiting by stage, the month's
// order count and sales profit, the cash balance, low stock and the latest orders. Reads only.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace zv::finance {

// Every dashboard value by name, for the day "YYYY-MM-DD" and the month "YYYY-MM" given; the cash
// balance rounded to the cent.
nlohmann::json dashboard_figures(SQLite::Database& db, const std::string& today, const std::string& month);
// The same for the day given and its month, shared between requests until the database changes.
std::shared_ptr<const nlohmann::json> shared_dashboard_figures(const std::string& today);

}  // namespace zv::finance
