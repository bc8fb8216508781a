// The application on a real port with two signed-in kinds of staff: a manager holding every key and
// a stock clerk without stock.view_cost.
#pragma once
#include "app/store/db.h"
#include "support/signed_in_server.h"

#include <gtest/gtest.h>

#include <regex>

namespace zv::stock::testing {

using json = nlohmann::json;

class StockHttpTest : public test::SignedInServerTest {
 protected:
  StockHttpTest() {
    clerk_id = sign_in(clerk, "estoquista", "Estoquista",
                       {"dashboard.view", "stock.view", "stock.create", "stock.edit", "stock.delete", "cellphones.view",
                        "cellphones.create"});
  }

  // The newest notice shown on a page answered at once (a refused form comes back as typed, 400),
  // as [category, text]; empty when the page shows none.
  static json shown_notice(const httplib::Result& result) {
    static const std::regex notice(R"re(<div class="notice notice-(\w+)">\s*<span>([^<]*)</span>)re");
    json newest = json::array();
    if (!result) return newest;
    for (auto it = std::sregex_iterator(result->body.begin(), result->body.end(), notice); it != std::sregex_iterator(); ++it)
      newest = json::array({(*it)[1].str(), (*it)[2].str()});
    return newest;
  }

  json product(int64_t id) {
    SQLite::Database conn = db();
    return store::query_row(conn, "SELECT * FROM stock_items WHERE id = ?", id).value_or(json());
  }

  json product_named(const std::string& name) {
    SQLite::Database conn = db();
    return store::query_row(conn, "SELECT * FROM stock_items WHERE name = ? ORDER BY id DESC", name).value_or(json());
  }

  json movements_of(int64_t id) {
    SQLite::Database conn = db();
    return store::query_rows(conn, "SELECT * FROM stock_movements WHERE stock_item_id = ? ORDER BY id", id);
  }

  int64_t count(const std::string& table) {
    SQLite::Database conn = db();
    return static_cast<int64_t>(store::query_number(conn, "SELECT COUNT(*) FROM " + table));
  }

  // Registers a product as the manager; answers its id.
  int64_t add(const std::string& name, const std::string& quantity, test::Fields extra = {}) {
    extra.emplace_back("name", name);
    extra.emplace_back("quantity", quantity);
    auto result = manager.post("/estoque", extra);
    EXPECT_EQ(result->status, 302);
    return product_named(name)["id"].get<int64_t>();
  }

  int64_t clerk_id = 0;
  test::TestClient clerk{server.port()};
};

}  // namespace zv::stock::testing
