/*
 * Checks how stock quantities change and what history the changes leave. Manual movements are
 * driven through a table of accepted and refused cases, and document movements through a chain on
 * one product. After a change the tests compare the returned result, the product row and the
 * newest movement row, which must agree. After a refusal they check that the stored quantity is
 * unchanged.
 */
#include "app/stock/movements.h"
#include "stock_fixture.h"

#include <gtest/gtest.h>

namespace zv::stock::testing {
namespace {

using MovementTest = StockDbTest;

// Compared in full with the text of the exception, so a change of wording in the application has
// to be repeated here.
constexpr const char* QUANTITY_ERROR = "Informe uma quantidade válida para a movimentação.";
constexpr const char* EXIT_ERROR = "A saída é maior que o estoque disponível.";
constexpr const char* TYPE_ERROR = "Tipo de movimentação inválido.";

TEST_F(MovementTest, ManualMovementsFollowTheirKind) {
  // "entrada" adds and "saida" subtracts, and both need a quantity of at least 1. "ajuste" sets
  // the stock to the given number and records the size of the difference: 10 to 7 records 3, and 6
  // to 6 records 0 but still writes a row. Zero is therefore valid for an adjustment, while -1 is
  // not. Types must match exactly, without trimming or case folding, and "venda" is refused here
  // although apply_stock_change accepts it.
  const struct {
    std::string type;
    int64_t start, quantity;
    std::string error;  // empty: accepted
    int64_t expected_new, expected_recorded;
  } cases[] = {
      {"entrada", 1, 4, "", 5, 4},
      {"saida", 2, 3, EXIT_ERROR, 0, 0},
      {"saida", 2, 2, "", 0, 2},
      {"saida", 0, 1, EXIT_ERROR, 0, 0},
      {"ajuste", 5, 0, "", 0, 5},
      {"ajuste", 10, 7, "", 7, 3},
      {"ajuste", 3, 8, "", 8, 5},
      {"ajuste", 6, 6, "", 6, 0},
      {"entrada", 3, 0, QUANTITY_ERROR, 0, 0},
      {"saida", 3, 0, QUANTITY_ERROR, 0, 0},
      {"entrada", 3, -2, QUANTITY_ERROR, 0, 0},
      {"saida", 3, -1, QUANTITY_ERROR, 0, 0},
      {"ajuste", 3, -1, QUANTITY_ERROR, 0, 0},
      {"transferencia", 3, 1, TYPE_ERROR, 0, 0},
      {"venda", 3, 1, TYPE_ERROR, 0, 0},
      {"Entrada", 3, 1, TYPE_ERROR, 0, 0},
      {" entrada", 3, 1, TYPE_ERROR, 0, 0},
  };
  const int64_t user = app_->create_user("joao", "x", "Estoquista");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.start) + " " + std::to_string(c.quantity));
    const int64_t id = add_product("Produto", c.start);
    // A product that starts above zero already has its initial entry, so rows are counted relative
    // to this number and not from zero.
    const size_t before = movements_of(id).size();
    if (!c.error.empty()) {
      {
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);  // rolled back at scope end
        try {
          manual_movement(db, id, c.type, c.quantity, "motivo", user, "2026-03-05T12:00:00");
          // ADD_FAILURE records the failure and goes on, so the remaining cases still run.
          ADD_FAILURE() << "accepted";
        } catch (const UserError& error) {
          EXPECT_EQ(std::string(error.what()), c.error);
        }
      }
      EXPECT_EQ(product(id)["quantity"], c.start);
      EXPECT_EQ(movements_of(id).size(), before);
      continue;
    }
    // The transaction belongs to the caller. SQLite refuses a BEGIN inside another one, so
    // manual_movement cannot start its own with BEGIN.
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    const ChangeResult result = manual_movement(db, id, c.type, c.quantity, "motivo", user, "2026-03-05T12:00:00");
    tx.commit();
    EXPECT_EQ(result.item_name, "Produto");
    EXPECT_EQ(result.previous_quantity, c.start);
    EXPECT_EQ(result.new_quantity, c.expected_new);
    const json row = product(id);
    EXPECT_EQ(row["quantity"], c.expected_new);
    EXPECT_EQ(row["updated_at"], "2026-03-05T12:00:00");
    const json moves = movements_of(id);
    // One movement adds exactly one row, even when the quantity stays the same. ASSERT stops
    // before back() could pick up an older row.
    ASSERT_EQ(moves.size(), before + 1);
    const json& m = moves.back();
    EXPECT_EQ(m["movement_type"], c.type);
    EXPECT_EQ(m["quantity"], c.expected_recorded);
    EXPECT_EQ(m["previous_quantity"], c.start);
    EXPECT_EQ(m["new_quantity"], c.expected_new);
    EXPECT_EQ(m["reason"], "motivo");
    EXPECT_EQ(m["user_id"], user);
    EXPECT_TRUE(m["reference_type"].is_null());
    EXPECT_EQ(m["created_at"], "2026-03-05T12:00:00");
  }
}

TEST_F(MovementTest, MissingProductIsReportedAndRemovedProductsCanStillMove) {
  // The inner catch checks the text and throws again, because EXPECT_THROW sees only the type of
  // the exception.
  EXPECT_THROW(
      {
        try {
          manual_movement(db, 999, "entrada", 1, "", std::nullopt, "2026-03-05T12:00:00");
        } catch (const UserError& error) {
          EXPECT_STREQ(error.what(), "Produto não encontrado.");
          throw;
        }
      },
      UserError);

  // Taking the last 2 units out of a removed product is allowed and does not make it active again.
  const int64_t id = add_product("Removido", 2);
  deactivate_product(db, id, "2026-03-05T11:00:00");
  const ChangeResult result = manual_movement(db, id, "saida", 2, "descarte", std::nullopt, "2026-03-05T12:00:00");
  EXPECT_EQ(result.new_quantity, 0);
  EXPECT_EQ(product(id)["active"], 0);
  EXPECT_TRUE(movements_of(id).back()["user_id"].is_null());
}

TEST_F(MovementTest, DocumentMovementsCarryTheirReference) {
  const int64_t id = add_product("Tela", 5);
  // The cases share one product and build on each other: 5 - 2 = 3, + 2 = 5, - 1 = 4, + 1 = 5, - 5
  // = 0. Changing or reordering one shifts the expected values after it.
  const struct {
    std::string type;
    int64_t quantity, expected_new;
  } cases[] = {{"reserva_os", 2, 3}, {"liberacao_os", 2, 5}, {"venda", 1, 4}, {"estorno", 1, 5}, {"os_entregue", 5, 0}};
  for (const auto& c : cases) {
    StockChange change;
    change.stock_item_id = id;
    change.movement_type = c.type;
    change.quantity = c.quantity;
    change.reason = "Documento";
    change.reference_type = "os";
    change.reference_id = 77;
    change.created_at = "2026-03-05T12:00:00";
    EXPECT_EQ(apply_stock_change(db, change).new_quantity, c.expected_new) << c.type;
    const json m = movements_of(id).back();
    EXPECT_EQ(m["reference_type"], "os");
    EXPECT_EQ(m["reference_id"], 77);
    EXPECT_EQ(m["quantity"], c.quantity);
  }
  // The chain above left the stock at 0, so a single unit is already too much. The refusal must
  // leave the quantity at 0, not -1.
  StockChange too_much;
  too_much.stock_item_id = id;
  too_much.movement_type = "venda";
  too_much.quantity = 1;
  too_much.created_at = "2026-03-05T12:00:00";
  EXPECT_THROW(apply_stock_change(db, too_much), InsufficientStock);
  EXPECT_EQ(product(id)["quantity"], 0);
}

}  // namespace
}  // namespace zv::stock::testing
