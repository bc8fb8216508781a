// The start page's figures: the day's intake and takings, orders waiting by stage, the month's
// order count and sales profit, the cash balance, low stock and the latest orders. Reads only.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <string>

namespace zv::finance {

// Every dashboard value by name, for the day "YYYY-MM-DD" and the month "YYYY-MM" given.
nlohmann::json dashboard_figures(SQLite::Database& db, const std::string& today, const std::string& month);

}  // namespace zv::finance
