// The reports page's stock figures (units by category, the lowest products) are kept until a
// product's shown values change; after every kind of write to the catalogue, by this process or
// another one, they must equal the figures read afresh.
#include "app/finance/reports.h"
#include "support/test_support.h"

#include "other_process.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

class KeptReportStock : public ::testing::Test {
 protected:
  void SetUp() override {
    SQLite::Database db = app.db();
    db.exec(R"(
      INSERT INTO stock_items (id, name, sku, category, quantity, minimum_quantity, active, created_at) VALUES
        (1, 'Tela A12', 'T1', 'Peça', 1, 2, 1, '2026-01-01T10:00:00'),
        (2, 'Bateria', 'B1', 'Peça', 8, 2, 1, '2026-01-01T10:00:00'),
        (3, 'Película', 'P1', 'Acessório', 0, 5, 1, '2026-01-01T10:00:00'),
        (4, 'Capinha antiga', 'C1', 'Acessório', 0, 1, 0, '2026-01-01T10:00:00');
    )");
  }

  void expect_kept_equals_fresh(const std::string& after) {
    SQLite::Database db = app.db();
    EXPECT_EQ(*finance::shared_stock_figures(db), finance::stock_figures(db)) << after;
  }

  test::TestApp app;
};

// Every kind of write the stock figures can see, and some they cannot.
const std::vector<std::pair<std::string, std::string>> WRITES = {
    {"product added below its minimum", "INSERT INTO stock_items (name, category, quantity, minimum_quantity, "
                                        "created_at) VALUES ('Conector', 'Peça', 0, 1, '2026-03-01T10:00:00')"},
    {"units sold", "UPDATE stock_items SET quantity = quantity - 1 WHERE id = 2"},
    {"units received", "UPDATE stock_items SET quantity = 6 WHERE id = 1"},
    {"minimum raised", "UPDATE stock_items SET minimum_quantity = 10 WHERE id = 2"},
    {"renamed", "UPDATE stock_items SET name = 'Bateria A12', sku = 'B2' WHERE id = 2"},
    {"price changed", "UPDATE stock_items SET sale_price = 10, cost_price = 4 WHERE id = 1"},
    {"category changed", "UPDATE stock_items SET category = 'Celular' WHERE id = 3"},
    {"removed from the catalogue", "UPDATE stock_items SET active = 0 WHERE id = 3"},
    {"brought back", "UPDATE stock_items SET active = 1 WHERE id = 4"},
    {"deleted", "DELETE FROM stock_items WHERE id = 1"},
    {"a write elsewhere", "INSERT INTO audit_log (action, entity_type, details, created_at) VALUES "
                          "('x', 'x', 'x', '2026-03-01T10:00:00')"},
    {"every product deleted", "DELETE FROM stock_items"},
};

TEST_F(KeptReportStock, EqualFreshFiguresAfterEveryWriteOfThisProcess) {
  expect_kept_equals_fresh("the first reading");
  for (const auto& [kind, sql] : WRITES) {
    {
      SQLite::Database db = app.db();
      db.exec(sql);
    }
    expect_kept_equals_fresh("after: " + kind);
  }
}

TEST_F(KeptReportStock, EqualFreshFiguresAfterEveryWriteOfAnotherProcess) {
  expect_kept_equals_fresh("the first reading");
  for (const auto& [kind, sql] : WRITES) {
    test::write_from_another_process(app.paths().db_path.string(), sql);
    expect_kept_equals_fresh("after another process's " + kind);
  }
}

// Requests share one computation until a product's shown values change; commits elsewhere keep it.
TEST_F(KeptReportStock, ReusedUntilAProductChanges) {
  SQLite::Database db = app.db();
  const auto first = finance::shared_stock_figures(db);
  EXPECT_EQ(finance::shared_stock_figures(db), first);
  db.exec("UPDATE app_settings SET setting_value = 'Loja' WHERE setting_key = 'company_name'");
  db.exec("UPDATE stock_items SET sale_price = 99 WHERE id = 2");
  EXPECT_EQ(finance::shared_stock_figures(db), first) << "a setting and an unshown price keep the figures";
  db.exec("UPDATE stock_items SET quantity = 3 WHERE id = 2");
  const auto after = finance::shared_stock_figures(db);
  EXPECT_NE(after, first);
  EXPECT_EQ((*after)["category_rows"], finance::stock_figures(db)["category_rows"]);
}

}  // namespace
}  // namespace zv
