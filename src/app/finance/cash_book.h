// The cash book: one row per money event, voided with a reason and never deleted. Its totals are
// the one rule for the cash balance, here and on the dashboard. Writers never commit.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zv::finance {

using json = nlohmann::json;

inline constexpr const char* CASH_IN = "entrada";
inline constexpr const char* CASH_OUT = "saida";
inline constexpr const char* SOURCE_MANUAL = "manual";
inline constexpr const char* SOURCE_SALE = "sale";
inline constexpr const char* SOURCE_SALE_CANCEL = "sale_cancel";
inline constexpr int LIVE_LIST_SIZE = 100;
inline constexpr int VOIDED_LIST_SIZE = 30;

// A row counts until it is voided; older files may hold an empty text instead of NULL.
inline constexpr const char* LIVE_ROW = "(deleted_at IS NULL OR deleted_at = '')";

struct CashTotals {
  double entries = 0;
  double exits = 0;
  double balance = 0;  // entries minus every other row
};

struct CashEntry {
  std::string kind;
  std::string description;
  double amount = 0;
  std::string source_type = SOURCE_MANUAL;
  std::optional<int64_t> source_id;
  std::optional<int64_t> created_by;
  std::string created_at;
};

// Totals over the rows that are not voided, over the whole history.
CashTotals cash_totals(SQLite::Database& db);
// The same totals rounded to the cent, shared between requests: reused while no row of the cash
// book changed, brought up to date from the rows added since when rows were only added, and added
// up afresh after any other change (a voiding, an edit or a deletion, by whichever program).
CashTotals shared_cash_totals();
json totals_json(const CashTotals& totals);

// Inserts one row (is_demo 0); answers its id.
int64_t insert_cash_movement(SQLite::Database& db, const CashEntry& entry);

// The live rows, newest first, with created_by_name; the voided rows, latest voiding first, with
// deleted_by_name. A limit below 1 lists them all (the exports).
json live_movements(SQLite::Database& db, int limit = LIVE_LIST_SIZE);
json voided_movements(SQLite::Database& db, int limit = VOIDED_LIST_SIZE);

// "entrada" or "saida"; any other text is an exit.
std::string manual_kind(const std::string& kind);

// A manual entry with its log entry "finance_create". Throws UserError "Informe um valor maior que
// zero." for an amount of 0 or less, writing nothing.
int64_t record_manual_entry(SQLite::Database& db, const std::string& kind, const std::string& description,
                            double amount, std::optional<int64_t> user_id, const std::string& now);

// Voids a live row with its log entry "finance_delete". Throws UserError for an empty reason and for
// a row that is missing or voided already, writing nothing.
void void_movement(SQLite::Database& db, int64_t movement_id, const std::string& reason,
                   std::optional<int64_t> user_id, const std::string& now);

}  // namespace zv::finance
