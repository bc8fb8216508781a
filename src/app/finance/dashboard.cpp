#include "app/finance/dashboard.h"

#include "app/core/clock.h"
#include "app/core/money.h"
#include "app/core/statuses.h"
#include "app/finance/cash_book.h"
#include "app/finance/periods.h"
#include "app/store/data_version.h"
#include "app/store/db.h"

namespace zv::finance {
namespace {

int64_t count(SQLite::Database& db, const std::string& sql, const TextPrefix& period) {
  return static_cast<int64_t>(store::query_number(db, sql, period.from, period.until));
}

int64_t count(SQLite::Database& db, const std::string& sql, const std::string& argument) {
  return static_cast<int64_t>(store::query_number(db, sql, argument));
}

int64_t orders_with_status(SQLite::Database& db, const std::string& status) {
  return count(db, "SELECT COUNT(*) FROM service_orders WHERE status = ?", status);
}

// The four status counts, read fresh.
nlohmann::json status_figures(SQLite::Database& db) {
  return {{"analysis", orders_with_status(db, core::STATUS_ANALYSIS)},
          {"waiting", orders_with_status(db, core::STATUS_AWAITING_PART)},
          {"ready", orders_with_status(db, core::STATUS_READY)},
          {"repair_count", orders_with_status(db, core::STATUS_REPAIR)}};
}

// The status counts step through every order of four statuses, the dashboard's costliest reading on a
// big shop: shared until orders come or go or a status changes, rather than counted again after every
// commit (a sign-in, a setting, a sale).
std::shared_ptr<const nlohmann::json> shared_status_figures(SQLite::Database& db) {
  static store::SharedFigure<nlohmann::json> shared({store::ORDER_COUNTS});
  return shared.get("", core::now_timestamp(),
                    [&] { return store::SharedFigure<nlohmann::json>::Computed{status_figures(db), ""}; });
}

// The low-stock count and the five lowest products (the columns the dashboard shows), read fresh.
// Products removed from the catalogue still count: their shelf may still hold the low stock.
nlohmann::json low_stock_figures(SQLite::Database& db) {
  return {{"low_stock", static_cast<int64_t>(store::query_number(
                            db, "SELECT COUNT(*) FROM stock_items WHERE quantity <= minimum_quantity"))},
          {"low_items", store::query_rows(db,
                                          "SELECT id, name, active, category, brand, model, quantity, minimum_quantity "
                                          "FROM stock_items WHERE quantity <= minimum_quantity "
                                          "ORDER BY quantity, name, id LIMIT 5")}};
}

// Kept until a product's shown values change, like the reports page's stock figures.
std::shared_ptr<const nlohmann::json> shared_low_stock_figures(SQLite::Database& db) {
  static store::SharedFigure<nlohmann::json> shared({store::STOCK_FIGURES});
  return shared.get("", core::now_timestamp(),
                    [&] { return store::SharedFigure<nlohmann::json>::Computed{low_stock_figures(db), ""}; });
}

// The figures read afresh after every commit, added to `figures` (the status counts and the low
// stock, fresh or kept); the caller adds the cash balance.
nlohmann::json figures_but_cash(SQLite::Database& db, const std::string& today_text, const std::string& month_text,
                                nlohmann::json figures) {
  const TextPrefix today(today_text);
  const TextPrefix month(month_text);
  figures["received_today"] =
      count(db, "SELECT COUNT(*) FROM service_orders WHERE created_at >= ? AND created_at < ?", today);
  figures["total_month"] =
      count(db, "SELECT COUNT(*) FROM service_orders WHERE created_at >= ? AND created_at < ?", month);

  const double order_takings =
      store::query_number(db, "SELECT SUM(quote_value) FROM service_orders WHERE created_at >= ? AND created_at < ?",
                          today.from, today.until);
  const double sale_takings = store::query_number(
      db, "SELECT SUM(total) FROM sales WHERE created_at >= ? AND created_at < ? AND status = ?", today.from,
      today.until, core::SALE_COMPLETED);
  figures["billed"] = order_takings + sale_takings;
  figures["sales_today"] = static_cast<int64_t>(
      store::query_number(db, "SELECT COUNT(*) FROM sales WHERE created_at >= ? AND created_at < ? AND status = ?",
                          today.from, today.until, core::SALE_COMPLETED));

  figures["month_profit"] = sales_profit(db, month);

  figures["recent"] = store::query_rows(db,
                                        "SELECT o.*, c.name AS client_name, c.phone AS phone, d.brand AS brand, "
                                        "d.model AS model FROM service_orders o "
                                        "LEFT JOIN clients c ON c.id = o.client_id "
                                        "LEFT JOIN devices d ON d.id = o.device_id "
                                        "ORDER BY o.created_at DESC, o.id DESC LIMIT 5");
  return figures;
}

}  // namespace

nlohmann::json dashboard_figures(SQLite::Database& db, const std::string& today, const std::string& month) {
  nlohmann::json kept_parts = status_figures(db);
  kept_parts.update(low_stock_figures(db));
  nlohmann::json figures = figures_but_cash(db, today, month, std::move(kept_parts));
  figures["cash"] = core::round_cents(cash_totals(db).balance);
  return figures;
}

std::shared_ptr<const nlohmann::json> shared_dashboard_figures(const std::string& today) {
  static store::SharedFigure<nlohmann::json> shared;
  return shared.get(today, core::now_timestamp(), [&] {
    nlohmann::json figures;
    {
      store::Connection db = store::get_db();
      nlohmann::json kept_parts = *shared_status_figures(db);
      kept_parts.update(*shared_low_stock_figures(db));
      figures = figures_but_cash(db, today, today.substr(0, 7), std::move(kept_parts));
    }
    // The balance adds up the whole cash book: kept, and brought up to date from the rows added.
    figures["cash"] = shared_cash_totals().balance;
    return store::SharedFigure<nlohmann::json>::Computed{std::move(figures), ""};
  });
}

}  // namespace zv::finance
