// The order list's filters and order, and the deletion of an order with its parts, payment,
// device and client.
#include "app/orders/listing.h"

#include "app/core/statuses.h"
#include "app/orders/items.h"
#include "app/stock/catalogue.h"
#include "order_fixture.h"

#include "app/core/errors.h"

#include <algorithm>

namespace zv::orders {
namespace {

using testing::OrderDbTest;

constexpr const char* NOW = "2026-03-10T10:00:00";

class OrderListTest : public OrderDbTest {
 protected:
  // Returns os_numbers in the order the query gives them, so each comparison checks the sorting as
  // well as the filter.
  std::vector<int64_t> numbers(const OrderListFilters& filters) {
    SQLite::Statement stmt = order_list_query(db, filters);
    std::vector<int64_t> out;
    const json rows = store::rows_of(stmt);
    for (const json& row : rows) out.push_back(row["os_number"].get<int64_t>());
    return out;
  }
};

// The search finds a piece of text anywhere in a field: 125 finds 1125 and 1250 too, and 000125
// finds nothing because the number is searched without its zeros. It behaves as SQLite's LIKE,
// which ignores case for ASCII letters only, so samsung finds Samsung but joão does not find JOÃO,
// and in which % stands for any run and _ for any one character. The status must match exactly,
// case included.
TEST_F(OrderListTest, FiltersBySearchAndStatus) {
  const int64_t joao = add_client("JOÃO Souza", {{"phone", "(11) 98765-4321"}, {"cpf", "123.456.789-00"},
                                                 {"email", "joao@exemplo.com.br"}});
  // Creation dates are set so that newest first gives 300, 1125, 1250, 125, an order that neither
  // the numbers nor the insertion would give.
  add_order(joao, add_device(joao, {{"brand", "Samsung"}, {"model", "A12"}, {"imei", "356789012345678"}}),
            {{"os_number", 125}, {"status", "Cancelado"}, {"service_requested", "Troca de tela"},
             {"reported_issue", "Tela 100% quebrada"}, {"created_at", "2026-01-05T10:00:00"}});
  add_simple_order("Maria", {{"os_number", 1125}, {"created_at", "2026-01-07T10:00:00"}}, {{"brand", "Motorola"}});
  add_simple_order("Pedro", {{"os_number", 1250}, {"created_at", "2026-01-06T10:00:00"}, {"status", "Cancelado"}},
                   {{"brand", "Apple"}, {"model", "iPhone 11"}});
  // Without brand and model the order must still be listed and found through its reported issue.
  add_simple_order("Zé", {{"os_number", 300}, {"created_at", "2026-01-08T10:00:00"},
                          {"reported_issue", "Não carrega"}},
                   {{"brand", nullptr}, {"model", nullptr}});
  const struct {
    const char* status;
    const char* query;
    std::vector<int64_t> expected;  // newest first
  } cases[] = {
      {"", "", {300, 1125, 1250, 125}},
      {"", "125", {1125, 1250, 125}},
      {"", "000125", {}},
      {"", "samsung", {125}},
      {"", "SAMSUNG", {125}},
      {"", "joão", {}},
      {"", "JOÃO", {125}},
      {"", "98765", {125}},
      {"", "789-00", {125}},
      {"", "35678901", {125}},
      {"", "troca de", {125}},
      {"", "quebrada", {125}},
      {"", "carrega", {300}},
      {"", "iphone", {1250}},
      {"", "100%", {125}},
      {"", "%", {300, 1125, 1250, 125}},
      {"", "1_5", {1125, 1250, 125}},
      {"", "a_p", {1250}},
      {"", "joao@exemplo", {}},  // e-mail is not searched on this list
      {"Cancelado", "", {1250, 125}},
      {"Cancelado", "125", {1250, 125}},
      {"Cancelado", "samsung", {125}},
      {"Entregue", "", {}},
      {"cancelado", "", {}},
      {"Recebido", "125", {1125}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " / " + c.query);
    EXPECT_EQ(numbers({c.status, c.query}), c.expected);
  }
}

// The counts take only the search text, not a status, and the empty key holds the total of all
// statuses: for samsung it is 2, one Cancelado and one Entregue. A status with no order has no
// key, so readers must allow for a missing one.
TEST_F(OrderListTest, CountsByStatusForTheSearch) {
  add_simple_order("Ana", {{"status", "Cancelado"}}, {{"brand", "Samsung"}});
  add_simple_order("Bia", {{"status", "Cancelado"}}, {{"brand", "Apple"}});
  add_simple_order("Caio", {{"status", "Entregue"}}, {{"brand", "Samsung"}});
  const json all = order_status_counts(db, "");
  EXPECT_EQ(all[""], 3);
  EXPECT_EQ(all["Cancelado"], 2);
  EXPECT_EQ(all["Entregue"], 1);
  EXPECT_FALSE(all.contains("Recebido"));
  const json samsung = order_status_counts(db, "samsung");
  EXPECT_EQ(samsung[""], 2);
  EXPECT_EQ(samsung["Cancelado"], 1);
}

TEST_F(OrderListTest, LatestReadyMessage) {
  const int64_t order = add_simple_order("Ana");
  EXPECT_FALSE(latest_ready_message_at(db, order));
  const auto log = [&](const char* type, const char* status, const char* at) {
    insert("message_log", {{"order_id", order}, {"message_type", type}, {"message_text", "x"}, {"status", status},
                           {"sent_at", at}});
  };
  log("review", "Enviada", "2026-03-09T10:00:00");
  log("ready", "Falhou", "2026-03-08T10:00:00");
  // Another type and a failed send are both ignored, although both are later than the rows added
  // below.
  EXPECT_FALSE(latest_ready_message_at(db, order));
  log("ready", "Enviada", "2026-03-01T10:00:00");
  log("ready", "Enviada", "2026-03-05T10:00:00");
  // Added last but not the latest: the answer is the greatest sent_at, not the newest row.
  log("ready", "Enviada", "2026-03-03T10:00:00");
  EXPECT_EQ(latest_ready_message_at(db, order), "2026-03-05T10:00:00");
}

class DeleteOrderTest : public OrderDbTest {
 protected:
  int64_t add_product(const std::string& name, int64_t quantity) {
    stock::ProductFields fields;
    fields.name = name;
    fields.quantity = quantity;
    return stock::register_product(db, fields, "Estoque inicial", std::nullopt, "2026-03-01T10:00:00");
  }
  int64_t quantity_of(int64_t product) {
    return count("SELECT quantity FROM stock_items WHERE id = " + std::to_string(product));
  }
  // Gives the order its cart and payment as the order save does.
  void save_lines(int64_t order, const std::string& status, const std::string& cart, double paid) {
    sync_order_items(db, order, cart, status, "2026-03-02T10:00:00");
    // The payment needs the order's number, which the caller does not pass, so it is read back by
    // id.
    const int64_t number = count("SELECT os_number FROM service_orders WHERE id = " + std::to_string(order));
    sync_order_cash_movement(db, order, number, paid, "Pix", status, "2026-03-02T10:00:00");
  }
};

// While the order is in repair its parts are only reserved: saving takes 3 of 10 and leaves 7,
// deleting returns the 3 and logs one liberacao_os movement. Items, photos and messages lose their
// rows, but the payment row stays with its amount of 150 and is marked as deleted, so the cash
// history keeps it.
TEST_F(DeleteOrderTest, GivesBackReservedPartsAndVoidsThePayment) {
  const int64_t screen = add_product("Tela", 10);
  const int64_t order = add_simple_order("Ana", {{"status", "Em Reparo"}});
  save_lines(order, "Em Reparo", R"([{"id": )" + std::to_string(screen) + R"(, "quantity": 3, "price": 100}])", 150);
  ASSERT_EQ(quantity_of(screen), 7);
  insert("order_photos", {{"order_id", order}, {"filename", "foto_1.webp"}, {"created_at", NOW}});
  insert("message_log", {{"order_id", order}, {"message_type", "ready"}, {"message_text", "x"}, {"sent_at", NOW}});

  const DeletedOrder deleted = delete_order_rows(db, order, NOW, std::nullopt);
  // 125 is the first number given out in a new database.
  EXPECT_EQ(deleted.os_number, 125);
  EXPECT_EQ(quantity_of(screen), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements WHERE movement_type = 'liberacao_os' AND quantity = 3"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_items"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_photos"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_log"), 0);
  const json payment = *store::query_row(db, "SELECT * FROM cash_movements WHERE source_type = 'order'");
  EXPECT_EQ(payment["deleted_at"], NOW);
  EXPECT_EQ(payment["deletion_reason"], "Pagamento removido ou OS cancelada");
  EXPECT_DOUBLE_EQ(payment["amount"].get<double>(), 150);
  EXPECT_TRUE(deleted.device_removed);
  EXPECT_TRUE(deleted.client_removed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM service_orders"), 0);
}

// Delivery makes the parts used for good: 5 - 2 stays 3 after the deletion, and no movement is
// written.
TEST_F(DeleteOrderTest, DeliveredPartsStayConsumed) {
  const int64_t battery = add_product("Bateria", 5);
  const int64_t order = add_simple_order("Ana", {{"status", "Entregue"}});
  save_lines(order, "Entregue", R"([{"id": )" + std::to_string(battery) + R"(, "quantity": 2, "price": 80}])", 0);
  ASSERT_EQ(quantity_of(battery), 3);
  const int64_t movements = count("SELECT COUNT(*) FROM stock_movements");
  delete_order_rows(db, order, NOW, std::nullopt);
  EXPECT_EQ(quantity_of(battery), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM stock_movements"), movements);
  // Nothing was paid, so there is no cash row to void and none may appear.
  EXPECT_EQ(count("SELECT COUNT(*) FROM cash_movements"), 0);
}

// A device goes with the last order that uses it. A client goes only when neither an order nor a
// device of theirs is left behind.
TEST_F(DeleteOrderTest, DeviceAndClientGoOnlyWhenUnused) {
  const int64_t client = add_client("Ana");
  const int64_t phone = add_device(client);
  const int64_t first = add_order(client, phone);
  const int64_t second = add_order(client, phone);
  const int64_t other_client = add_client("Bia");
  // No order uses this device, and still it keeps Bia's row in place.
  const int64_t kept_device = add_device(other_client);
  const int64_t other_phone = add_device(other_client);
  const int64_t third = add_order(other_client, other_phone);

  DeletedOrder deleted = delete_order_rows(db, first, NOW, std::nullopt);
  EXPECT_FALSE(deleted.device_removed);
  EXPECT_FALSE(deleted.client_removed);
  deleted = delete_order_rows(db, second, NOW, std::nullopt);
  EXPECT_TRUE(deleted.device_removed);
  EXPECT_TRUE(deleted.client_removed);
  // The client keeps another device: its row stays.
  deleted = delete_order_rows(db, third, NOW, std::nullopt);
  EXPECT_TRUE(deleted.device_removed);
  EXPECT_FALSE(deleted.client_removed);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE id = " + std::to_string(kept_device)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 1);
  // A second deletion of the same order throws; it is not passed over in silence.
  EXPECT_THROW(delete_order_rows(db, first, NOW, std::nullopt), NotFound);
}

// After 126 is deleted the highest number left in the table is 125, yet the next one handed out is
// 127 and not 126, so the sequence cannot be worked out from the remaining orders alone.
TEST_F(DeleteOrderTest, TheNumberIsNeverGivenOutAgain) {
  add_simple_order("Ana");
  const int64_t highest = add_simple_order("Bia");
  EXPECT_EQ(delete_order_rows(db, highest, NOW, std::nullopt).os_number, 126);
  EXPECT_EQ(store::reserve_next_number(db, "os", 124), 127);
}

}  // namespace
}  // namespace zv::orders
