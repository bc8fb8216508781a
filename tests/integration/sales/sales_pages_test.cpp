/*
 * Sends carts, discounts and cancellations to the sales pages over HTTP and checks three things
 * after them: the redirect, the notice queued for the user and the rows left in the database. The
 * helpers of the fixture open a fresh connection for a read, so a test sees what the server has
 * committed. Tests that expect a refusal also check that stock, cash and sale numbers did not
 * move. Ids and numbers such as #000001 hold because the tests count on starting without sales.
 */
#include "app/store/settings.h"
#include "sales_http_fixture.h"

#include <gtest/gtest.h>

namespace zv::sales::testing {
namespace {

using SalesPagesTest = SalesHttpTest;

// Two strings in braces make a JSON array, [category, text], the shape in which last_notice gives
// a notice back.
const json EMPTY_CART = {"error", "Adicione pelo menos um produto à venda."};
const json NO_DISCOUNT = {"error", "Seu usuário não possui permissão para aplicar descontos."};

// Follows one sale from the form to its receipt and to the finance page. The total is 2 x 10.00 +
// 1 x 5.50 = 25.50, less 10% = 22.95.
TEST_F(SalesPagesTest, ASaleOpensItsReceiptInPrintModeAndTheCashBookCountsIt) {
  const int64_t film = add_product("Película", 10, 10.0);
  const int64_t cable = add_product("Cabo", 5, 5.5);
  // The cable's price goes as the text "5,50" with a decimal comma, while the film leaves its
  // price out and is charged at the 10.00 in stock. The spaces around name, phone and notes must
  // be gone from the stored row.
  auto result = manager.post("/vendas", {{"cart_json", "[" + line(film, 2) + "," + line(cable, 1, "\"5,50\"") + "]"},
                                         {"discount_percent", "10"},
                                         {"client_name", "  Maria  "},
                                         {"client_phone", " (11) 98888-7777 "},
                                         {"payment_method", "Cartão de débito"},
                                         {"notes", " troca de película "}});
  ASSERT_EQ(result->status, 302);
  SQLite::Database conn = db();
  // No WHERE is needed, as this is the test's only sale; an empty result would have nothing to
  // dereference.
  const json sale = *store::query_row(conn, "SELECT * FROM sales");
  EXPECT_EQ(result->get_header_value("Location"), "/vendas/" + std::to_string(sale["id"].get<int64_t>()) + "?print=1");
  EXPECT_EQ(sale["client_name"], "Maria");
  EXPECT_EQ(sale["client_phone"], "(11) 98888-7777");
  EXPECT_EQ(sale["payment_method"], "Cartão de débito");
  EXPECT_EQ(sale["notes"], "troca de película");
  EXPECT_DOUBLE_EQ(sale["total"].get<double>(), 22.95);
  // LIMIT 1 keeps this to one row, as a sale of two products can leave more than one stock
  // movement.
  EXPECT_EQ(number("SELECT user_id FROM stock_movements WHERE movement_type = 'venda' LIMIT 1"), manager_id);
  EXPECT_EQ(number("SELECT created_by FROM cash_movements"), manager_id);

  // Follows the redirect as it came, ?print=1 included, since that is what puts the print marker
  // on the page.
  auto page = manager.get(result->get_header_value("Location"));
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Venda #000001"), std::string::npos);
  EXPECT_NE(page->body.find("data-print-on-load"), std::string::npos);
  EXPECT_NE(page->body.find("R$ 22,95"), std::string::npos);
  EXPECT_EQ(manager.get("/vendas/999")->status, 404);

  auto finance = manager.get("/financeiro");
  ASSERT_EQ(finance->status, 200);
  EXPECT_NE(finance->body.find("Venda #000001"), std::string::npos);
}

TEST_F(SalesPagesTest, CartsThatCannotBeReadAreRefusedBeforeAnythingIsWritten) {
  const int64_t film = add_product("Película", 10, 10.0);
  // Covers an empty text, text that is not JSON, an empty list, and JSON of the wrong shape: a
  // number, a list of numbers, a lone object and a string. They all end in the same notice.
  for (const std::string cart : {"", "nada", "[]", "5", "[1, 2]", "{\"id\": 1}", "\"texto\""}) {
    SCOPED_TRACE(cart);
    auto result = manager.post("/vendas", {{"cart_json", cart}});
    ASSERT_EQ(result->status, 302);
    EXPECT_EQ(result->get_header_value("Location"), "/vendas");
    EXPECT_EQ(last_notice(manager), EMPTY_CART);
  }
  // Here the cart field is missing altogether, not just empty.
  manager.post("/vendas", {{"discount_percent", "5"}});
  EXPECT_EQ(last_notice(manager), EMPTY_CART);
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), 0);
  // The sequence may have no row yet; MAX then gives NULL, which COALESCE turns into 0. A higher
  // value would mean a refused cart had used up a sale number.
  EXPECT_EQ(number("SELECT COALESCE(MAX(last_number), 0) FROM number_sequences WHERE sequence_key = 'sale'"), 0);
  EXPECT_EQ(quantity(film), 10);
}

TEST_F(SalesPagesTest, DiscountsNeedThePermissionAndStayWithinTheMaximum) {
  // Fifty pieces are plenty for the five sales that go through, so no case can fail for want of
  // stock.
  const int64_t film = add_product("Película", 50, 100.0);
  const std::string cart = "[" + line(film, 1) + "]";
  // The cases run in order against one database, and the count of sales carries over from one to
  // the next. At a price of 100 the expected total is simply 100 minus the percentage.
  const struct {
    test::TestClient* client;
    std::string percent;
    json notice;  // null: the sale goes through
    double total;
  } cases[] = {
      {&cashier, "5", NO_DISCOUNT, 0},
      {&cashier, "0,01", NO_DISCOUNT, 0},
      {&cashier, "0", nullptr, 100},
      {&cashier, "-5", nullptr, 100},  // held at 0
      {&seller, "25", {"error", "Não foi possível concluir a venda: O desconto máximo permitido para este usuário é 20%."}, 0},
      {&seller, "20", nullptr, 80},
      {&manager, "25", nullptr, 75},
      {&manager, "150", nullptr, 0},  // held at 100
  };
  // Counts the cases that went through, which is what both the table and the highest sale number
  // must show.
  int64_t sold = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.percent);
    auto result = c.client->post("/vendas", {{"cart_json", cart}, {"discount_percent", c.percent}});
    ASSERT_EQ(result->status, 302);
    if (c.notice.is_null()) {
      ++sold;
      EXPECT_NE(result->get_header_value("Location").find("?print=1"), std::string::npos);
      // The row with the highest id belongs to this case. For the last one the cash amount must be
      // 0 right after a 75, so even a sale discounted to nothing leaves its own cash movement.
      SQLite::Database conn = db();
      EXPECT_DOUBLE_EQ(store::query_number(conn, "SELECT total FROM sales ORDER BY id DESC LIMIT 1"), c.total);
      EXPECT_DOUBLE_EQ(store::query_number(conn, "SELECT amount FROM cash_movements ORDER BY id DESC LIMIT 1"),
                       c.total);
    } else {
      EXPECT_EQ(result->get_header_value("Location"), "/vendas");
      EXPECT_EQ(last_notice(*c.client), c.notice);
    }
    EXPECT_EQ(number("SELECT COUNT(*) FROM sales"), sold);
  }
  // Refused sales used no number.
  EXPECT_EQ(number("SELECT MAX(sale_number) FROM sales"), sold);
}

TEST_F(SalesPagesTest, TheSalePageOffersTheDefaultDiscountOnlyToThoseWhoMayGiveIt) {
  add_product("Película", 10, 10.0, 3.0);
  {
    SQLite::Database conn = db();
    // Stored with a decimal comma, and expected on the page in the same form.
    store::upsert_setting(conn, "default_sale_discount_percent", "7,5");
  }
  auto with = seller.get("/vendas");
  ASSERT_EQ(with->status, 200);
  EXPECT_NE(with->body.find("value=\"7,5\""), std::string::npos);
  // No sale has been made in this test, so the page is showing a number that is not yet taken.
  EXPECT_NE(with->body.find("Venda #000001"), std::string::npos);
  auto without = cashier.get("/vendas");
  ASSERT_EQ(without->status, 200);
  // The cashier lacks sales.discount, so the field must start at 0 and not at the shop's default.
  EXPECT_EQ(without->body.find("value=\"7,5\""), std::string::npos);
  EXPECT_NE(without->body.find("name=\"discount_percent\" id=\"discount-percent\" value=\"0\""), std::string::npos);
  // Costs stay out of the page of a cashier, who may not see them.
  EXPECT_EQ(without->body.find("cost_price"), std::string::npos);
  // Shows that the absence above is due to the user's keys and not to a page that lacks costs for
  // everyone.
  EXPECT_NE(manager.get("/vendas")->body.find("cost_price"), std::string::npos);
}

TEST_F(SalesPagesTest, CancellingTwiceAndRefusedSalesAnswerWithTheirNotices) {
  // With 2 in stock, selling 3 is refused and selling 2 empties the shelf, so the final count
  // shows exactly what the cancellation gave back.
  const int64_t film = add_product("Película", 2, 10.0);
  manager.post("/vendas", {{"cart_json", "[" + line(film, 3) + "]"}});
  EXPECT_EQ(last_notice(manager), json({"error", "Não foi possível concluir a venda: Estoque insuficiente para Película."}));
  manager.post("/vendas", {{"cart_json", "[" + line(film, 2) + "]"}});
  // The refused sale left no row, so the only id is that of the second post.
  const int64_t sale_id = static_cast<int64_t>(number("SELECT id FROM sales"));
  const std::string path = "/vendas/" + std::to_string(sale_id) + "/cancelar";

  // Without sales.cancel the request is turned away before the handler.
  cashier.post(path, {{"cancellation_reason", "x"}});
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales WHERE status = 'Concluída'"), 1);
  auto first = manager.post(path, {{"cancellation_reason", "Cliente desistiu"}});
  ASSERT_EQ(first->status, 302);
  EXPECT_EQ(first->get_header_value("Location"), "/vendas/" + std::to_string(sale_id));
  EXPECT_EQ(last_notice(manager),
            json({"success", "Venda #000001 cancelada. Os produtos voltaram ao estoque e o valor foi estornado do caixa."}));
  auto second = manager.post(path, {{"cancellation_reason", "de novo"}});
  EXPECT_EQ(second->get_header_value("Location"), "/vendas/" + std::to_string(sale_id));
  EXPECT_EQ(last_notice(manager), json({"error", "Esta venda já está cancelada e não pode ser cancelada novamente."}));
  // The sale took 2 and the first cancellation returned 2. Had the second one returned them again,
  // this would be 4.
  EXPECT_EQ(quantity(film), 2);
  // One movement for the sale and one for its reversal; a third would mean the money was reversed
  // twice.
  EXPECT_EQ(number("SELECT COUNT(*) FROM cash_movements"), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM audit_log WHERE action = 'sale_cancel'"), 1);
  EXPECT_EQ(manager.post("/vendas/999/cancelar", {})->status, 404);
  auto page = manager.get("/vendas/" + std::to_string(sale_id));
  EXPECT_NE(page->body.find("Cliente desistiu"), std::string::npos);
  // A cancelled sale shows its reason and no longer carries the cancel control.
  EXPECT_EQ(page->body.find("cancelar-venda"), std::string::npos);
}

}  // namespace
}  // namespace zv::sales::testing
