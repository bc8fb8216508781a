/*
 * Runs cash book operations against the database of a test application and checks the refusal
 * texts, stored rows, totals and audit log. Changes to the book mostly go through attempt(), which
 * commits accepted work and turns a refusal into its text, and expect_totals() then reads the
 * result back over the same connection. Rows come from manual entries, from direct inserts and
 * from a real sale, to show that voiding treats them alike. The steps of a test build on each
 * other, so each expected total depends on the ones before it.
 */
#include "app/core/errors.h"
#include "app/finance/cash_book.h"
#include "app/sales/sale.h"
#include "app/store/db.h"
#include "support/test_support.h"

#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>

#include <memory>

namespace zv::finance {
namespace {

// The operations receive their time from the caller, which keeps the stored dates predictable.
constexpr const char* NOW = "2026-03-15T10:00:00";

class CashBookTest : public ::testing::Test {
 protected:
  CashBookTest() : app_(std::make_unique<test::TestApp>()), db(app_->db()) {}

  // A refusal's text, or "" when the work went through (and was committed).
  template <class Work>
  std::string attempt(Work work) {
    try {
      // A transaction destroyed without commit() rolls back. When work() throws, that happens
      // before the handler below runs, so a refused operation leaves no partial rows. Exceptions
      // other than UserError pass through and fail the test.
      SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
      work();
      transaction.commit();
    } catch (const UserError& error) {
      return error.what();
    }
    return "";
  }

  void expect_totals(double entries, double exits, double balance) {
    const CashTotals totals = cash_totals(db);
    EXPECT_DOUBLE_EQ(totals.entries, entries);
    EXPECT_DOUBLE_EQ(totals.exits, exits);
    EXPECT_DOUBLE_EQ(totals.balance, balance);
  }

  // Must stay declared before db, which is initialised from it. Members are destroyed in reverse
  // order, so the connection closes before the application goes away.
  std::unique_ptr<test::TestApp> app_;
  SQLite::Database db;
};

// Only the exact text "entrada" makes an entry; other kinds, including "Entrada" and an empty one,
// are stored as "saida". The amount must be above zero. 2.675 has no exact binary form and is held
// slightly below that value, so the log shows 2.67.
TEST_F(CashBookTest, ManualEntriesFollowTheirRules) {
  const struct {
    std::string kind;
    double amount;
    std::string error;  // "" when accepted
    std::string stored_kind;
    std::string details;
  } cases[] = {
      {"entrada", 150, "", "entrada", "entrada: 150.00"},
      {"saida", 30.5, "", "saida", "saida: 30.50"},
      {"outro", 10, "", "saida", "saida: 10.00"},
      {"Entrada", 10, "", "saida", "saida: 10.00"},
      {"", 2.675, "", "saida", "saida: 2.67"},
      {"entrada", 0, "Informe um valor maior que zero.", "", ""},
      {"entrada", -5, "Informe um valor maior que zero.", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.amount));
    // Taken before the attempt so that a refused entry can be shown to add no row.
    const int64_t before = static_cast<int64_t>(store::query_number(db, "SELECT COUNT(*) FROM cash_movements"));
    int64_t id = 0;
    EXPECT_EQ(attempt([&] { id = record_manual_entry(db, c.kind, "Compra", c.amount, std::nullopt, NOW); }), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM cash_movements"), before);
      continue;
    }
    const json row = *store::query_row(db, "SELECT * FROM cash_movements WHERE id = ?", id);
    EXPECT_EQ(row["kind"], c.stored_kind);
    EXPECT_EQ(row["source_type"], "manual");
    EXPECT_TRUE(row["source_id"].is_null());
    EXPECT_EQ(row["is_demo"], 0);
    // The movement's id links it to its audit record, so the entry and its log are checked as a
    // pair.
    const json log = *store::query_row(db, "SELECT * FROM audit_log WHERE entity_id = ? AND action = 'finance_create'", id);
    EXPECT_EQ(log["details"], c.details);
    EXPECT_EQ(log["entity_type"], "cash_movement");
  }
}

TEST_F(CashBookTest, TotalsCountLiveRowsOnlyAndVoidingIsOnceWithAReason) {
  expect_totals(0, 0, 0);
  int64_t in = 0, out = 0;
  // The returned text is dropped here; a refusal would show up in the totals that follow.
  attempt([&] { in = record_manual_entry(db, "entrada", "Troco inicial", 100, std::nullopt, NOW); });
  attempt([&] { out = record_manual_entry(db, "saida", "Compra de cola", 30, std::nullopt, NOW); });
  expect_totals(100, 30, 70);

  EXPECT_EQ(attempt([&] { void_movement(db, out, "", std::nullopt, NOW); }),
            "Informe o motivo da exclusão da movimentação.");
  expect_totals(100, 30, 70);
  // The time differs from NOW so that deleted_at can be traced to this call.
  EXPECT_EQ(attempt([&] { void_movement(db, out, "Lançada em dobro", std::nullopt, "2026-03-15T11:00:00"); }), "");
  expect_totals(100, 0, 100);
  EXPECT_EQ(attempt([&] { void_movement(db, out, "de novo", std::nullopt, NOW); }),
            "Movimentação não encontrada ou já excluída.");
  // An unknown id gets the same answer as a movement that was already voided.
  EXPECT_EQ(attempt([&] { void_movement(db, 999, "x", std::nullopt, NOW); }),
            "Movimentação não encontrada ou já excluída.");

  // The reason and time are still those of the first voiding, so the refused second attempt did
  // not overwrite them.
  const json voided = voided_movements(db);
  ASSERT_EQ(voided.size(), 1u);
  EXPECT_EQ(voided[0]["id"], out);
  EXPECT_EQ(voided[0]["deletion_reason"], "Lançada em dobro");
  EXPECT_EQ(voided[0]["deleted_at"], "2026-03-15T11:00:00");
  const json live = live_movements(db);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["id"], in);
  // Exactly one record is expected, so the refused attempts left nothing in the log.
  EXPECT_EQ(store::query_rows(db, "SELECT details FROM audit_log WHERE action = 'finance_delete'"),
            json::parse(R"([{"details": "Compra de cola | saida | 30.00 | Motivo: Lançada em dobro"}])"));
}

TEST_F(CashBookTest, RowsOfEverySourceAreListedAndCountedAlike) {
  // An order's payment row as the order save writes it, and an older file's row voided with an empty text.
  store::execute(db,
                 "INSERT INTO cash_movements (kind, description, amount, is_demo, source_type, source_id, created_at)"
                 " VALUES ('entrada', ?, 80, 0, 'order', 7, '2026-03-15T09:00:00')",
                 std::string("Pagamento da OS #000125 \u00b7 Pix"));
  // An empty deleted_at counts as not voided, just like NULL. The row therefore stays in the
  // totals, 80 - 5 = 75, and in the live list.
  store::execute(db,
                 "INSERT INTO cash_movements (kind, description, amount, deleted_at, created_at)"
                 " VALUES ('saida', 'antiga', 5, '', '2026-01-01T09:00:00')");
  expect_totals(80, 5, 75);
  EXPECT_EQ(live_movements(db).size(), 2u);
  EXPECT_EQ(voided_movements(db).size(), 0u);
  const int64_t order_row = static_cast<int64_t>(store::query_number(db, "SELECT id FROM cash_movements WHERE source_type = 'order'"));
  EXPECT_EQ(attempt([&] { void_movement(db, order_row, "Estorno ao cliente", std::nullopt, NOW); }), "");
  expect_totals(0, 5, -5);
}

TEST_F(CashBookTest, VoidingASalesEntryAndThenCancellingTheSale) {
  store::execute(db,
                 "INSERT INTO stock_items (name, quantity, minimum_quantity, sale_price, created_at)"
                 " VALUES ('Película', 5, 1, 50, '2026-03-01T10:00:00')");
  const int64_t product = db.getLastInsertRowid();
  attempt([&] { record_manual_entry(db, "entrada", "Troco", 20, std::nullopt, NOW); });
  // Declared outside the lambda because the cancellation below needs the sale's id.
  sales::CompletedSale sale;
  attempt([&] {
    sales::SaleOrder order;
    order.cart = sales::read_cart(R"([{"id": )" + std::to_string(product) + R"(, "quantity": 1}])");
    order.now = NOW;
    sale = sales::complete_sale(db, order);
  });
  // The 20 in change plus one item at 50.
  expect_totals(70, 0, 70);
  const int64_t entry = static_cast<int64_t>(store::query_number(db, "SELECT id FROM cash_movements WHERE source_type = 'sale'"));
  attempt([&] { void_movement(db, entry, "Pago em outra loja", std::nullopt, NOW); });
  expect_totals(20, 0, 20);
  EXPECT_EQ(attempt([&] { sales::cancel_sale(db, sale.id, "Devolvido", std::nullopt, NOW); }), "");
  // Cancelling books an exit for the full 50 even though the sale's own entry was already voided,
  // so the balance goes from 20 to -30.
  expect_totals(20, 50, -30);  // one sale total below where it stood before the sale
}

}  // namespace
}  // namespace zv::finance
