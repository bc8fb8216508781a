// Runs every page the program serves, records each statement its connections run, and reads the
// plan of each: a full scan of a table that grows with the shop fails, unless the page lists that
// whole table anyway (the allowances below, each with its reason).
#include "app/store/db.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

namespace zv {
namespace {

// Tables whose rows accumulate with the shop's work; users, permissions, settings and sequences
// stay small.
const std::set<std::string> GROWING_TABLES = {
    "clients",     "devices",    "service_orders",  "order_photos", "order_items",    "stock_items",
    "stock_movements", "sales",  "sale_items",      "message_log",  "cash_movements", "audit_log",
    "message_waits",
};

struct Allowance {
  std::string table;
  std::string fragment;  // a piece of the statement's text that identifies it
  std::string reason;
};

const std::vector<Allowance> ALLOWANCES = {
    {"clients", "SELECT id, name, phone, cpf, email, address, notes FROM clients ORDER BY id",
     "the client directory groups every client row"},
    {"service_orders", "SELECT client_id, COUNT(*), MAX(created_at) FROM service_orders GROUP BY client_id",
     "each client row's order count and latest order"},
    {"devices", "SELECT client_id, COUNT(*) FROM devices GROUP BY client_id", "each client row's device count"},
    {"devices", "FROM devices d LEFT JOIN clients c", "the device list shows every device"},
    {"devices", "SELECT id, brand, model, imei FROM devices ORDER BY id DESC",
     "the quick-find folds every device once, then searches the folded list until the next commit"},
    {"cash_movements", "END), 0) FROM cash_movements WHERE (deleted_at IS NULL",
     "the cash book's totals add up every row (the dashboard's kept balance only after a change)"},
    {"service_orders", "SELECT o.status, COUNT(*) FROM service_orders o JOIN clients c",
     "the order list's status chips count every order the search finds (without a search: once, then shared "
     "until an order changes)"},
    {"service_orders", "c.name AS client_name, c.phone, d.brand, d.model FROM service_orders o",
     "the order list shows every order"},
    {"service_orders", "COALESCE(SUM(w.warranty_end = '' OR w.warranty_end >= ?1), 0)",
     "the warranty page counts every delivered order in or out of warranty (without a search: once a day, then "
     "shared until an order changes)"},
    {"service_orders", "AS INTEGER) END AS days_remaining FROM (SELECT o.id, o.os_number", "the warranty page lists every order"},
};

std::mutex statements_mutex;
std::set<std::string> statements;

int record_statement(unsigned, void*, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (!sql) return 0;
  std::lock_guard lock(statements_mutex);
  statements.insert(sql);
  return 0;
}

// alias -> table for the tables a statement names after FROM or JOIN.
std::map<std::string, std::string> table_aliases(const std::string& sql) {
  static const std::set<std::string> keywords = {"WHERE", "LEFT", "JOIN", "ON", "GROUP", "ORDER", "INNER",
                                                 "LIMIT", "CROSS", "USING", "AS", "HAVING", "UNION"};
  static const std::regex from(R"(\b(?:FROM|JOIN)\s+(\w+)(?:\s+(?:AS\s+)?(\w+))?)", std::regex::icase);
  std::map<std::string, std::string> aliases;
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), from); it != std::sregex_iterator(); ++it) {
    const std::string table = (*it)[1];
    aliases[table] = table;
    const std::string alias = (*it)[2];
    if (!alias.empty() && !keywords.count(alias)) aliases[alias] = table;
  }
  return aliases;
}

struct Finding {
  std::string sql;
  std::string plan;
  std::vector<std::string> scanned;  // growing tables read whole
};

// "SCAN t USING COVERING INDEX idx_x" -> "idx_x"; empty when no index is named.
std::string index_named_in(const std::string& detail) {
  const size_t at = detail.find("INDEX ");
  if (at == std::string::npos) return "";
  std::istringstream words(detail.substr(at + 6));
  std::string name;
  words >> name;
  return name;
}

bool is_partial_index(SQLite::Database& db, const std::string& table, const std::string& index) {
  if (index.empty()) return false;
  SQLite::Statement list(db, "SELECT partial FROM pragma_index_list(?) WHERE name = ?");
  list.bind(1, table);
  list.bind(2, index);
  return list.executeStep() && list.getColumn(0).getInt() == 1;
}

Finding read_plan(SQLite::Database& db, const std::string& sql) {
  Finding finding{sql, "", {}};
  const auto aliases = table_aliases(sql);
  const bool limited = sql.find("LIMIT") != std::string::npos;
  SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + sql);
  while (plan.executeStep()) {
    const std::string detail = plan.getColumn(3).getString();
    finding.plan += detail + "\n";
    if (detail.rfind("SCAN ", 0) != 0) continue;
    std::istringstream words(detail.substr(5));
    std::string name;
    words >> name;
    const auto table = aliases.find(name);
    if (table == aliases.end() || !GROWING_TABLES.count(table->second)) continue;
    // An index walked in order under a LIMIT stops after the rows it needs.
    if (limited && detail.find(" USING ") != std::string::npos) continue;
    // A partial index holds only the rows of its condition (the few low-stock products, say).
    if (is_partial_index(db, table->second, index_named_in(detail))) continue;
    const bool allowed = std::any_of(ALLOWANCES.begin(), ALLOWANCES.end(), [&](const Allowance& a) {
      return a.table == table->second && sql.find(a.fragment) != std::string::npos;
    });
    if (!allowed) finding.scanned.push_back(table->second);
  }
  return finding;
}

class QueryPlans : public ::testing::Test {
 protected:
  void SetUp() override {
    SQLite::Database db = app.db();
    db.exec(R"(
      INSERT INTO clients (id, name, phone, cpf, created_at) VALUES (1, 'Ana', '11 98765-4321', '123.456.789-01', '2026-01-02T10:00:00');
      INSERT INTO devices (id, client_id, device_type, brand, model, created_at) VALUES (1, 1, 'Celular', 'Samsung', 'A12', '2026-01-02T10:00:00');
      INSERT INTO service_orders (id, os_number, client_id, device_id, status, quote_value, created_at, updated_at, delivered_at)
        VALUES (1, 125, 1, 1, 'Entregue', 100, '2026-01-02T10:00:00', '2026-01-05T10:00:00', '2026-01-05T10:00:00'),
               (2, 126, 1, 1, 'Pronto p/ Retirada', 80, '2026-01-03T10:00:00', '2026-01-03T10:00:00', NULL);
      INSERT INTO message_log (order_id, message_type, message_text, sent_at) VALUES (1, 'ready', 'x', '2026-01-04T10:00:00');
      INSERT INTO stock_items (id, name, category, quantity, minimum_quantity, created_at) VALUES (1, 'Tela', 'Peça', 1, 2, '2026-01-01T10:00:00');
      INSERT INTO stock_items (id, name, category, imei, quantity, created_at) VALUES (2, 'Galaxy', 'Celular', '35000', 1, '2026-01-01T10:00:00');
      INSERT INTO stock_movements (stock_item_id, movement_type, quantity, previous_quantity, new_quantity, created_at)
        VALUES (1, 'entrada', 1, 0, 1, '2026-01-01T10:00:00');
      INSERT INTO sales (id, sale_number, payment_method, total, created_at) VALUES (1, 1, 'Pix', 50, '2026-01-02T10:00:00');
      INSERT INTO sale_items (sale_id, stock_item_id, description, quantity, unit_price, total_price) VALUES (1, 1, 'Tela', 1, 50, 50);
      INSERT INTO cash_movements (kind, description, amount, created_at) VALUES ('entrada', 'x', 50, '2026-01-02T10:00:00');
      INSERT INTO audit_log (user_id, action, entity_type, details, created_at) VALUES (1, 'x', 'x', 'x', '2026-01-02T10:00:00');
    )");
  }
  test::TestApp app;
};

// Every GET route with its parameters filled, once plain and once with a search.
std::vector<std::string> page_paths() {
  std::vector<std::string> paths;
  static const std::regex parameter(R"(<(?:(int):)?(\w+)>)");
  for (const web::Route& route : web::app().routes()) {
    if (std::find(route.methods.begin(), route.methods.end(), "GET") == route.methods.end()) continue;
    if (route.pattern.find("<path:") != std::string::npos) continue;  // static files read no database
    std::string path;
    std::string rest = route.pattern;
    std::smatch m;
    while (std::regex_search(rest, m, parameter)) {
      path += m.prefix().str() + (m[1].matched ? "1" : "ready");
      rest = m.suffix().str();
    }
    path += rest;
    paths.push_back(path);
    paths.push_back(path + "?q=an");
    paths.push_back(path + "?q=987");
  }
  paths.push_back("/estoque?q=te&category=Pe%C3%A7a&situation=baixo");
  paths.push_back("/estoque?situation=disponivel");
  paths.push_back("/estoque?situation=zerado");
  return paths;
}

TEST_F(QueryPlans, NoPageReadsAGrowingTableWhole) {
  store::set_connection_observer([](SQLite::Database& db) {
    sqlite3_trace_v2(db.getHandle(), SQLITE_TRACE_STMT, record_statement, nullptr);
  });
  const std::vector<std::string> paths = page_paths();
  ASSERT_GT(paths.size(), 20u);
  for (const std::string& path : paths) app.call("GET", path, 1);
  {
    // The dashboard's balance after rows were added: read from the new rows alone.
    SQLite::Database db = app.db();
    db.exec("INSERT INTO cash_movements (kind, description, amount, created_at) VALUES ('saida', 'x', 5, "
            "'2026-01-03T10:00:00')");
  }
  app.call("GET", "/dashboard", 1);
  store::set_connection_observer(nullptr);

  SQLite::Database db = app.db();
  size_t planned = 0;
  for (const std::string& sql : statements) {
    if (sql.rfind("PRAGMA", 0) == 0 || sql.rfind("BEGIN", 0) == 0 || sql.rfind("COMMIT", 0) == 0) continue;
    const Finding finding = read_plan(db, sql);
    ++planned;
    EXPECT_TRUE(finding.scanned.empty()) << "reads whole: " << ::testing::PrintToString(finding.scanned) << "\n"
                                         << sql << "\nplan:\n" << finding.plan;
  }
  // The pages' own queries were seen: the directory, the due messages, the dashboard, the stock list,
  // the device list and its count.
  EXPECT_GT(planned, 15u);
  for (const char* fragment : {"FROM service_orders GROUP BY client_id", "FROM message_waits WHERE message_type = :type",
                               "FROM message_waits w JOIN service_orders o", "SUM(quote_value)",
                               "FROM stock_movements ORDER BY created_at DESC", "COUNT(so.id) AS order_count",
                               "SELECT COUNT(*) FROM devices d LEFT JOIN clients c",
                               "FROM cash_movements WHERE id > ? AND"}) {
    EXPECT_TRUE(std::any_of(statements.begin(), statements.end(),
                            [&](const std::string& sql) { return sql.find(fragment) != std::string::npos; }))
        << fragment;
  }
}

// The triggers that keep the waiting messages run on every order, client and message write: each
// statement of their bodies, read with the row's values in place of OLD and NEW, looks up the rows it
// touches by an id, never by a range that grows (every order of a status, say). The rule they read is
// a view: its tables are named after its own text.
TEST_F(QueryPlans, WaitingMessageTriggersLookUpTheirRows) {
  SQLite::Database db = app.db();
  const std::string view = db.execAndGet("SELECT sql FROM sqlite_master WHERE name = 'message_wait_rule'").getString();
  static const std::regex row_value(R"(\b(?:NEW|OLD)\.\w+)");
  static const std::regex by_id(R"(\b(?:rowid|order_id|client_id)=\?)");
  SQLite::Statement triggers(db, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'message_waits_%'");
  size_t trigger_count = 0;
  size_t statements_read = 0;
  while (triggers.executeStep()) {
    ++trigger_count;
    const std::string name = triggers.getColumn(0).getString();
    const std::string sql = triggers.getColumn(1).getString();
    const size_t begin = sql.find(" BEGIN\n");
    const size_t end = sql.rfind("END");
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << sql;
    std::istringstream body(std::regex_replace(sql.substr(begin + 7, end - begin - 7), row_value, "1"));
    std::string statement;
    while (std::getline(body, statement, ';')) {
      if (statement.find_first_not_of(" \n") == std::string::npos) continue;
      ++statements_read;
      const auto aliases = table_aliases(statement + " " + view);
      SQLite::Statement plan(db, "EXPLAIN QUERY PLAN " + statement);
      while (plan.executeStep()) {
        const std::string detail = plan.getColumn(3).getString();
        const bool scan = detail.rfind("SCAN ", 0) == 0;
        if (!scan && detail.rfind("SEARCH ", 0) != 0) continue;
        std::istringstream words(detail.substr(scan ? 5 : 7));
        std::string searched;
        words >> searched;
        const auto table = aliases.find(searched);
        if (table == aliases.end() || !GROWING_TABLES.count(table->second)) continue;
        EXPECT_FALSE(scan) << name << " reads " << table->second << " whole: " << detail << "\n" << statement;
        EXPECT_TRUE(scan || std::regex_search(detail, by_id)) << name << ": " << detail << "\n" << statement;
      }
    }
  }
  EXPECT_EQ(trigger_count, 12u);
  EXPECT_GE(statements_read, 20u);
}

// The reports page reads its month, its week and the stock by category from indexes alone (a
// month of orders is thousands of rows in a busy shop, each a page of the table otherwise), and its
// low products in display order without sorting the catalogue.
TEST_F(QueryPlans, ReportsReadTheirFiguresFromIndexesAlone) {
  {
    std::lock_guard lock(statements_mutex);
    statements.clear();
  }
  store::set_connection_observer([](SQLite::Database& db) {
    sqlite3_trace_v2(db.getHandle(), SQLITE_TRACE_STMT, record_statement, nullptr);
  });
  app.call("GET", "/relatorios?month=2026-01", 1);
  store::set_connection_observer(nullptr);

  SQLite::Database db = app.db();
  size_t covered = 0;
  bool low_items_seen = false;
  for (const std::string& sql : statements) {
    if (sql.find("JOIN") != std::string::npos) continue;  // the lines of the month's sales
    const bool orders_or_sales = sql.find("FROM service_orders") != std::string::npos ||
                                 sql.find("FROM sales") != std::string::npos;
    const bool categories = sql.find("GROUP BY category") != std::string::npos;
    const bool low_items = sql.find("quantity <= minimum_quantity ORDER BY") != std::string::npos;
    if (!orders_or_sales && !categories && !low_items) continue;
    const Finding finding = read_plan(db, sql);
    if (low_items) {
      low_items_seen = true;
      EXPECT_NE(finding.plan.find("idx_stock_items_low"), std::string::npos) << sql << "\n" << finding.plan;
      EXPECT_EQ(finding.plan.find("FOR ORDER BY"), std::string::npos) << sql << "\n" << finding.plan;
      continue;
    }
    ++covered;
    EXPECT_NE(finding.plan.find("COVERING INDEX"), std::string::npos) << sql << "\n" << finding.plan;
  }
  // The month's orders, its orders by status, its sales, the week's orders and sales, the categories.
  EXPECT_GE(covered, 6u);
  EXPECT_TRUE(low_items_seen);
}

// The plan reader itself: a scan of a growing table is caught, through an alias too, and an
// indexed search or a small table is not.
TEST_F(QueryPlans, ReaderTellsScansFromSearches) {
  SQLite::Database db = app.db();
  struct Case {
    std::string sql;
    std::vector<std::string> scanned;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM service_orders WHERE reported_issue = 'x'", {"service_orders"}},
      {"SELECT COUNT(*) FROM clients c WHERE c.notes = 'x'", {"clients"}},
      {"SELECT * FROM service_orders WHERE status = 'Entregue'", {}},
      {"SELECT * FROM users WHERE display_name = 'x'", {}},
      {"SELECT * FROM service_orders o ORDER BY o.created_at DESC LIMIT 5", {}},
      {"SELECT * FROM service_orders o ORDER BY o.reported_issue LIMIT 5", {"service_orders"}},
      {"SELECT COUNT(*) FROM stock_items WHERE quantity <= minimum_quantity", {}},
      {"SELECT COUNT(*) FROM stock_items WHERE quantity < minimum_quantity", {"stock_items"}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_plan(db, c.sql).scanned, c.scanned) << c.sql;
}

}  // namespace
}  // namespace zv
