// The cash book's totals are kept between requests and brought up to date from the rows added since;
// after every kind of write to the cash book, by this process or another one, they must equal the
// totals added up afresh, rounded to the cent, and so must the dashboard's balance. The dashboard's
// day and month figures move on at midnight and at the turn of the month.
#include "app/core/clock.h"
#include "app/core/money.h"
#include "app/finance/cash_book.h"
#include "app/finance/dashboard.h"
#include "support/test_support.h"

#include "other_process.h"

#include <gtest/gtest.h>

#include <functional>

namespace zv {
namespace {

constexpr const char* NOW = "2026-03-31T18:00:00";

class KeptCashTotals : public ::testing::Test {
 protected:
  void SetUp() override {
    core::pin_clock(NOW);
    SQLite::Database db = app.db();
    db.exec(R"(
      INSERT INTO cash_movements (id, kind, description, amount, created_at, deleted_at) VALUES
        (1, 'entrada', 'Venda', 150.10, '2026-03-01T10:00:00', NULL),
        (2, 'saida', 'Aluguel', 80.20, '2026-03-02T10:00:00', NULL),
        (3, 'entrada', 'Venda', 0.30, '2026-03-03T10:00:00', ''),
        (4, 'entrada', 'Lançada errado', 999, '2026-03-04T10:00:00', '2026-03-04T11:00:00'),
        (5, 'ajuste', 'Tipo antigo', 5.05, '2026-03-05T10:00:00', NULL);
      INSERT INTO stock_items (id, name, quantity, created_at) VALUES (1, 'Tela', 5, '2026-01-01T10:00:00');
      INSERT INTO sales (sale_number, payment_method, subtotal, discount, total, created_at) VALUES
        (1, 'Pix', 60, 5, 55, '2026-03-31T13:00:00');
      INSERT INTO sale_items (sale_id, stock_item_id, description, quantity, unit_price, cost_price, total_price)
        VALUES (1, 1, 'Tela', 1, 60, 20, 60);
    )");
  }
  void TearDown() override { core::pin_clock(std::nullopt); }

  void expect_kept_equals_fresh(const std::string& after) {
    SQLite::Database db = app.db();
    const finance::CashTotals fresh = finance::cash_totals(db);
    const finance::CashTotals kept = finance::shared_cash_totals();
    EXPECT_EQ(kept.entries, core::round_cents(fresh.entries)) << after;
    EXPECT_EQ(kept.exits, core::round_cents(fresh.exits)) << after;
    EXPECT_EQ(kept.balance, core::round_cents(fresh.balance)) << after;
    EXPECT_EQ(*finance::shared_dashboard_figures(core::today()),
              finance::dashboard_figures(db, core::today(), core::today().substr(0, 7)))
        << after;
  }

  test::TestApp app;
};

// Every kind of write the cash book can see; most change the totals.
const std::vector<std::pair<std::string, std::string>> WRITES = {
    {"entry added", "INSERT INTO cash_movements (kind, description, amount, created_at) VALUES "
                    "('entrada', 'x', 19.99, '2026-03-31T10:00:00')"},
    {"several rows in one commit",
     "INSERT INTO cash_movements (kind, description, amount, created_at) VALUES ('saida', 'x', 0.1, "
     "'2026-03-31T10:00:00'), ('entrada', 'x', 0.2, '2026-03-31T10:00:00'), ('entrada', 'x', 1234567.89, "
     "'2026-03-31T10:00:00')"},
    {"row added voided already", "INSERT INTO cash_movements (kind, description, amount, created_at, deleted_at) "
                                 "VALUES ('entrada', 'x', 500, '2026-03-31T10:00:00', '2026-03-31T10:01:00')"},
    {"nothing of the totals changed", "UPDATE cash_movements SET description = 'Venda balcão' WHERE id = 1"},
    {"row voided", "UPDATE cash_movements SET deleted_at = '2026-03-31T11:00:00', deletion_reason = 'x' WHERE id = 1"},
    {"voiding undone the old way", "UPDATE cash_movements SET deleted_at = '' WHERE id = 4"},
    {"amount corrected", "UPDATE cash_movements SET amount = 85.25 WHERE id = 2"},
    {"kind corrected", "UPDATE cash_movements SET kind = 'entrada' WHERE id = 5"},
    {"row deleted", "DELETE FROM cash_movements WHERE id = 3"},
    {"row added under a lower id", "INSERT INTO cash_movements (id, kind, description, amount, created_at) VALUES "
                                   "(3, 'entrada', 'x', 42.42, '2026-03-31T12:00:00')"},
    {"row replaced in place", "INSERT OR REPLACE INTO cash_movements (id, kind, description, amount, created_at) "
                              "VALUES (2, 'saida', 'x', 1.01, '2026-03-31T12:00:00')"},
    // Fractions of a cent, as another program might write them: their sum is what is rounded.
    {"fraction of a cent", "INSERT INTO cash_movements (kind, description, amount, created_at) VALUES "
                           "('entrada', 'x', 0.004, '2026-03-31T13:00:00')"},
    {"another fraction", "INSERT INTO cash_movements (kind, description, amount, created_at) VALUES "
                         "('entrada', 'x', 0.004, '2026-03-31T13:00:00')"},
    {"a third fraction", "INSERT INTO cash_movements (kind, description, amount, created_at) VALUES "
                         "('saida', 'x', 0.0121, '2026-03-31T13:00:00')"},
    {"sale cancelled", "UPDATE sales SET status = 'Cancelada' WHERE id = 1; INSERT INTO cash_movements (kind, "
                       "description, amount, source_type, source_id, created_at) VALUES ('saida', 'x', 55, "
                       "'sale_cancel', 1, '2026-03-31T14:00:00')"},
    {"every row deleted", "DELETE FROM cash_movements"},
    {"first row of an empty book", "INSERT INTO cash_movements (kind, description, amount, created_at) VALUES "
                                   "('entrada', 'x', 10, '2026-03-31T15:00:00')"},
};

TEST_F(KeptCashTotals, EqualFreshTotalsAfterEveryWriteOfThisProcess) {
  expect_kept_equals_fresh("the first reading");
  for (const auto& [kind, sql] : WRITES) {
    {
      SQLite::Database db = app.db();
      db.exec(sql);
    }
    expect_kept_equals_fresh("after: " + kind);
  }
}

TEST_F(KeptCashTotals, EqualFreshTotalsAfterEveryWriteOfAnotherProcess) {
  expect_kept_equals_fresh("the first reading");
  for (const auto& [kind, sql] : WRITES) {
    test::write_from_another_process(app.paths().db_path.string(), sql);
    expect_kept_equals_fresh("after another process's " + kind);
  }
}

// The program's own writers, and a long run of additions each read in turn: the kept sums stay those
// of the whole book to the cent.
TEST_F(KeptCashTotals, StayToTheCentOverManyAddedRows) {
  const double amounts[] = {0.1, 0.2, 19.99, 0.07, 1234.56, 0.3, 99999.99};
  for (int i = 0; i < 140; ++i) {
    SQLite::Database db = app.db();
    const std::string kind = i % 3 == 2 ? finance::CASH_OUT : finance::CASH_IN;
    finance::record_manual_entry(db, kind, "x", amounts[i % 7], std::nullopt, NOW);
    if (i % 20 == 19) {  // now and then a row is voided: the sums are added up afresh
      const int64_t id = db.execAndGet("SELECT MIN(id) FROM cash_movements WHERE deleted_at IS NULL").getInt64();
      finance::void_movement(db, id, "Lançada em duplicidade", std::nullopt, NOW);
    }
    expect_kept_equals_fresh("after row " + std::to_string(i));
  }
}

TEST_F(KeptCashTotals, DashboardMovesOnAtMidnightAndAtTheTurnOfTheMonth) {
  struct Moment {
    const char* now;
    int64_t total_month;  // orders of the month
    int64_t received_today;
    double month_profit;  // the sale of 2026-03-31: 60 − 20 − 5
  };
  {
    SQLite::Database db = app.db();
    db.exec(R"(
      INSERT INTO clients (id, name, phone, created_at) VALUES (1, 'Ana', '', '2026-01-02T10:00:00');
      INSERT INTO devices (id, client_id, brand, model, created_at) VALUES (1, 1, 'LG', 'K62', '2026-01-02T10:00:00');
      INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, created_at, updated_at) VALUES
        (125, 1, 1, 'Em Reparo', 100, '2026-03-31T09:00:00', '2026-03-31T09:00:00'),
        (126, 1, 1, 'Em Reparo', 100, '2026-04-01T09:00:00', '2026-04-01T09:00:00');
    )");
  }
  for (const Moment& m : std::vector<Moment>{{"2026-03-31T08:00:00", 1, 1, 35},
                                             {"2026-03-31T23:59:59", 1, 1, 35},
                                             {"2026-04-01T00:00:00", 1, 1, 0},
                                             {"2026-04-02T00:00:00", 1, 0, 0},
                                             {"2026-03-31T12:00:00", 1, 1, 35}}) {  // a clock set back
    core::pin_clock(m.now);
    const auto figures = finance::shared_dashboard_figures(core::today());
    EXPECT_EQ((*figures)["total_month"], m.total_month) << m.now;
    EXPECT_EQ((*figures)["received_today"], m.received_today) << m.now;
    EXPECT_EQ((*figures)["month_profit"], m.month_profit) << m.now;
    expect_kept_equals_fresh(m.now);
  }
}

}  // namespace
}  // namespace zv
