/*
 * Runs sales and their cancellation against the database of a TestApp and checks what they leave
 * behind. A test registers products, builds a cart as JSON text from their ids, and sends it
 * through read_cart and complete_sale inside one transaction. It then reads the sale, its lines,
 * the stock, the cash entries and the audit log back through the same connection. Sales of one
 * test share that database, so stock and sale numbers carry on from one to the next. Other tests
 * call the cart reader, the discount settings and the number texts directly.
 */
#include "app/core/statuses.h"
#include "app/sales/sale.h"
#include "app/stock/catalogue.h"
#include "app/store/sequences.h"
#include "app/store/settings.h"
#include "support/test_support.h"

#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>

#include <memory>

namespace zv::sales {
namespace {

constexpr const char* NOW = "2026-03-10T14:30:00";

// GoogleTest builds a new fixture object for each test, so every test has its own TestApp and can
// expect its first sale to be number 1.
class SaleTest : public ::testing::Test {
 protected:
  SaleTest() : app_(std::make_unique<test::TestApp>()), db(app_->db()) {}

  int64_t add_product(const std::string& name, int64_t quantity, double price, double cost = 0,
                      const std::string& category = "Peça") {
    stock::ProductFields fields;
    fields.name = name;
    fields.category = category;
    fields.quantity = quantity;
    fields.sale_price = price;
    fields.cost_price = cost;
    return stock::register_product(db, fields, "Estoque inicial", std::nullopt, "2026-03-01T10:00:00");
  }

  // Runs a sale as the handler does: one transaction, committed only when the sale goes through.
  CompletedSale sell(const std::string& cart, double percent = 0, bool may_exceed = false) {
    SaleOrder order;
    // The cart is read before the transaction opens, so an unreadable one is refused without
    // touching the database.
    order.cart = read_cart(cart);
    order.discount_percent = percent;
    order.may_exceed_maximum = may_exceed;
    order.now = NOW;
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    // When this throws, commit is skipped and the destructor of the transaction rolls back
    // whatever the sale had written so far.
    CompletedSale sale = complete_sale(db, order);
    transaction.commit();
    return sale;
  }

  // The refusal's text of a sale that must not go through ("" when it went through).
  std::string refusal(const std::string& cart, double percent = 0, bool may_exceed = false) {
    // By the time the handler runs, the transaction in sell has been unwound, so a caller that
    // counts rows next sees the state after the rollback. Exceptions of other types pass through
    // and fail the test.
    try {
      sell(cart, percent, may_exceed);
    } catch (const UserError& error) {
      return error.what();
    }
    return "";
  }

  // Returns the number of the cancelled sale. As in sell, an exception leaves the transaction
  // uncommitted.
  int64_t cancel(int64_t sale_id, const std::string& reason) {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    const int64_t number = cancel_sale(db, sale_id, reason, std::nullopt, "2026-03-11T09:00:00");
    transaction.commit();
    return number;
  }

  // The id must exist, because the result of the lookup is dereferenced unchecked.
  json product(int64_t id) { return *stock::find_product(db, id); }
  int64_t quantity(int64_t id) { return product(id)["quantity"].get<int64_t>(); }
  int64_t count(const std::string& sql) { return static_cast<int64_t>(store::query_number(db, sql)); }
  json rows(const std::string& sql) { return store::query_rows(db, sql); }

  // Builds one cart object. The price is pasted in as raw JSON, so a text price brings its own
  // quotes: cart_of(3, 1, "\"5,50\"") gives {"id": 3, "quantity": 1, "price": "5,50"}. An empty
  // price_json leaves the key out.
  std::string cart_of(int64_t id, int64_t quantity, const std::string& price_json = "") {
    std::string line = R"({"id": )" + std::to_string(id) + R"(, "quantity": )" + std::to_string(quantity);
    if (!price_json.empty()) line += R"(, "price": )" + price_json;
    return line + "}";
  }

  // Must stay declared before db: members are initialised in this order, and db is obtained from
  // app_.
  std::unique_ptr<test::TestApp> app_;
  SQLite::Database db;
};

// The cart prices replace the catalogue's 12 and 9: 2 x 10 + 1 x 5.50 = 25.50, less 10% = 2.55,
// leaves 22.95.
TEST_F(SaleTest, TheCounterExampleWithItsCashRowLinesMovementsAndLog) {
  const int64_t film = add_product("Película 3D", 10, 12.0, 4.0);
  const int64_t cable = add_product("Cabo USB-C", 3, 9.0, 2.5);
  const CompletedSale sale =
      sell("[" + cart_of(film, 2, "10") + "," + cart_of(cable, 1, "\"5,50\"") + "]", 10);
  EXPECT_EQ(sale.sale_number, 1);
  EXPECT_DOUBLE_EQ(sale.subtotal, 25.5);
  EXPECT_DOUBLE_EQ(sale.discount, 2.55);
  EXPECT_DOUBLE_EQ(sale.total, 22.95);

  const json row = *find_sale(db, sale.id);
  EXPECT_EQ(row["status"], core::SALE_COMPLETED);
  // sell sets neither a client nor a payment method, so these two are the defaults of an order.
  EXPECT_EQ(row["client_name"], "Consumidor");
  EXPECT_EQ(row["payment_method"], "Pix");
  EXPECT_DOUBLE_EQ(row["total"].get<double>(), 22.95);
  EXPECT_DOUBLE_EQ(row["discount_percent"].get<double>(), 10.0);

  const json lines = sale_lines(db, sale.id);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["description"], "Película 3D");
  EXPECT_DOUBLE_EQ(lines[0]["total_price"].get<double>(), 20.0);
  // The line carries the cost the product was registered with, next to the price that came from
  // the cart.
  EXPECT_DOUBLE_EQ(lines[0]["cost_price"].get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(lines[1]["unit_price"].get<double>(), 5.5);
  EXPECT_EQ(lines[1]["category"], "Peça");

  EXPECT_EQ(quantity(film), 8);
  EXPECT_EQ(quantity(cable), 2);
  // The filter on 'venda' keeps out any movement that registering the products may have written.
  const json moves = rows("SELECT * FROM stock_movements WHERE movement_type = 'venda' ORDER BY id");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0]["reason"], "Venda #000001");
  EXPECT_EQ(moves[0]["reference_type"], "venda");
  EXPECT_EQ(moves[0]["reference_id"], sale.id);
  EXPECT_EQ(moves[0]["previous_quantity"], 10);
  EXPECT_EQ(moves[0]["new_quantity"], 8);

  const json cash = rows("SELECT * FROM cash_movements");
  ASSERT_EQ(cash.size(), 1u);
  EXPECT_EQ(cash[0]["kind"], "entrada");
  EXPECT_EQ(cash[0]["description"], "Venda #000001");
  // Cash receives the total after the discount, not the subtotal.
  EXPECT_DOUBLE_EQ(cash[0]["amount"].get<double>(), 22.95);
  EXPECT_EQ(cash[0]["source_type"], "sale");
  EXPECT_EQ(cash[0]["source_id"], sale.id);
  const json log = rows("SELECT * FROM audit_log WHERE action = 'sale_create'");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["details"], "Venda #000001 concluída");
  EXPECT_EQ(log[0]["entity_id"], sale.id);
}

// Only an absent or null price falls back to the catalogue. A price that is present but empty,
// unreadable or true counts as 0, so the item goes for nothing. In text the dot groups thousands
// and the comma marks decimals: "1.234,50" is 1234.5.
TEST_F(SaleTest, LinePricesComeFromTheCartOrTheCatalogue) {
  const struct {
    std::string price_json;  // "" leaves "price" out
    double expected;
  } cases[] = {
      {"", 49.9}, {"null", 49.9}, {"0", 0.0}, {"\"0,00\"", 0.0}, {"\"\"", 0.0}, {"\"abc\"", 0.0},
      {"\"1.234,50\"", 1234.5}, {"60.5", 60.5}, {"true", 0.0},
  };
  // All cases sell from this one product, so it needs at least one unit per case.
  const int64_t id = add_product("Fone Bluetooth", 100, 49.9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price_json);
    const CompletedSale sale = sell("[" + cart_of(id, 1, c.price_json) + "]");
    EXPECT_DOUBLE_EQ(sale_lines(db, sale.id)[0]["unit_price"].get<double>(), c.expected);
    EXPECT_DOUBLE_EQ(sale.total, c.expected);
  }
}

// Several carts put a valid film line before the failing one, so the checks would catch a first
// line that was written and not undone. The last cart has two lines that fit alone, but together
// ask for 6 of 5 units.
TEST_F(SaleTest, ARefusedSaleWritesNothingAndLeavesItsNumberUnused) {
  const int64_t film = add_product("Película", 5, 10.0);
  const int64_t screen = add_product("Tela A10", 1, 300.0);
  const struct {
    std::string cart;
    std::string error;
  } cases[] = {
      {"[" + cart_of(film, 1) + "," + cart_of(screen, 2) + "]", "Estoque insuficiente para Tela A10."},
      {"[" + cart_of(film, 1) + "," + cart_of(screen, 1, "-0.01") + "]", "O preço de venda não pode ser negativo."},
      {"[" + cart_of(film, 1) + R"(,{"id": 999, "quantity": 1}])", "Um produto do carrinho não foi encontrado."},
      {R"([{"id": "abc"}])", "Um produto do carrinho não foi encontrado."},
      {R"([{"quantity": 1}])", "Um produto do carrinho não foi encontrado."},
      // Lines of one product together: 3 + 3 of 5.
      {"[" + cart_of(film, 3) + "," + cart_of(film, 3) + "]", "Estoque insuficiente para Película."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cart);
    EXPECT_EQ(refusal(c.cart), c.error);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sale_items"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE movement_type = 'venda'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'sale_create'"), 0);
    EXPECT_EQ(quantity(film), 5);
    EXPECT_EQ(quantity(screen), 1);
  }
  // The number is still 1 after all the refusals, so a refused sale does not use one up.
  EXPECT_EQ(sell("[" + cart_of(screen, 1) + "]").sale_number, 1);
}

// The first line sells at the catalogue price and the second at its own: 2 x 10 + 3 x 12 = 56.
// Stock goes 5 to 3 to 0, with the second movement starting where the first ended. The lines are
// not merged.
TEST_F(SaleTest, LinesOfOneProductTakeFromWhatTheLinesBeforeLeft) {
  const int64_t film = add_product("Película", 5, 10.0);
  const CompletedSale sale = sell("[" + cart_of(film, 2) + "," + cart_of(film, 3, "12") + "]");
  EXPECT_DOUBLE_EQ(sale.total, 56.0);
  EXPECT_EQ(quantity(film), 0);
  const json moves = rows("SELECT * FROM stock_movements WHERE movement_type = 'venda' ORDER BY id");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0]["previous_quantity"], 5);
  EXPECT_EQ(moves[0]["new_quantity"], 3);
  EXPECT_EQ(moves[1]["previous_quantity"], 3);
  EXPECT_EQ(moves[1]["new_quantity"], 0);
  EXPECT_EQ(sale_lines(db, sale.id).size(), 2u);
}

// A percent equal to the maximum passes, and may_exceed lifts the limit. Without the key the
// maximum is 20, but an empty value means 0. "12,5" and "12.5" read alike, and the message prints
// 12.5 with a dot. With "-3" a sale without discount still goes through.
TEST_F(SaleTest, TheMaximumDiscountIsNamedInItsShortestForm) {
  const int64_t film = add_product("Película", 100, 100.0);
  const std::string cart = "[" + cart_of(film, 1) + "]";
  const struct {
    const char* setting;  // nullptr: the key is missing
    double percent;
    bool may_exceed;
    std::string error;
  } cases[] = {
      {nullptr, 25, false, "O desconto máximo permitido para este usuário é 20%."},
      {"20", 25, false, "O desconto máximo permitido para este usuário é 20%."},
      {"20", 25, true, ""},
      {"20", 20, false, ""},
      {"12,5", 13, false, "O desconto máximo permitido para este usuário é 12.5%."},
      {"12.5", 12.5, false, ""},
      {"", 1, false, "O desconto máximo permitido para este usuário é 0%."},
      {"-3", 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(missing)") + " " + std::to_string(c.percent));
    // Each case writes or deletes the setting itself, so none depends on what the case before
    // left.
    if (c.setting)
      store::upsert_setting(db, "max_sale_discount_percent", c.setting);
    else
      store::execute(db, "DELETE FROM app_settings WHERE setting_key = 'max_sale_discount_percent'");
    EXPECT_EQ(refusal(cart, c.percent, c.may_exceed), c.error);
  }
}

// An absent key gives the defaults 5 and 20, while an empty or unreadable value gives 0. Negative
// values rise to 0. Only the offered discount is capped at 100: "150" offers 100 but stays 150 as
// the maximum.
TEST_F(SaleTest, DiscountSettingsAreReadWithTheirDefaultsAndBounds) {
  const struct {
    std::optional<std::string> value;
    double offered, maximum;
  } cases[] = {
      {std::nullopt, 5, 20}, {"", 0, 0}, {"7,5", 7.5, 7.5}, {"150", 100, 150}, {"-4", 0, 0}, {"abc", 0, 0},
  };
  for (const auto& c : cases) {
    store::Settings settings;
    if (c.value) settings = {{"default_sale_discount_percent", *c.value}, {"max_sale_discount_percent", *c.value}};
    EXPECT_DOUBLE_EQ(default_discount_percent(settings), c.offered);
    EXPECT_DOUBLE_EQ(max_discount_percent(settings), c.maximum);
  }
  EXPECT_EQ(shortest_number_text(20), "20");
  EXPECT_EQ(shortest_number_text(12.5), "12.5");
  // The text keeps at most six significant digits.
  EXPECT_EQ(shortest_number_text(33.3333333), "33.3333");
  EXPECT_EQ(sale_number_text(42), "000042");
  // Zeros pad the number to six digits, and a longer number is not cut.
  EXPECT_EQ(sale_number_text(1234567), "1234567");
}

// Broken JSON, other JSON types, an empty list and a list with even one element that is not an
// object all get the same refusal. In [{"id": 1}, 3] the good first line does not save the cart.
TEST_F(SaleTest, CartsThatAreNotAListOfObjectsAreEmpty) {
  for (const std::string cart : {"", "nada", "[", "5", "\"texto\"", "{}", "{\"id\": 1}", "[]", "[1, 2]",
                                 "[\"a\"]", "[{\"id\": 1}, 3]", "[[]]", "null", "true"}) {
    SCOPED_TRACE(cart);
    try {
      read_cart(cart);
      ADD_FAILURE() << "accepted";
    } catch (const UserError& error) {
      EXPECT_STREQ(error.what(), "Adicione pelo menos um produto à venda.");
    }
  }
}

// A quantity that is not a whole number of at least 1 becomes 1, while 2.0 and "3" are accepted.
// An id that is not whole becomes nothing instead of an error here; the sale then refuses that
// line as a product not found.
TEST_F(SaleTest, CartLinesReadIdsAndQuantitiesAsWholeNumbers) {
  const struct {
    std::string line;
    std::optional<int64_t> id;
    int64_t quantity;
  } cases[] = {
      {R"({"id": 7, "quantity": 3})", 7, 3},
      {R"({"id": "7", "quantity": "3"})", 7, 3},
      {R"({"id": " 7 ", "quantity": 2.0})", 7, 2},
      {R"({"id": 7})", 7, 1},
      {R"({"id": 7, "quantity": 0})", 7, 1},
      {R"({"id": 7, "quantity": -4})", 7, 1},
      {R"({"id": 7, "quantity": "dois"})", 7, 1},
      {R"({"id": 7, "quantity": 2.5})", 7, 1},
      {R"({"id": 7.5})", std::nullopt, 1},
      {R"({"id": "7a"})", std::nullopt, 1},
      {R"({"id": true})", std::nullopt, 1},
      {R"({"id": null})", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<CartLine> cart = read_cart("[" + c.line + "]");
    ASSERT_EQ(cart.size(), 1u);
    EXPECT_EQ(cart[0].stock_item_id, c.id);
    EXPECT_EQ(cart[0].quantity, c.quantity);
  }
}

// The limit is checked while the cart is read, before any product is looked up. One billion itself
// is still accepted, two billion is not.
TEST_F(SaleTest, CartPricesBeyondTheAmountLimitAreRefused) {
  for (const char* line : {R"({"id": 7, "price": 1e300})", R"({"id": 7, "price": "2000000000"})"}) {
    SCOPED_TRACE(line);
    EXPECT_THROW(read_cart(std::string("[") + line + "]"), UserError);
  }
  EXPECT_DOUBLE_EQ(*read_cart(R"([{"id": 7, "price": "1.000.000.000,00"}])")[0].price, 1e9);
}

TEST_F(SaleTest, APercentOfAHundredSellsForNothing) {
  const int64_t film = add_product("Película", 5, 10.0);
  // may_exceed is on so that the maximum discount does not refuse 100 percent. The discount is
  // then the whole subtotal, 2 x 10 = 20.
  const CompletedSale sale = sell("[" + cart_of(film, 2) + "]", 100, true);
  EXPECT_DOUBLE_EQ(sale.discount, 20.0);
  EXPECT_DOUBLE_EQ(sale.total, 0.0);
  EXPECT_DOUBLE_EQ(store::query_number(db, "SELECT amount FROM cash_movements"), 0.0);
}

// Cancelling adds entries instead of erasing the old ones. The film goes from 3 back to 5, the
// original cash entry stays undeleted, and an outgoing one of 2 x 10 + 20 = 40 balances it. The
// reason is trimmed before it is stored in the sale, the movements and the log.
TEST_F(SaleTest, CancellingReturnsTheUnitsOnceWithACounterEntry) {
  const int64_t film = add_product("Película", 5, 10.0);
  const int64_t cable = add_product("Cabo", 4, 20.0);
  const CompletedSale sale = sell("[" + cart_of(film, 2) + "," + cart_of(cable, 1) + "]");
  EXPECT_EQ(cancel(sale.id, "  Cliente desistiu  "), 1);

  EXPECT_EQ(quantity(film), 5);
  EXPECT_EQ(quantity(cable), 4);
  const json returns = rows("SELECT * FROM stock_movements WHERE movement_type = 'estorno' ORDER BY id");
  ASSERT_EQ(returns.size(), 2u);
  EXPECT_EQ(returns[0]["reason"], "Cancelamento da venda #000001: Cliente desistiu");
  EXPECT_EQ(returns[0]["reference_type"], "cancelamento_venda");
  EXPECT_EQ(returns[0]["previous_quantity"], 3);
  EXPECT_EQ(returns[0]["new_quantity"], 5);
  const json row = *find_sale(db, sale.id);
  EXPECT_EQ(row["status"], core::SALE_CANCELLED);
  EXPECT_EQ(row["cancellation_reason"], "Cliente desistiu");
  EXPECT_EQ(row["cancelled_at"], "2026-03-11T09:00:00");
  const json cash = rows("SELECT * FROM cash_movements ORDER BY id");
  ASSERT_EQ(cash.size(), 2u);
  EXPECT_TRUE(cash[0]["deleted_at"].is_null());
  EXPECT_EQ(cash[1]["kind"], "saida");
  EXPECT_EQ(cash[1]["description"], "Cancelamento da venda #000001");
  EXPECT_EQ(cash[1]["source_type"], "sale_cancel");
  EXPECT_DOUBLE_EQ(cash[1]["amount"].get<double>(), 40.0);
  EXPECT_EQ(rows("SELECT details FROM audit_log WHERE action = 'sale_cancel'")[0]["details"],
            "Venda #000001 cancelada: Cliente desistiu");

  // A second cancel must throw before it returns anything, otherwise the film would rise to 7 and
  // cash would gain a third entry.
  EXPECT_THROW(cancel(sale.id, "de novo"), AlreadyCancelled);
  EXPECT_EQ(quantity(film), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements"), 2);
  EXPECT_THROW(cancel(999, ""), NotFound);
}

// A reason of blanks counts as none, and the default text then reaches both the sale and its stock
// movement.
TEST_F(SaleTest, CancellingWithoutAReasonRecordsTheDefault) {
  const int64_t film = add_product("Película", 5, 10.0);
  const CompletedSale sale = sell("[" + cart_of(film, 1) + "]");
  cancel(sale.id, "   ");
  EXPECT_EQ((*find_sale(db, sale.id))["cancellation_reason"], "Cancelamento solicitado pelo administrador");
  EXPECT_EQ(rows("SELECT reason FROM stock_movements WHERE movement_type = 'estorno'")[0]["reason"],
            "Cancelamento da venda #000001: Cancelamento solicitado pelo administrador");
}

// The sale has three lines but only two returns are written. The phone, sold out and inactive,
// becomes active again with its unit back. The line whose product row is gone is passed over, and
// the sale still ends as cancelled.
TEST_F(SaleTest, CancellingBringsBackRemovedProductsAndSkipsVanishedOnes) {
  const int64_t phone = add_product("Galaxy A15", 1, 900.0, 600.0, "Celular");
  const int64_t film = add_product("Película", 5, 10.0);
  const int64_t gone = add_product("Capinha", 2, 15.0);
  const CompletedSale sale = sell("[" + cart_of(phone, 1) + "," + cart_of(film, 1) + "," + cart_of(gone, 1) + "]");
  store::execute(db, "UPDATE stock_items SET active = 0 WHERE id = ?", phone);
  // A row deleted behind the program's back (older files had no foreign keys).
  db.exec("PRAGMA foreign_keys = OFF");
  store::execute(db, "DELETE FROM stock_movements WHERE stock_item_id = ?", gone);
  store::execute(db, "DELETE FROM stock_items WHERE id = ?", gone);
  db.exec("PRAGMA foreign_keys = ON");

  cancel(sale.id, "Devolução");
  EXPECT_EQ(product(phone)["active"], 1);
  EXPECT_EQ(quantity(phone), 1);
  EXPECT_EQ(quantity(film), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE movement_type = 'estorno'"), 2);
  EXPECT_EQ((*find_sale(db, sale.id))["status"], core::SALE_CANCELLED);
}

// The phone comes first by its category, the rest follow by name, although they were registered in
// another order. Adaptador is left out for having no units and Antena for being inactive.
TEST_F(SaleTest, TheSalePageListsPhonesFirstAndOnlyWhatCanBeSold) {
  add_product("Bateria", 3, 50.0);
  add_product("Adaptador", 0, 20.0);
  add_product("iPhone 11", 1, 1500.0, 0, "Celular");
  add_product("Arandela", 2, 1.0);
  const int64_t removed = add_product("Antena", 2, 5.0);
  store::execute(db, "UPDATE stock_items SET active = 0 WHERE id = ?", removed);
  const json products = sellable_products(db);
  std::vector<std::string> names;
  for (const json& p : products) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"iPhone 11", "Arandela", "Bateria"}));
}

}  // namespace
}  // namespace zv::sales
