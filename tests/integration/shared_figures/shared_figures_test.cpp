// The due-message count, the dashboard, the client directory, the quick-find's lists and the order and
// warranty counts are computed once and shared until the database changes (the directory, the lists
// and the counts: until what they read changes). After every kind of write, from this process and
// from another one, each must equal a fresh computation; the review count and the warranty counts must
// also follow the clock.
#include "app/clients/directory.h"
#include "app/core/clock.h"
#include "app/finance/dashboard.h"
#include "app/messages/queue.h"
#include "app/orders/listing.h"
#include "app/orders/warranty.h"
#include "app/search/quick_find.h"
#include "app/store/data_version.h"
#include "app/store/init_db.h"
#include "support/test_support.h"

#include "other_process.h"

#include <SQLiteCpp/Backup.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace zv {
namespace orders {
void PrintTo(const WarrantyCounts& counts, std::ostream* out) {
  *out << "{running " << counts.running << ", expired " << counts.expired << "}";
}
}  // namespace orders

namespace {

constexpr const char* NOW = "2026-03-15T16:20:00";

nlohmann::json directory_json(const clients::ClientDirectory& directory) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : directory) list.push_back(clients::entry_to_json(entry));
  return list;
}

// What the quick-find finds for a few texts that reach every list: what its lists hold, as far as a
// search can tell.
nlohmann::json quick_find_hits(SQLite::Database& db, const search::QuickFindLists& lists) {
  const search::QuickFindAreas all = {.orders = true, .sales = true, .clients = true, .products = true};
  nlohmann::json hits = nlohmann::json::array();
  for (const char* text : {"an", "br", "98765", "samsung", "moto", "tela", "bateria", "lg", "11999", "xiaomi", "nokia",
                           "35693", "zeca", "davi", "31977"})
    hits.push_back(search::quick_find(db, lists, text, all));
  return hits;
}

class SharedFigures : public ::testing::Test {
 protected:
  void SetUp() override {
    core::pin_clock(NOW);
    SQLite::Database db = app.db();
    db.exec(R"(
      INSERT INTO clients (id, name, phone, cpf, created_at) VALUES
        (1, 'Ana Souza', '(11) 98765-4321', '123.456.789-01', '2026-01-02T10:00:00'),
        (2, 'Bruno Lima', '21 99999-0000', '', '2026-01-03T10:00:00'),
        (3, 'Carla', '', '', '2026-01-04T10:00:00');
      INSERT INTO devices (id, client_id, brand, model, created_at) VALUES
        (1, 1, 'Samsung', 'A12', '2026-01-02T10:00:00'), (2, 2, 'Apple', 'iPhone 11', '2026-01-03T10:00:00'),
        (3, 3, 'LG', 'K62', '2026-01-04T10:00:00');
      INSERT INTO service_orders (id, os_number, client_id, device_id, status, quote_value, created_at, updated_at,
                                  ready_at, delivered_at) VALUES
        (1, 125, 1, 1, 'Pronto p/ Retirada', 100, '2026-03-15T09:00:00', '2026-03-15T09:00:00', '2026-03-15T09:00:00', NULL),
        (2, 126, 2, 2, 'Entregue', 200, '2026-03-01T09:00:00', '2026-03-10T09:00:00', NULL, '2026-03-10T09:00:00'),
        (3, 127, 3, 3, 'Entregue', 300, '2026-03-01T09:00:00', '2026-03-10T09:00:00', NULL, '2026-03-10T09:00:00'),
        (4, 128, 2, 2, 'Em Reparo', 50, '2026-02-20T09:00:00', '2026-02-20T09:00:00', NULL, NULL);
      INSERT INTO stock_items (id, name, quantity, minimum_quantity, created_at) VALUES
        (1, 'Tela', 5, 2, '2026-01-01T10:00:00'), (2, 'Bateria', 1, 2, '2026-01-01T10:00:00');
    )");
  }
  void TearDown() override { core::pin_clock(std::nullopt); }

  // Every shared figure equals a fresh computation on a new connection.
  void expect_shared_equals_fresh(const std::string& after) {
    SQLite::Database db = app.db();
    // Fresh: computed from the rule over the orders, not read from the table of waiting orders.
    EXPECT_EQ(messages::pending_message_count(),
              messages::due_messages(db, core::now_timestamp(), messages::DueSource::Rule).count)
        << after;
    EXPECT_EQ(*finance::shared_dashboard_figures(core::today()),
              finance::dashboard_figures(db, core::today(), core::today().substr(0, 7)))
        << after;
    EXPECT_EQ(directory_json(*clients::shared_client_directory()), directory_json(clients::build_client_directory(db)))
        << after;
    EXPECT_EQ(directory_json(*clients::shared_client_groups()), directory_json(clients::build_client_groups(db)))
        << after;
    EXPECT_EQ(quick_find_hits(db, search::shared_quick_find_lists()),
              quick_find_hits(db, search::build_quick_find_lists(db, std::make_shared<clients::ClientDirectory>(
                                                                         clients::build_client_groups(db)))))
        << after;
    EXPECT_EQ(orders::order_status_counts(db, ""), orders::count_orders_by_status(db, "")) << after;
    EXPECT_EQ(orders::warranty_counts(db, "", core::today()), orders::count_warranties(db, "", core::today())) << after;
  }

  test::TestApp app;
};

// One write of each kind the shop makes; each changes at least one of the figures.
const std::vector<std::pair<std::string, std::string>> WRITES = {
    {"new client sharing a phone",
     "INSERT INTO clients (name, phone, created_at) VALUES ('Ana S.', '11987654321', '2026-03-15T10:00:00')"},
    {"client edit", "UPDATE clients SET name = 'Bruno L. Lima', phone = '' WHERE id = 2"},
    {"new order ready for pickup",
     "INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, created_at, updated_at, "
     "ready_at) VALUES (129, 2, 2, 'Pronto p/ Retirada', 75, '2026-03-15T11:00:00', '2026-03-15T11:00:00', "
     "'2026-03-15T11:00:00')"},
    {"order delivered", "UPDATE service_orders SET status = 'Entregue', delivered_at = '2026-03-01T10:00:00' WHERE id = 4"},
    {"ready message sent",
     "INSERT INTO message_log (order_id, message_type, message_text, sent_at) VALUES (1, 'ready', 'x', "
     "'2026-03-15T12:00:00')"},
    {"review message sent",
     "INSERT INTO message_log (order_id, message_type, message_text, sent_at) VALUES (2, 'review', 'x', "
     "'2026-03-15T12:00:00')"},
    {"review delay changed",
     "INSERT INTO app_settings (setting_key, setting_value) VALUES ('review_delay_days', '7') "
     "ON CONFLICT(setting_key) DO UPDATE SET setting_value = excluded.setting_value"},
    {"sale of today",
     "INSERT INTO sales (sale_number, payment_method, subtotal, discount, total, created_at) VALUES (1, 'Pix', 60, 0, "
     "60, '2026-03-15T13:00:00'); INSERT INTO sale_items (sale_id, stock_item_id, description, quantity, unit_price, "
     "cost_price, total_price) VALUES (last_insert_rowid(), 1, 'Tela', 1, 60, 20, 60)"},
    {"cash entry", "INSERT INTO cash_movements (kind, description, amount, created_at) VALUES ('saida', 'x', 15, '2026-03-15T14:00:00')"},
    {"stock falls to its minimum", "UPDATE stock_items SET quantity = 2 WHERE id = 1"},
    {"warranty days changed", "UPDATE service_orders SET warranty_days = 0 WHERE id = 2"},
    {"delivery time corrected", "UPDATE service_orders SET delivered_at = '2025-12-01T10:00:00' WHERE id = 3"},
    {"order moved to another device", "UPDATE service_orders SET device_id = 1 WHERE id = 4"},
    {"order deleted", "DELETE FROM service_orders WHERE id = 3"},
    {"device registered", "INSERT INTO devices (client_id, brand, model, created_at) VALUES (3, 'Moto', 'G8', '2026-03-15T15:00:00')"},
    {"device edited", "UPDATE devices SET brand = 'Samsung', imei = '356938035643809' WHERE id = 3"},
    {"device moved to another client", "UPDATE devices SET client_id = 1 WHERE id = 2"},
    {"order moved to another client", "UPDATE service_orders SET client_id = 3 WHERE id = 1"},
    {"order date corrected", "UPDATE service_orders SET created_at = '2026-03-15T15:30:00' WHERE id = 4"},
    {"product renamed", "UPDATE stock_items SET name = 'Tela LG K62', sku = 'T-K62' WHERE id = 1"},
    {"product deactivated", "UPDATE stock_items SET active = 0 WHERE id = 2"},
    {"product registered", "INSERT INTO stock_items (name, quantity, created_at) VALUES ('Bateria Moto', 4, '2026-03-15T15:00:00')"},
    {"low product's brand and model changed", "UPDATE stock_items SET brand = 'LG', model = 'K62' WHERE id = 2"},
    {"low product's minimum lowered", "UPDATE stock_items SET minimum_quantity = 0 WHERE id = 2"},
    {"device deleted", "DELETE FROM devices WHERE id = 3"},
    // New rows are put into the shared groups and lists as they were: rows joining two customers,
    // rows joining each other, a row under an id below the highest (read afresh), an unnamed one.
    {"new client joining two customers",
     "INSERT INTO clients (name, phone, cpf, created_at) VALUES ('', '21999990000', '12345678901', '2026-03-15T16:00:00')"},
    {"two new clients sharing a phone",
     "INSERT INTO clients (name, phone, created_at) VALUES ('Zeca', '(31) 97777-1111', '2026-03-15T16:00:00'), "
     "('Abel', '31977771111', '2026-03-15T16:00:00')"},
    {"new client under a high id", "INSERT INTO clients (id, name, phone, created_at) VALUES (50, 'Davi', '', '2026-03-15T16:00:00')"},
    {"new client under a lower id", "INSERT INTO clients (id, name, phone, created_at) VALUES (40, 'Ana', '', '2026-03-15T16:00:00')"},
    {"new devices", "INSERT INTO devices (id, client_id, brand, model, imei, created_at) VALUES "
                    "(60, 1, 'Xiaomi', 'Redmi 9', '356938035643810', '2026-03-15T16:00:00'), "
                    "(61, 50, 'Samsung', 'S20', '', '2026-03-15T16:00:00')"},
    {"new device under a lower id", "INSERT INTO devices (id, client_id, brand, model, created_at) VALUES "
                                    "(55, 40, 'Nokia', 'C20', '2026-03-15T16:00:00')"},
    {"client deleted", "DELETE FROM service_orders WHERE client_id = 2; DELETE FROM devices WHERE client_id = 2; "
                       "DELETE FROM clients WHERE id = 2"},
    // A program that does not enforce the references may leave orders without their device or client
    // row (the order list leaves them out), and put the row back.
    {"device row removed under its orders",
     "PRAGMA foreign_keys = OFF; DELETE FROM devices WHERE id = 1; PRAGMA foreign_keys = ON"},
    {"device row put back", "INSERT INTO devices (id, client_id, brand, model, created_at) VALUES "
                            "(1, 1, 'Samsung', 'A12', '2026-01-02T10:00:00')"},
    {"client row removed under its orders",
     "PRAGMA foreign_keys = OFF; DELETE FROM clients WHERE id = 3; PRAGMA foreign_keys = ON"},
};

TEST_F(SharedFigures, EqualAFreshComputationAfterEveryWriteOfThisProcess) {
  expect_shared_equals_fresh("the first reading");
  for (const auto& [kind, sql] : WRITES) {
    expect_shared_equals_fresh("before: " + kind);  // the figures are now shared, not yet recomputed
    SQLite::Database db = app.db();
    db.exec(sql);
    expect_shared_equals_fresh("after: " + kind);
  }
}

TEST_F(SharedFigures, EqualAFreshComputationAfterEveryWriteOfAnotherProcess) {
  for (const auto& [kind, sql] : WRITES) {
    expect_shared_equals_fresh("before: " + kind);
    test::write_from_another_process(app.paths().db_path.string(), sql);
    expect_shared_equals_fresh("after another process's " + kind);
  }
}

TEST_F(SharedFigures, AreReusedWhileNothingChanges) {
  const auto directory = clients::shared_client_directory();
  const auto dashboard = finance::shared_dashboard_figures(core::today());
  EXPECT_EQ(clients::shared_client_directory(), directory);
  EXPECT_EQ(finance::shared_dashboard_figures(core::today()), dashboard);
  {
    SQLite::Database db = app.db();
    db.exec("UPDATE clients SET notes = 'VIP' WHERE id = 1");
  }
  EXPECT_NE(clients::shared_client_directory(), directory);
  EXPECT_NE(finance::shared_dashboard_figures(core::today()), dashboard);
}

// The client figures and the order counts are read from a few tables: a commit that leaves what they
// read as it was keeps them, one that changes a column they read builds them again.
TEST_F(SharedFigures, FiguresOutliveCommitsToWhatTheyDoNotRead) {
  struct Kept {
    bool directory, groups, client_list, device_list, product_list, order_counts, warranty_counts;
  };
  struct Case {
    const char* what;
    const char* sql;
    Kept kept;
  };
  const std::vector<Case> cases = {
      {"setting saved", "UPDATE app_settings SET setting_value = 'Loja' WHERE setting_key = 'company_name'",
       {true, true, true, true, true, true, true}},
      {"signed in", "INSERT INTO audit_log (user_id, action, entity_type, entity_id, details, created_at) "
                    "VALUES (1, 'login', 'user', 1, 'Acesso realizado', '2026-03-15T16:30:00')",
       {true, true, true, true, true, true, true}},
      {"order status changed", "UPDATE service_orders SET status = 'Entregue', updated_at = '2026-03-15T17:00:00' "
                               "WHERE id = 1",
       {true, true, true, true, true, false, false}},
      {"order saved unchanged",
       "UPDATE service_orders SET client_id = client_id, created_at = created_at, status = status, "
       "warranty_days = warranty_days, delivered_at = delivered_at, reported_issue = 'Tela' WHERE id = 1",
       {true, true, true, true, true, true, true}},
      {"order delivered", "UPDATE service_orders SET delivered_at = '2026-03-15T17:00:00' WHERE id = 1",
       {true, true, true, true, true, false, false}},
      {"new order", "INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, created_at, "
                    "updated_at) VALUES (130, 1, 1, 'Em Reparo', 10, '2026-03-15T17:00:00', '2026-03-15T17:00:00')",
       {false, true, true, true, true, false, false}},
      {"new device", "INSERT INTO devices (client_id, brand, model, created_at) VALUES (1, 'Moto', 'G9', "
                     "'2026-03-15T17:00:00')",
       {false, true, true, false, true, false, false}},
      // The quick-find reads a product's quantity when it shows it.
      {"stock sold", "UPDATE stock_items SET quantity = quantity - 1 WHERE id = 1",
       {true, true, true, true, true, true, true}},
      {"stock movement", "INSERT INTO stock_movements (stock_item_id, movement_type, quantity, previous_quantity, "
                         "new_quantity, created_at) VALUES (1, 'entrada', 2, 4, 6, '2026-03-15T17:00:00')",
       {true, true, true, true, true, true, true}},
      {"sale", "INSERT INTO sales (sale_number, payment_method, subtotal, discount, total, created_at) VALUES "
               "(7, 'Pix', 60, 0, 60, '2026-03-15T17:00:00')",
       {true, true, true, true, true, true, true}},
      {"message sent", "INSERT INTO message_log (order_id, message_type, message_text, sent_at) VALUES "
                       "(1, 'review', 'x', '2026-03-15T17:00:00')",
       {true, true, true, true, true, true, true}},
      {"product renamed", "UPDATE stock_items SET name = 'Tela A12' WHERE id = 1",
       {true, true, true, true, false, true, true}},
      {"client notes", "UPDATE clients SET notes = 'VIP' WHERE id = 1", {false, false, false, true, true, true, true}},
  };
  for (const Case& c : cases) {
    const auto directory = clients::shared_client_directory();
    const auto groups = clients::shared_client_groups();
    const search::QuickFindLists lists = search::shared_quick_find_lists();
    std::shared_ptr<const nlohmann::json> order_counts;
    std::shared_ptr<const orders::WarrantyCounts> warranty_counts;
    {
      SQLite::Database db = app.db();
      order_counts = orders::shared_order_status_counts(db);
      warranty_counts = orders::shared_warranty_counts(db, core::today());
      db.exec(c.sql);
    }
    EXPECT_EQ(clients::shared_client_directory() == directory, c.kept.directory) << c.what;
    EXPECT_EQ(clients::shared_client_groups() == groups, c.kept.groups) << c.what;
    const search::QuickFindLists now = search::shared_quick_find_lists();
    EXPECT_EQ(now.clients == lists.clients, c.kept.client_list) << c.what;
    EXPECT_EQ(now.devices == lists.devices, c.kept.device_list) << c.what;
    EXPECT_EQ(now.products == lists.products, c.kept.product_list) << c.what;
    {
      SQLite::Database db = app.db();
      EXPECT_EQ(orders::shared_order_status_counts(db) == order_counts, c.kept.order_counts) << c.what;
      EXPECT_EQ(orders::shared_warranty_counts(db, core::today()) == warranty_counts, c.kept.warranty_counts) << c.what;
    }
    expect_shared_equals_fresh(c.what);
  }
}

// A new client row changes the entries it joins; every other entry is the one the groups held before.
TEST_F(SharedFigures, NewClientRowsLeaveOtherEntriesShared) {
  const auto before = clients::shared_client_groups();
  {
    SQLite::Database db = app.db();
    // Row 4 joins Ana by her phone, row 6 joins Bruno's phone to Ana's document: one customer.
    db.exec("INSERT INTO clients (id, name, phone, cpf, created_at) VALUES "
            "(4, 'Ana S.', '11987654321', '', '2026-03-15T10:00:00'), (5, 'Elias', '', '', '2026-03-15T10:00:00'), "
            "(6, '', '21999990000', '12345678901', '2026-03-15T10:00:00')");
  }
  const auto after = clients::shared_client_groups();
  ASSERT_EQ(after->size(), 3u);
  EXPECT_EQ((*after)[0].ids, (std::vector<int64_t>{1, 2, 4, 6}));
  for (const clients::ClientEntry& entry : *before) {
    const auto same = std::find_if(after->begin(), after->end(), [&](const auto& e) { return &e == &entry; });
    EXPECT_EQ(same != after->end(), entry.name == "Carla") << entry.name;
  }
  SQLite::Database db = app.db();
  EXPECT_EQ(directory_json(*after), directory_json(clients::build_client_groups(db)));
}

// A file put in place of the live one (a restored archive) may carry the same change counts as the
// live file had, for other rows: the start-up preparation that follows gives it a new generation.
TEST_F(SharedFigures, AFileCopiedInWithEqualCountersIsReadAfresh) {
  const std::string copy_path = (app.paths().data_dir / "copy.db").string();
  {
    SQLite::Database db = app.db();
    db.exec("VACUUM INTO '" + copy_path + "'");
  }
  {
    SQLite::Database db = app.db();
    db.exec("UPDATE clients SET name = 'Ana Live' WHERE id = 1");
  }
  EXPECT_EQ(clients::shared_client_groups()->front().name, "Ana Live");
  {
    SQLite::Database copy(copy_path, SQLite::OPEN_READWRITE);
    copy.exec("UPDATE clients SET name = 'Ana Copy' WHERE id = 1");  // the same count of changes
    SQLite::Database live = app.db();
    SQLite::Backup backup(live, "main", copy, "main");
    backup.executeStep(-1);
  }
  store::init_db();
  EXPECT_EQ(clients::shared_client_groups()->front().name, "Ana Copy");
  SQLite::Database db = app.db();
  EXPECT_EQ(directory_json(*clients::shared_client_directory()), directory_json(clients::build_client_directory(db)));
}

TEST_F(SharedFigures, ReviewCountFollowsTheClockAcrossItsNextBoundary) {
  // Orders 2 and 3 were delivered on 2026-03-10T09:00:00; with a delay of 3 days they fall due on
  // 2026-03-13T09:00:00 (order 3's client has no phone, so only order 2 counts).
  struct Moment {
    const char* now;
    int64_t expected;  // order 1 ready, plus the reviews due
  };
  for (const Moment& m : std::vector<Moment>{{"2026-03-13T08:59:58", 1},
                                             {"2026-03-13T08:59:59", 1},
                                             {"2026-03-13T09:00:00", 2},
                                             {"2026-03-20T09:00:00", 2},
                                             {"2026-03-13T08:59:59", 1}}) {  // a clock set back
    core::pin_clock(m.now);
    EXPECT_EQ(messages::pending_message_count(), m.expected) << m.now;
    SQLite::Database db = app.db();
    EXPECT_EQ(messages::count_due_messages(db), m.expected) << m.now;
  }
}

TEST_F(SharedFigures, WarrantyCountsMoveToTheNextDay) {
  // Orders 2 and 3 were delivered on 2026-03-10 with 90 days: their warranty ends on 2026-06-08. Orders
  // 1 and 4 await delivery and run in every moment.
  struct Moment {
    const char* now;
    orders::WarrantyCounts expected;
  };
  for (const Moment& m : std::vector<Moment>{{"2026-06-08T23:59:59", {4, 0}},
                                             {"2026-06-09T00:00:00", {2, 2}},
                                             {"2026-06-08T12:00:00", {4, 0}}}) {  // a clock set back
    core::pin_clock(m.now);
    SQLite::Database db = app.db();
    EXPECT_EQ(orders::warranty_counts(db, "", core::today()), m.expected) << m.now;
    EXPECT_EQ(orders::count_warranties(db, "", core::today()), m.expected) << m.now;
  }
}

TEST_F(SharedFigures, DashboardMovesToTheNextDay) {
  const int64_t today = (*finance::shared_dashboard_figures(core::today()))["received_today"];
  EXPECT_EQ(today, 1);
  core::pin_clock("2026-03-16T00:00:00");
  EXPECT_EQ((*finance::shared_dashboard_figures(core::today()))["received_today"], 0);
}

}  // namespace
}  // namespace zv
