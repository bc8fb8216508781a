// Order lines, stock reservation, totals and the payment row, on a fresh database.
#include "app/orders/items.h"
#include "app/orders/save.h"

#include "app/core/errors.h"
#include "app/core/statuses.h"
#include "app/stock/catalogue.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace zv::orders {
namespace {

// Three distinct moments, so a stored timestamp shows which save wrote it.
constexpr const char* T1 = "2026-03-01T10:00:00";
constexpr const char* T2 = "2026-03-02T11:00:00";
constexpr const char* T3 = "2026-03-03T12:00:00";
constexpr const char* NOT_FOUND = "Um produto selecionado não foi encontrado no estoque.";

TEST(CartPayload, ReadsEntriesByTheirRules) {
  const struct {
    const char* text;
    std::vector<CartEntry> expected;
  } cases[] = {
      {"", {}},
      {"[]", {}},
      {"not json", {}},
      {R"({"id": 1})", {}},
      {R"([1, "x", null, [2]])", {}},
      {R"([{"id": 3, "quantity": 2, "price": 45.5}])", {{3, 2, 45.5}}},
      {R"([{"id": "7", "quantity": "4", "price": "10"}])", {{7, 4, 10.0}}},
      // the first occurrence of a product wins, whole
      {R"([{"id": 3, "quantity": 2, "price": 5}, {"id": 3, "quantity": 9, "price": 1}, {"id": 4}])",
       {{3, 2, 5.0}, {4, 1, 0.0}}},
      // ids that are not whole numbers of at least 1 drop the entry
      {R"([{"id": 0}, {"id": -2}, {"id": 3.5}, {"id": 3.0}, {"id": "abc"}, {"id": true}, {"quantity": 2}, {"id": 5}])",
       {{5, 1, 0.0}}},
      // quantities: 0, -3, "abc", 3.5, missing give 1
      {R"([{"id": 1, "quantity": 0}, {"id": 2, "quantity": -3}, {"id": 3, "quantity": "abc"},
          {"id": 4, "quantity": 3.5}, {"id": 5}])",
       {{1, 1, 0.0}, {2, 1, 0.0}, {3, 1, 0.0}, {4, 1, 0.0}, {5, 1, 0.0}}},
      // prices: negative, null, unreadable give 0; Brazilian text is read as money
      {R"([{"id": 1, "price": -10}, {"id": 2, "price": null}, {"id": 3, "price": "abc"},
          {"id": 4, "price": "1.234,56"}, {"id": 5, "price": "-10"}, {"id": 6, "price": 0.125}])",
       {{1, 1, 0.0}, {2, 1, 0.0}, {3, 1, 0.0}, {4, 1, 1234.56}, {5, 1, 0.0}, {6, 1, 0.125}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_order_items_payload(c.text), c.expected);
  }
  // A price no shop charges is refused rather than carried into the totals.
  for (const char* text : {R"([{"id": 1, "price": 1e300}])", R"([{"id": 1, "price": "1.000.000.000,01"}])"}) {
    SCOPED_TRACE(text);
    // Unlike the other bad values, which fall back to a default, an excessive price throws. The
    // second text is just one cent above 1,000,000,000.
    EXPECT_THROW(parse_order_items_payload(text), UserError);
  }
}

// First row: 100 + 50 = 150, less 10% (15), is 135, and the 200 paid is cut down to 135. A
// percentage of 150 is limited to 100, but only for a user who may discount; for others any value
// above zero is refused before limiting. Negative amounts and percentages become 0 and need no
// permission. The limit itself, 1e9, is still accepted, and it holds for the paid amount too.
TEST(OrderTotals, FollowTheRoundingAndTheDiscountRule) {
  const struct {
    const char* service;
    double products;
    const char* percent;
    const char* paid;
    bool may_discount;
    std::string error;
    // For rows with an expected error these figures are placeholders that the loop does not look
    // at. In the 0.125 row the total is 0.12, not 0.13, because an exact half goes to the even
    // digit; the paid 12.345 stays unrounded.
    double discount, total, amount_paid, stored_percent;
  } cases[] = {
      {"100", 50, "10", "200", true, "", 15, 135, 135, 10},
      {"100", 50, "0", "50", false, "", 0, 150, 50, 0},
      {"100", 50, "0,5", "0", false, "Seu usuário não pode aplicar descontos.", 0, 0, 0, 0},
      {"100", 50, "150", "10", false, "Seu usuário não pode aplicar descontos.", 0, 0, 0, 0},
      {"100", 50, "150", "10", true, "", 150, 0, 0, 100},
      {"100", 50, "-5", "10", false, "", 0, 150, 10, 0},
      {"-20", 0, "", "-3", false, "", 0, 0, 0, 0},
      {"R$ 1.000,10", 0, "", "12,345", false, "", 0, 1000.10, 12.345, 0},
      {"0.125", 0, "", "", false, "", 0, 0.12, 0, 0},
      {"1.000.000.000,01", 0, "", "", false, "Valor acima do limite de R$ 1.000.000.000,00.", 0, 0, 0, 0},
      {"1e300", 0, "", "", false, "Valor acima do limite de R$ 1.000.000.000,00.", 0, 0, 0, 0},
      {"10", 0, "", "2e9", false, "Valor acima do limite de R$ 1.000.000.000,00.", 0, 0, 0, 0},
      {"1.000.000.000,00", 0, "", "", false, "", 0, 1e9, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.percent + " " + c.paid);
    // The payment method is left out here, which is why the accepted rows expect the default
    // "Pix".
    const TotalsInput input{c.service, c.percent, c.paid, std::nullopt};
    if (!c.error.empty()) {
      try {
        compute_order_totals(input, c.products, c.may_discount);
        // Reached only when nothing was thrown; without it, a wrongly accepted input would pass
        // unnoticed.
        ADD_FAILURE() << "accepted";
      } catch (const UserError& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
      continue;
    }
    const OrderTotals totals = compute_order_totals(input, c.products, c.may_discount);
    EXPECT_DOUBLE_EQ(totals.order_discount, c.discount);
    EXPECT_DOUBLE_EQ(totals.total, c.total);
    EXPECT_DOUBLE_EQ(totals.amount_paid, c.amount_paid);
    EXPECT_DOUBLE_EQ(totals.order_discount_percent, c.stored_percent);
    EXPECT_EQ(totals.payment_method, "Pix");
  }
  // A posted method is trimmed, and a posted empty one stays empty: the default applies to a
  // missing value alone.
  EXPECT_EQ(compute_order_totals({"1", "", "", "  Dinheiro "}, 0, false).payment_method, "Dinheiro");
  EXPECT_EQ(compute_order_totals({"1", "", "", ""}, 0, false).payment_method, "");
}

// GoogleTest builds a new fixture for each test, so the tests share no rows. Each starts with one
// user, one client and one device, which the helpers below use.
class OrderItemsTest : public ::testing::Test {
 protected:
  OrderItemsTest() : app_(std::make_unique<test::TestApp>()), db(app_->db()) {
    user = app_->create_user("ana", "x", "Atendente");
    store::execute(db, "INSERT INTO clients (name, created_at) VALUES ('Cliente', ?)", std::string(T1));
    client = db.getLastInsertRowid();
    store::execute(db, "INSERT INTO devices (client_id, created_at) VALUES (?, ?)", client, std::string(T1));
    device = db.getLastInsertRowid();
  }

  // Returns the row id, which the item and payment functions take. The order number passed in is
  // what appears in messages, such as "#000125".
  int64_t add_order(int64_t number) {
    store::execute(db,
                   "INSERT INTO service_orders (os_number, client_id, device_id, created_at, updated_at)"
                   " VALUES (?, ?, ?, ?, ?)",
                   number, client, device, std::string(T1), std::string(T1));
    return db.getLastInsertRowid();
  }

  // The default prices differ from those the carts post, so a line total taken from the catalogue
  // instead of the cart would show.
  int64_t add_product(const std::string& name, int64_t quantity, double cost = 10, double sale = 30) {
    stock::ProductFields fields;
    fields.name = name;
    fields.quantity = quantity;
    fields.cost_price = cost;
    fields.sale_price = sale;
    return stock::register_product(db, fields, "Estoque inicial", std::nullopt, T1);
  }

  // The quantity column holds what is left after reservations: with 5 units and 2 reserved it
  // reads 3.
  int64_t free_stock(int64_t product) {
    return static_cast<int64_t>(store::query_number(db, "SELECT quantity FROM stock_items WHERE id = ?", product));
  }

  json lines(int64_t order) {
    return store::query_rows(db, "SELECT * FROM order_items WHERE order_id = ? ORDER BY id", order);
  }

  // Leaves out movements that do not refer to this order; sorting by id gives the order of
  // writing.
  json order_movements(int64_t order) {
    return store::query_rows(db,
                             "SELECT movement_type, quantity, previous_quantity, new_quantity, reason, user_id"
                             " FROM stock_movements WHERE reference_type = 'os' AND reference_id = ? ORDER BY id",
                             order);
  }

  // The calling tests first open an IMMEDIATE transaction. It takes the write lock at once, so no
  // other connection can change the stock between the check and the booking.
  double sync(int64_t order, const std::string& cart, const std::string& status, const char* when = T2) {
    return sync_order_items(db, order, cart, status, when, user);
  }

  // Returns the message of a refused save, or "" if it was accepted. Other exceptions pass through
  // and fail the test. The helper rolls nothing back; that is left to the caller's transaction.
  std::string sync_error(int64_t order, const std::string& cart, const std::string& status) {
    try {
      sync(order, cart, status);
    } catch (const UserError& error) {
      return error.what();
    }
    return "";
  }

  static std::string cart(int64_t id, int64_t quantity, double price) {
    return json::array({json{{"id", id}, {"quantity", quantity}, {"price", price}}}).dump();
  }

  // Must stay declared before db: members are built in this order and db is opened from the app.
  // Destruction runs in reverse, so the connection closes before the app goes away.
  std::unique_ptr<test::TestApp> app_;
  SQLite::Database db;
  int64_t user = 0, client = 0, device = 0;
};

TEST_F(OrderItemsTest, WorkingOrderReservesAndEverySaveRebuildsTheLines) {
  const int64_t order = add_order(125);
  const int64_t screen = add_product("Tela", 5, 80, 150);
  // Not committed: the reads below use the same connection and see the changes, which are dropped
  // at the end of the test.
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  EXPECT_DOUBLE_EQ(sync(order, "[]", core::STATUS_RECEIVED), 0.0);
  EXPECT_TRUE(lines(order).empty());

  // 2 × 33.335 = 66.67: rounding happens after the multiplication. Rounding the price first would
  // give 66.66 or 66.68. The posted price counts, not the product's sale price of 150.
  EXPECT_DOUBLE_EQ(sync(order, cart(screen, 2, 33.335), core::STATUS_REPAIR), 66.67);
  json rows = lines(order);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["description"], "Tela");
  EXPECT_EQ(rows[0]["status"], core::LINE_RESERVED);
  // The cost is not part of the cart; the line takes it from the product.
  EXPECT_DOUBLE_EQ(rows[0]["cost_price"].get<double>(), 80);
  EXPECT_DOUBLE_EQ(rows[0]["total_price"].get<double>(), 66.67);
  EXPECT_EQ(rows[0]["created_at"], T2);
  EXPECT_EQ(free_stock(screen), 3);

  // an unchanged cart still gives back and takes again, with new line ids
  EXPECT_DOUBLE_EQ(sync(order, cart(screen, 2, 33.335), core::STATUS_REPAIR, T3), 66.67);
  json again = lines(order);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0]["id"], rows[0]["id"]);
  EXPECT_EQ(again[0]["created_at"], T3);
  EXPECT_EQ(free_stock(screen), 3);
  const json moves = order_movements(order);
  // Stock goes 5 → 3 on the first save, then 3 → 5 → 3 on the second, which makes one reservation,
  // one release and one more reservation.
  ASSERT_EQ(moves.size(), 3u);
  // The quantity is positive for reservations and releases alike; the direction shows in the type
  // and in the quantities before and after.
  EXPECT_EQ(moves[0], (json{{"movement_type", "reserva_os"}, {"quantity", 2}, {"previous_quantity", 5},
                            {"new_quantity", 3}, {"reason", "Produto vinculado à OS #000125"}, {"user_id", user}}));
  EXPECT_EQ(moves[1], (json{{"movement_type", "liberacao_os"}, {"quantity", 2}, {"previous_quantity", 3},
                            {"new_quantity", 5}, {"reason", "Liberação da reserva da OS #000125"}, {"user_id", user}}));
  EXPECT_EQ(moves[2]["movement_type"], "reserva_os");

  // an empty cart gives every reserved line back
  EXPECT_DOUBLE_EQ(sync(order, "[]", core::STATUS_REPAIR), 0.0);
  EXPECT_TRUE(lines(order).empty());
  EXPECT_EQ(free_stock(screen), 5);
}

TEST_F(OrderItemsTest, StockLimitCountsWhatTheOrderAlreadyHolds) {
  const int64_t order = add_order(7);
  const int64_t other = add_order(8);
  const int64_t battery = add_product("Bateria", 3);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  sync(order, cart(battery, 1, 50), core::STATUS_REPAIR);
  EXPECT_EQ(free_stock(battery), 2);

  const json catalog = order_stock_catalog(db, order);
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0]["quantity"], 2);
  // 2 free units plus the 1 this order already holds. Without an order, as below, only the 2 free
  // ones count.
  EXPECT_EQ(catalog[0]["available_quantity"], 3);
  EXPECT_FALSE(catalog[0].contains("cost_price"));
  EXPECT_EQ(order_stock_catalog(db)[0]["available_quantity"], 2);

  // The other order can reach only the 2 free units, so 3 is too many. For the holding order the
  // limit is 3, so it is refused at 4.
  EXPECT_EQ(sync_error(other, cart(battery, 3, 50), core::STATUS_REPAIR), "Estoque insuficiente para Bateria.");
  EXPECT_EQ(sync_error(order, cart(battery, 4, 50), core::STATUS_REPAIR), "Estoque insuficiente para Bateria.");
}

TEST_F(OrderItemsTest, StockLimitOnAFreshSave) {
  const int64_t order = add_order(9);
  const int64_t battery = add_product("Bateria", 2);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  sync(order, cart(battery, 1, 50), core::STATUS_REPAIR);
  // Only 1 unit is free at this point, but the order's own unit counts too, so raising the line
  // from 1 to 2 succeeds and leaves 0.
  EXPECT_DOUBLE_EQ(sync(order, cart(battery, 2, 50), core::STATUS_REPAIR), 100.0);
  EXPECT_EQ(free_stock(battery), 0);
}

TEST_F(OrderItemsTest, RemovedProductBlocksTheSaveUntilTakenOutOfTheCart) {
  const int64_t order = add_order(10);
  const int64_t film = add_product("Película", 4);
  const int64_t cable = add_product("Cabo", 4);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  sync(order, json::array({json{{"id", film}, {"quantity", 1}}, json{{"id", cable}, {"quantity", 1}}}).dump(),
       core::STATUS_REPAIR);
  store::execute(db, "UPDATE stock_items SET active = 0 WHERE id = ?", film);
  // Holding a unit from an earlier save does not help: a product made inactive is refused while it
  // stays in the cart, with the same message as an id that does not exist.
  EXPECT_EQ(sync_error(order, cart(film, 1, 0), core::STATUS_REPAIR), NOT_FOUND);
  EXPECT_EQ(sync_error(order, cart(9999, 1, 0), core::STATUS_REPAIR), NOT_FOUND);
}

TEST_F(OrderItemsTest, RemovedProductGetsItsUnitsBackWhenTakenOut) {
  const int64_t order = add_order(11);
  const int64_t film = add_product("Película", 4);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  sync(order, cart(film, 1, 0), core::STATUS_REPAIR);
  store::execute(db, "UPDATE stock_items SET active = 0 WHERE id = ?", film);
  // An inactive product is missing from the catalogue even for the order that holds it.
  EXPECT_EQ(order_stock_catalog(db, order).size(), 0u);
  sync(order, "[]", core::STATUS_REPAIR);
  // The release also works on an inactive product: 4 − 1 + 1 = 4.
  EXPECT_EQ(free_stock(film), 4);
}

TEST_F(OrderItemsTest, DeliveredLinesAreConsumedAndKept) {
  const int64_t order = add_order(12);
  const int64_t screen = add_product("Tela", 5);
  const int64_t glass = add_product("Vidro", 5);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  // The order is delivered without an earlier reservation, so this one save has to take the units
  // from stock as well as mark them consumed.
  EXPECT_DOUBLE_EQ(sync(order, cart(screen, 2, 40), core::STATUS_DELIVERED), 80.0);
  EXPECT_EQ(lines(order)[0]["status"], core::LINE_CONSUMED);
  EXPECT_EQ(order_movements(order).back()["movement_type"], "os_entregue");
  EXPECT_EQ(free_stock(screen), 3);

  // delivered again: whatever cart is posted, nothing changes
  const json before = lines(order);
  // The result is the total of the stored lines, 2 × 40 = 80, and not the 10 of the posted cart.
  EXPECT_DOUBLE_EQ(sync(order, cart(glass, 1, 10), core::STATUS_DELIVERED), 80.0);
  EXPECT_EQ(lines(order), before);
  EXPECT_EQ(free_stock(glass), 5);

  // back to repair: consumed units return and the posted cart is reserved
  EXPECT_DOUBLE_EQ(sync(order, cart(glass, 1, 10), core::STATUS_REPAIR), 10.0);
  EXPECT_EQ(free_stock(screen), 5);
  EXPECT_EQ(free_stock(glass), 4);
  EXPECT_EQ(lines(order)[0]["status"], core::LINE_RESERVED);
}

TEST_F(OrderItemsTest, CancelKeepsReleasedLinesThenReopenBooksTheCart) {
  const int64_t order = add_order(13);
  const int64_t screen = add_product("Tela", 5);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  sync(order, cart(screen, 2, 25), core::STATUS_REPAIR);
  EXPECT_EQ(free_stock(screen), 3);

  // The posted 5 units are ignored. The result is the value of the 2 units held so far, 2 × 25 =
  // 50, and their line is kept as released.
  EXPECT_DOUBLE_EQ(sync(order, cart(screen, 5, 25), core::STATUS_CANCELLED), 50.0);
  EXPECT_EQ(free_stock(screen), 5);
  json rows = lines(order);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], core::LINE_RELEASED);
  // Released lines are history and do not count as part of the cart.
  EXPECT_TRUE(current_order_cart(db, order).empty());

  // Cancelling again finds nothing reserved, so it returns 0 and must not give the 2 units back a
  // second time, which would raise the stock to 7.
  EXPECT_DOUBLE_EQ(sync(order, cart(screen, 5, 25), core::STATUS_CANCELLED), 0.0);
  EXPECT_EQ(free_stock(screen), 5);
  EXPECT_EQ(lines(order).size(), 1u);

  // Reopening books the posted cart anew. The released line is gone afterwards, and its units,
  // already given back, are not returned again: 5 − 1 = 4.
  EXPECT_DOUBLE_EQ(sync(order, cart(screen, 1, 25), core::STATUS_RECEIVED), 25.0);
  rows = lines(order);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], core::LINE_RESERVED);
  EXPECT_EQ(free_stock(screen), 4);
  EXPECT_EQ(current_order_cart(db, order), (std::vector<CartEntry>{{screen, 1, 25.0}}));
}

TEST_F(OrderItemsTest, ReleaseForDeletionGivesBackOnlyReservedLines) {
  const int64_t reserved_order = add_order(20);
  const int64_t consumed_order = add_order(21);
  const int64_t screen = add_product("Tela", 5);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  sync(reserved_order, cart(screen, 1, 10), core::STATUS_REPAIR);
  sync(consumed_order, cart(screen, 2, 10), core::STATUS_DELIVERED);
  // 5 − 1 reserved − 2 consumed = 2.
  EXPECT_EQ(free_stock(screen), 2);
  release_order_items(db, reserved_order, T3, false, false, user);
  release_order_items(db, consumed_order, T3, false, false, user);
  // Only the reserved unit returns, 2 + 1 = 3; the consumed ones stay out of stock. Both orders
  // lose their lines all the same.
  EXPECT_EQ(free_stock(screen), 3);
  EXPECT_TRUE(lines(reserved_order).empty());
  EXPECT_TRUE(lines(consumed_order).empty());
}

TEST_F(OrderItemsTest, PaymentRowIsBookedUpdatedVoidedAndRestored) {
  const int64_t order = add_order(125);
  const int64_t other_user = app_->create_user("bia", "x", "Atendente");
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  auto payment = [&] {
    return store::query_rows(db, "SELECT * FROM cash_movements WHERE source_type = 'order' AND source_id = ?", order);
  };
  // A zero amount with no earlier payment creates no row, not even a voided one.
  sync_order_cash_movement(db, order, 125, 0, "Pix", core::STATUS_RECEIVED, T1, user);
  EXPECT_TRUE(payment().empty());

  // The steps run in sequence on one order, each starting from the state the previous one left.
  // Voiding keeps the old amount and description: after 80 in "Dinheiro", an amount of 0 still
  // leaves 80 stored, and cancelling with "Pix" leaves the text "Não informado".
  const struct {
    double amount;
    const char* method;
    const char* status;
    const char* when;
    std::string description;
    double stored;
    bool voided;
  } steps[] = {
      {50, "Pix", core::STATUS_RECEIVED, T1, "Pagamento da OS #000125 · Pix", 50, false},
      {80, "Dinheiro", core::STATUS_REPAIR, T2, "Pagamento da OS #000125 · Dinheiro", 80, false},
      {0, "Dinheiro", core::STATUS_REPAIR, T3, "Pagamento da OS #000125 · Dinheiro", 80, true},
      {30, "", core::STATUS_READY, T3, "Pagamento da OS #000125 · Não informado", 30, false},
      {30, "Pix", core::STATUS_CANCELLED, T3, "Pagamento da OS #000125 · Não informado", 30, true},
  };
  int64_t row_id = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.description + " " + s.status);
    // Compares pointers, not text. It works because the table copies the constant T1 itself. Only
    // the first step runs as the fixture's user, so a later change of the creator would show.
    sync_order_cash_movement(db, order, 125, s.amount, s.method, s.status, s.when, s.when == T1 ? user : other_user);
    const json rows = payment();
    ASSERT_EQ(rows.size(), 1u);
    const json& row = rows[0];
    if (row_id == 0) row_id = row["id"];
    // One row serves the order throughout: updating, voiding and restoring must not insert
    // another.
    EXPECT_EQ(row["id"], row_id);
    EXPECT_EQ(row["kind"], "entrada");
    EXPECT_EQ(row["description"], s.description);
    EXPECT_DOUBLE_EQ(row["amount"].get<double>(), s.stored);
    // Creation time and creator stay those of the first payment, although later steps use other
    // moments and another user.
    EXPECT_EQ(row["created_at"], T1);
    EXPECT_EQ(row["created_by"], user);
    EXPECT_EQ(row["is_demo"], 0);
    if (s.voided) {
      EXPECT_EQ(row["deleted_at"], s.when);
      EXPECT_EQ(row["deleted_by"], other_user);
      EXPECT_EQ(row["deletion_reason"], "Pagamento removido ou OS cancelada");
    } else {
      EXPECT_TRUE(row["deleted_at"].is_null());
      EXPECT_TRUE(row["deleted_by"].is_null());
      EXPECT_TRUE(row["deletion_reason"].is_null());
    }
  }

  // voided by hand in the cash book: the next counting save restores it
  store::execute(db, "UPDATE cash_movements SET deleted_at = ?, deletion_reason = 'manual' WHERE id = ?",
                 std::string(T3), row_id);
  // The void had been made outside the order, with a reason of its own, and is still lifted; the
  // amount is updated in the same save.
  sync_order_cash_movement(db, order, 125, 12.5, "Pix", core::STATUS_READY, T3, user);
  EXPECT_TRUE(payment()[0]["deleted_at"].is_null());
  EXPECT_DOUBLE_EQ(payment()[0]["amount"].get<double>(), 12.5);
}

TEST_F(OrderItemsTest, CatalogueListsActiveProductsWithStockByName) {
  const int64_t order = add_order(30);
  const int64_t zero = add_product("Zero", 0);
  add_product("bateria", 1);
  add_product("Tela", 2);
  const int64_t gone = add_product("Antigo", 3);
  store::execute(db, "UPDATE stock_items SET active = 0 WHERE id = ?", gone);
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  json names = json::array();
  for (const json& entry : order_stock_catalog(db, order)) names.push_back(entry["name"]);
  // The product with no stock and the inactive one are left out. Capitals sort before small
  // letters, so "Tela" comes ahead of "bateria".
  EXPECT_EQ(names, json::array({"Tela", "bateria"}));
  (void)zero;
}

TEST_F(OrderItemsTest, FailedSaveRolledBackLeavesEveryTableAsItWas) {
  const int64_t order = add_order(40);
  const int64_t screen = add_product("Tela", 5);
  const int64_t battery = add_product("Bateria", 1);
  {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    sync(order, cart(screen, 2, 10), core::STATUS_REPAIR);
    sync_order_cash_movement(db, order, 40, 20, "Pix", core::STATUS_REPAIR, T2, user);
    // Committed, unlike in the other tests, so that the failing save below has a state to fall
    // back to.
    tx.commit();
  }
  // Takes whole rows of lines, movements and payments, and also the update time of the stock, so a
  // change that leaves the quantities equal would still be noticed.
  auto snapshot = [&] {
    return json{{"stock", store::query_rows(db, "SELECT id, quantity, updated_at FROM stock_items ORDER BY id")},
                {"lines", store::query_rows(db, "SELECT * FROM order_items ORDER BY id")},
                {"moves", store::query_rows(db, "SELECT * FROM stock_movements ORDER BY id")},
                {"cash", store::query_rows(db, "SELECT * FROM cash_movements ORDER BY id")}};
  };
  const json before = snapshot();
  {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);  // rolled back at scope end
    // The first entry could be booked: 3 screens against 3 free plus 2 held. The second asks for 2
    // batteries of 1, so the save fails on a later product than the first.
    const std::string posted = json::array({json{{"id", screen}, {"quantity", 3}, {"price", 10}},
                                            json{{"id", battery}, {"quantity", 2}, {"price", 10}}})
                                   .dump();
    EXPECT_EQ(sync_error(order, posted, core::STATUS_REPAIR), "Estoque insuficiente para Bateria.");
  }
  // Compared only after the scope has ended, since the rollback happens when the uncommitted
  // transaction is destroyed.
  EXPECT_EQ(snapshot(), before);
}

TEST_F(OrderItemsTest, LoadedOrderCarriesItsClientAndDevice) {
  const int64_t order = add_order(50);
  store::execute(db, "UPDATE clients SET phone = '11999990000' WHERE id = ?", client);
  store::execute(db, "UPDATE devices SET brand = 'Marca', model = 'X1' WHERE id = ?", device);
  const auto loaded = load_order(db, order);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["os_number"], 50);
  EXPECT_EQ((*loaded)["client_name"], "Cliente");
  EXPECT_EQ((*loaded)["phone"], "11999990000");
  EXPECT_EQ((*loaded)["model"], "X1");
  // Checks that the key is present, whatever its value; no pattern was stored for this device.
  EXPECT_TRUE(loaded->contains("device_pattern"));
  EXPECT_FALSE(load_order(db, order + 100));
  store::execute(db, "PRAGMA foreign_keys = OFF");
  store::execute(db, "DELETE FROM devices WHERE id = ?", device);
  // The order row still exists, but without its device it loads as nothing, just like an unknown
  // id.
  EXPECT_FALSE(load_order(db, order));
}

}  // namespace
}  // namespace zv::orders
