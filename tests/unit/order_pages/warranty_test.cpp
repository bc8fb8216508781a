// The warranty classification, both lists with their order, the search and the counts.
#include "app/orders/warranty.h"

#include "order_fixture.h"

namespace zv::orders {
namespace {

using store::json;
using testing::OrderDbTest;

// Checks warranties from the single classification up to the database lists. The first test feeds
// days remaining straight into classify_warranty; the others write orders through the fixture,
// read them with the list query, add the classification to the rows and compare numbers, order and
// texts. The current date is passed in as text, so no clock needs pinning. The counts are held
// against the same data and search as the lists.
TEST(WarrantyClassification, ByDaysRemaining) {
  // The rows sit on the limits: no value means not yet delivered, 0 is the last covered day, 1 to
  // 10 is ending soon, 11 upwards is active, and below zero is expired, with the detail showing
  // the days without their sign.
  const struct {
    std::optional<int64_t> days;
    const char* status;
    const char* colour;
    const char* detail;
    bool expired;
  } cases[] = {
      {std::nullopt, "Aguardando entrega", "yellow", "O prazo começa quando o aparelho for entregue.", false},
      {0, "Vence hoje", "orange", "Último dia da garantia.", false},
      {1, "Vencendo em breve", "orange", "Restam 1 dia(s).", false},
      {10, "Vencendo em breve", "orange", "Restam 10 dia(s).", false},
      {11, "Ativa", "green", "Restam 11 dia(s).", false},
      {-1, "Vencida", "red", "Vencida há 1 dia(s).", true},
      {-45, "Vencida", "red", "Vencida há 45 dia(s).", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    const WarrantyClass w = classify_warranty(c.days);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.status_class, c.colour);
    EXPECT_EQ(w.detail, c.detail);
    EXPECT_EQ(w.expired, c.expired);
  }
}

class WarrantyListTest : public OrderDbTest {
 protected:
  // Runs the query, then classifies the rows in place, because the status and detail texts are
  // added to the rows after the query has run.
  json list(WarrantyList which, const std::string& query, const std::string& today) {
    SQLite::Statement stmt = warranty_list_query(db, which, query, today);
    json rows = store::rows_of(stmt);
    for (json& row : rows) add_warranty_classification(row);
    return rows;
  }

  // Reduces rows to their order numbers in list order, so one comparison checks both membership
  // and sorting.
  static std::vector<int64_t> numbers(const json& rows) {
    std::vector<int64_t> out;
    for (const json& row : rows) out.push_back(row["os_number"].get<int64_t>());
    return out;
  }
};

// An order delivered on 2024-01-10 with 90 days is covered up to and including 2024-04-09.
TEST_F(WarrantyListTest, TheLastDayIsDeliveryPlusWarrantyDays) {
  // The span crosses a leap February: 21 days left in January, 29 in February, 31 in March and 9
  // in April make 90. The time of delivery plays no part in the end date.
  add_simple_order("Ana", {{"os_number", 200}, {"warranty_days", 90}, {"delivered_at", "2024-01-10T15:20:00"}});
  const struct {
    const char* today;
    WarrantyList list;
    const char* status;
    const char* detail;
  } cases[] = {
      {"2024-03-30", WarrantyList::Running, "Vencendo em breve", "Restam 10 dia(s)."},
      {"2024-03-29", WarrantyList::Running, "Ativa", "Restam 11 dia(s)."},
      {"2024-04-08", WarrantyList::Running, "Vencendo em breve", "Restam 1 dia(s)."},
      {"2024-04-09", WarrantyList::Running, "Vence hoje", "Último dia da garantia."},
      {"2024-04-10", WarrantyList::Expired, "Vencida", "Vencida há 1 dia(s)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.today);
    const json rows = list(c.list, "", c.today);
    // Must stop the test on failure, as rows[0] is read next.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["warranty_start"], "2024-01-10");
    EXPECT_EQ(rows[0]["warranty_end"], "2024-04-09");
    EXPECT_EQ(rows[0]["warranty_status"], c.status);
    EXPECT_EQ(rows[0]["warranty_detail"], c.detail);
    // Asks for the opposite list on the same day, so an order may not appear in both, above all
    // around 04-09 and 04-10.
    const json other = list(c.list == WarrantyList::Running ? WarrantyList::Expired : WarrantyList::Running, "", c.today);
    EXPECT_TRUE(other.empty());
  }
}

TEST_F(WarrantyListTest, WhoIsListedAndInWhichOrder) {
  const char* today = "2026-03-10";
  // Running, by end date then number; those awaiting delivery last by number.
  add_simple_order("A", {{"os_number", 310}, {"warranty_days", 30}, {"delivered_at", "2026-03-01T10:00:00"}});  // ends 03-31
  // Ends on the same day as A and was delivered later that day, yet comes first because 305 is
  // below 310.
  add_simple_order("B", {{"os_number", 305}, {"warranty_days", 30}, {"delivered_at", "2026-03-01T18:00:00"}});  // ends 03-31
  add_simple_order("C", {{"os_number", 320}, {"warranty_days", 10}, {"delivered_at", "2026-03-05"}});           // ends 03-15
  // A cancelled order without delivery is still listed as running; the status is no filter here.
  add_simple_order("D", {{"os_number", 302}, {"warranty_days", 90}, {"status", "Cancelado"}});                  // never delivered
  // A delivery date that cannot be read is treated like a missing one, not as an error.
  add_simple_order("E", {{"os_number", 301}, {"warranty_days", 90}, {"delivered_at", "entregue"}});             // unreadable
  // Expired, latest end first, then number descending.
  add_simple_order("F", {{"os_number", 330}, {"warranty_days", 5}, {"delivered_at", "2026-02-01T10:00:00"}});   // ends 02-06
  // Shares its end date with F; the higher number puts it first although it was delivered an hour
  // earlier.
  add_simple_order("G", {{"os_number", 340}, {"warranty_days", 5}, {"delivered_at", "2026-02-01T09:00:00"}});   // ends 02-06
  add_simple_order("H", {{"os_number", 350}, {"warranty_days", 3}, {"delivered_at", "2026-01-01T09:00:00"}});   // ends 01-04
  // Not listed: no warranty days.
  add_simple_order("I", {{"os_number", 360}, {"warranty_days", 0}, {"delivered_at", "2026-03-01T10:00:00"}});

  const json running = list(WarrantyList::Running, "", today);
  EXPECT_EQ(numbers(running), (std::vector<int64_t>{320, 305, 310, 301, 302}));
  EXPECT_EQ(running[3]["warranty_status"], "Aguardando entrega");
  // Without a delivery the end date is an empty string, while the days remaining are null.
  EXPECT_EQ(running[3]["warranty_end"], "");
  EXPECT_TRUE(running[3]["days_remaining"].is_null());
  EXPECT_EQ(running[4]["warranty_status"], "Aguardando entrega");
  EXPECT_EQ(numbers(list(WarrantyList::Expired, "", today)), (std::vector<int64_t>{340, 330, 350}));

  // Five running and three expired make eight of the nine orders; the one with zero warranty days
  // is in neither count.
  const WarrantyCounts counts = warranty_counts(db, "", today);
  EXPECT_EQ(counts.running, 5);
  EXPECT_EQ(counts.expired, 3);
}

// The search finds parts of values and behaves like SQLite's LIKE: case is ignored for ASCII
// letters only, so "samsung" matches but "joão" misses "JOÃO". The characters _ and % act as
// wildcards, so "M_toro" finds Motorola and "%" finds both orders.
TEST_F(WarrantyListTest, SearchesItsNineValues) {
  const char* today = "2026-03-10";
  const int64_t client = add_client("JOÃO Souza", {{"phone", "(11) 98765-4321"}, {"cpf", "123.456.789-00"},
                                                   {"email", "joao@exemplo.com.br"}});
  // The number 1125 contains 125, so that query must return both orders, while the padded form
  // "000125" finds none. Neither order is delivered, which places both in the running list.
  add_order(client, add_device(client, {{"brand", "Samsung"}, {"model", "A12"}, {"imei", "356789012345678"}}),
            {{"os_number", 1125}, {"warranty_days", 90}, {"service_requested", "Troca de tela"},
             {"reported_issue", "Tela quebrada"}});
  add_simple_order("Maria", {{"os_number", 125}, {"warranty_days", 90}}, {{"brand", "Motorola"}});
  const struct {
    const char* query;
    std::vector<int64_t> expected;
  } cases[] = {
      {"", {125, 1125}},
      {"125", {125, 1125}},
      {"000125", {}},
      {"joao@exemplo", {1125}},
      {"samsung", {1125}},
      {"joão", {}},
      {"JOÃO", {1125}},
      {"98765", {1125}},
      {"456.789", {1125}},
      {"3567890", {1125}},
      {"troca", {1125}},
      {"quebrada", {}},  // the reported problem is not searched here
      {"M_toro", {125}},
      {"%", {125, 1125}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = numbers(list(WarrantyList::Running, c.query, today));
    // Only membership is compared here; sorting has its own test.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.expected);
    EXPECT_EQ(warranty_counts(db, c.query, today).running, static_cast<int64_t>(c.expected.size()));
  }
}

}  // namespace
}  // namespace zv::orders
