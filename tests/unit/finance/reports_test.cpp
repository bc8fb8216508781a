/*
 * Checks the finance report: the donut chart's gradient text, the choice of month and the figures
 * read from the database. The first two are plain calls run over tables of cases. The rest start
 * from a fixture that writes orders, sales, sale lines and products straight into the tables, then
 * ask for one report by month and current day and compare its JSON. The month bounds the order and
 * sale totals, while the daily series and the stock figures do not depend on it.
 */
#include "app/finance/reports.h"
#include "app/store/db.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace zv::finance {
namespace {

using json = nlohmann::json;

// The label comes from the position, zeros included, so statuses({1, 0, 1}) gives S0, S1 and S2
// with totals 1, 0 and 1.
json statuses(std::initializer_list<int> totals) {
  json rows = json::array();
  int i = 0;
  for (int total : totals) rows.push_back({{"status", "S" + std::to_string(i++)}, {"total", total}});
  return rows;
}

// Both ends of a slice are rounded from the running total, not added up from rounded widths: with
// three equal totals the second slice ends at 2/3, 66.67%, where 33.33 + 33.33 would give 66.66%.
// The palette has eight colours, so the ninth slice starts again at the first. No rows and only
// zero totals both give the flat ring, as there is no sum to divide by.
TEST(DonutGradient, SegmentsFollowThePaletteAndTheRunningStart) {
  const struct {
    json rows;
    std::string expected;
  } cases[] = {
      {json::array(), "conic-gradient(#e7ebef 0 100%)"},
      {statuses({0, 0}), "conic-gradient(#e7ebef 0 100%)"},
      {statuses({4}), "conic-gradient(#2478df 0.00% 100.00%)"},
      {statuses({3, 1}), "conic-gradient(#2478df 0.00% 75.00%,#f6b800 75.00% 100.00%)"},
      {statuses({1, 1, 1}),
       "conic-gradient(#2478df 0.00% 33.33%,#f6b800 33.33% 66.67%,#ff8500 66.67% 100.00%)"},
      // A zero total is skipped but uses up its colour.
      {statuses({1, 0, 1}), "conic-gradient(#2478df 0.00% 50.00%,#ff8500 50.00% 100.00%)"},
      {statuses({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
       "conic-gradient(#2478df 0.00% 10.00%,#f6b800 10.00% 20.00%,#ff8500 20.00% 30.00%,#2aa9b5 30.00% 40.00%,"
       "#32a852 40.00% 50.00%,#7144c5 50.00% 60.00%,#e5484d 60.00% 70.00%,#8190a0 70.00% 80.00%,"
       "#2478df 80.00% 90.00%,#f6b800 90.00% 100.00%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows.dump());
    EXPECT_EQ(build_donut_gradient(c.rows), c.expected);
  }
}

// Only the shape is checked, not the calendar: 2026-13 passes through, while a missing digit, a
// slash, a full date or a leading space falls back to the second argument.
TEST(ReportMonth, OnlyFourDigitsADashAndTwoDigitsAreTaken) {
  const struct {
    std::string asked, expected;
  } cases[] = {
      {"2026-02", "2026-02"}, {"2026-13", "2026-13"}, {"", "2026-03"},       {"2026-2", "2026-03"},
      {"março", "2026-03"},   {"2026/02", "2026-03"}, {"2026-02-01", "2026-03"}, {"226-02", "2026-03"},
      {" 2026-02", "2026-03"},
  };
  for (const auto& c : cases) EXPECT_EQ(report_month(c.asked, "2026-03"), c.expected) << c.asked;
}

// Gives each test its own database with one client and one device, the rows that order() refers
// to.
class ReportFigures : public ::testing::Test {
 protected:
  ReportFigures() : app_(std::make_unique<test::TestApp>()), db(app_->db()) {
    store::execute(db, "INSERT INTO clients (id, name, phone, created_at) VALUES (1, 'Ana', '1', '2026-01-01T10:00:00')");
    store::execute(db, "INSERT INTO devices (id, client_id, brand, model, created_at) VALUES (1, 1, 'A', 'B', '2026-01-01T10:00:00')");
  }

  // The counter is static, so numbers go on rising across tests in one run; the first is 201, and
  // no test here expects a particular one.
  void order(const std::string& status, double quote, const std::string& created_at) {
    static int64_t number = 200;
    store::execute(db,
                   "INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, created_at,"
                   " updated_at) VALUES (?, 1, 1, ?, ?, ?, ?)",
                   ++number, status, quote, created_at, created_at);
  }
  // Takes the total after discount and rebuilds the subtotal from it: a total of 90 with a
  // discount of 10 is stored with subtotal 100. The id returned is what line() needs to attach
  // items.
  int64_t sale(const std::string& status, double total, double discount, const std::string& created_at) {
    static int64_t number = 0;
    store::execute(db,
                   "INSERT INTO sales (sale_number, payment_method, subtotal, discount, total, status, created_at)"
                   " VALUES (?, 'Pix', ?, ?, ?, ?, ?)",
                   ++number, total + discount, discount, total, status, created_at);
    return db.getLastInsertRowid();
  }
  // Writes only the sold line; the quantity in stock_items stays as product() set it, so the stock
  // figures below ignore what was sold.
  void line(int64_t sale_id, int64_t product, const std::string& description, int64_t quantity, double price,
            double cost) {
    store::execute(db,
                   "INSERT INTO sale_items (sale_id, stock_item_id, description, quantity, unit_price, cost_price,"
                   " total_price) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   sale_id, product, description, quantity, price, cost, price * static_cast<double>(quantity));
  }
  int64_t product(const std::string& name, const std::string& category, int64_t quantity, int64_t minimum,
                  int64_t active = 1) {
    store::execute(db,
                   "INSERT INTO stock_items (name, category, quantity, minimum_quantity, active, created_at)"
                   " VALUES (?, ?, ?, ?, ?, '2026-01-01T10:00:00')",
                   name, category, quantity, minimum, active);
    return db.getLastInsertRowid();
  }

  // Declared before db, which is opened from it: built first and destroyed last.
  std::unique_ptr<test::TestApp> app_;
  SQLite::Database db;
};

TEST_F(ReportFigures, AnEmptyShopReportsZerosAndAFlatWeek) {
  const json figures = report_figures(db, "2026-03", "2026-03-15");
  EXPECT_EQ(figures["os_summary"], json::parse(R"({"total": 0, "revenue": 0.0})"));
  EXPECT_EQ(figures["sales_summary"], json::parse(R"({"total": 0, "revenue": 0.0, "discounts": 0.0})"));
  EXPECT_DOUBLE_EQ(figures["profit"].get<double>(), 0.0);
  EXPECT_TRUE(figures["status_rows"].empty());
  EXPECT_EQ(figures["donut_gradient"], "conic-gradient(#e7ebef 0 100%)");
  EXPECT_TRUE(figures["top_products"].empty());
  ASSERT_EQ(figures["daily"].size(), 7u);
  // Seven days ending on the day given, that day included: 15/03 back to 09/03.
  EXPECT_EQ(figures["daily"][0]["label"], "09/03");
  EXPECT_EQ(figures["daily"][6]["label"], "15/03");
  for (const json& day : figures["daily"]) {
    EXPECT_DOUBLE_EQ(day["os"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(day["sales"].get<double>(), 0.0);
  }
  EXPECT_DOUBLE_EQ(figures["max_daily"].get<double>(), 1.0);
}

TEST_F(ReportFigures, CompletedSalesCountAndCancelledOrdersToo) {
  const int64_t film = product("Película", "Acessório", 10, 2);
  // Same name as the first but another id: stock counts two products, the sales ranking one.
  const int64_t other_film = product("Película", "Acessório", 1, 0);
  product("Tela antiga", "Peça", 0, 5, /*active=*/0);  // removed: in no stock figure
  product("Bateria", "Peça", 1, 3);

  order("Cancelado", 100, "2026-03-14T10:00:00");
  order("Entregue", 250, "2026-03-14T11:00:00");
  // Inside March but before 09/03, so it counts in the month's totals and not in the daily series.
  order("Entregue", 50, "2026-03-02T11:00:00");
  order("Recebido", 999, "2026-02-28T23:59:59");  // last month
  const int64_t kept = sale("Concluída", 90, 10, "2026-03-15T09:00:00");
  line(kept, film, "Película", 2, 30, 10);
  line(kept, other_film, "Película", 1, 40, 15);
  // Its 500 must reach neither revenue, profit, ranking nor the day's sales.
  const int64_t cancelled = sale("Cancelada", 500, 0, "2026-03-15T10:00:00");
  line(cancelled, film, "Capinha", 5, 100, 50);

  const json figures = report_figures(db, "2026-03", "2026-03-15");
  EXPECT_EQ(figures["os_summary"]["total"], 3);
  // 100 + 250 + 50: the cancelled order's quote is part of the revenue.
  EXPECT_DOUBLE_EQ(figures["os_summary"]["revenue"].get<double>(), 400.0);
  EXPECT_EQ(figures["sales_summary"]["total"], 1);
  EXPECT_DOUBLE_EQ(figures["sales_summary"]["revenue"].get<double>(), 90.0);
  EXPECT_DOUBLE_EQ(figures["sales_summary"]["discounts"].get<double>(), 10.0);
  // (30 − 10) × 2 + (40 − 15) × 1 − 10
  EXPECT_DOUBLE_EQ(figures["profit"].get<double>(), 55.0);
  EXPECT_EQ(figures["status_rows"], json::parse(R"([{"status": "Entregue", "total": 2}, {"status": "Cancelado", "total": 1}])"));
  EXPECT_EQ(figures["donut_gradient"], "conic-gradient(#2478df 0.00% 66.67%,#f6b800 66.67% 100.00%)");
  // Lines are grouped by description: 2 × 30 + 1 × 40 = 100, with the sale's discount not taken
  // off.
  EXPECT_EQ(figures["top_products"], json::parse(R"([{"description": "Película", "quantity": 3, "total": 100.0}])"));
  EXPECT_EQ(figures["category_rows"],
            json::parse(R"([{"category": "Acessório", "products": 2, "units": 11}, {"category": "Peça", "products": 1, "units": 1}])"));
  ASSERT_EQ(figures["low_items"].size(), 1u);
  EXPECT_EQ(figures["low_items"][0]["name"], "Bateria");

  const json& daily = figures["daily"];
  EXPECT_DOUBLE_EQ(daily[5]["os"].get<double>(), 350.0);  // 14/03, the cancelled order included
  EXPECT_DOUBLE_EQ(daily[6]["sales"].get<double>(), 90.0);
  EXPECT_DOUBLE_EQ(daily[6]["os"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(figures["max_daily"].get<double>(), 350.0);

  // Another month's report keeps the same week and stock, and month 13 finds no order or sale.
  const json thirteen = report_figures(db, "2026-13", "2026-03-15");
  EXPECT_EQ(thirteen["month"], "2026-13");
  EXPECT_EQ(thirteen["os_summary"]["total"], 0);
  EXPECT_EQ(thirteen["sales_summary"]["total"], 0);
  EXPECT_TRUE(thirteen["status_rows"].empty());
  EXPECT_EQ(thirteen["daily"], daily);
  EXPECT_EQ(thirteen["category_rows"], figures["category_rows"]);
}

// The ten lowest active products, by quantity, name and id; removed products take no place.
TEST_F(ReportFigures, LowStockListsTheTenLowestActiveProducts) {
  product("Antiga", "Peça", 0, 5, /*active=*/0);  // would come first
  product("Antiga", "Peça", 0, 5, /*active=*/0);  // would come first
  // Names run down from Peça 11 to Peça 0 while quantities cycle 0, 1, 2, so insertion order
  // cannot pass for the expected order. Four products get each quantity, all below the minimum of
  // 3.
  for (int i = 0; i < 12; ++i) product("Peça " + std::to_string(11 - i), "Peça", i % 3, 3);
  product("Cheia", "Peça", 9, 3);  // above its minimum
  // Thirteenth candidate and fifth with quantity 0: five zeros and four ones leave one place for a
  // quantity of 2, which goes to Peça 0.
  const int64_t twin = product("Peça 2", "Peça", 0, 3);

  const json items = report_figures(db, "2026-03", "2026-03-15")["low_items"];
  std::vector<std::pair<std::string, int64_t>> low;
  for (const json& item : items) low.emplace_back(item["name"], item["quantity"]);
  // Names compare as text, so Peça 11 comes before Peça 2 and Peça 1 before Peça 10.
  EXPECT_EQ(low, (std::vector<std::pair<std::string, int64_t>>{{"Peça 11", 0}, {"Peça 2", 0}, {"Peça 2", 0},
                                                                {"Peça 5", 0}, {"Peça 8", 0}, {"Peça 1", 1},
                                                                {"Peça 10", 1}, {"Peça 4", 1}, {"Peça 7", 1},
                                                                {"Peça 0", 2}}));
  // Of two equal names, the earlier product first.
  EXPECT_LT(items[1]["id"].get<int64_t>(), twin);
  EXPECT_EQ(items[2]["id"].get<int64_t>(), twin);
}

TEST_F(ReportFigures, TheWeekCrossesMonthAndYearEnds) {
  order("Recebido", 10, "2025-12-29T08:00:00");
  order("Recebido", 20, "2026-01-02T23:59:59");
  const json daily = report_figures(db, "2026-01", "2026-01-02")["daily"];
  std::vector<std::string> labels;
  for (const json& d : daily) labels.push_back(d["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"27/12", "28/12", "29/12", "30/12", "31/12", "01/01", "02/01"}));
  EXPECT_DOUBLE_EQ(daily[2]["os"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(daily[6]["os"].get<double>(), 20.0);
}

}  // namespace
}  // namespace zv::finance
