// A fresh database for the stock operations, with helpers to add products and read them back.
#pragma once
#include "app/stock/catalogue.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace zv::stock::testing {

// A new object is built for each test, so tests share no rows and may run in any order.
class StockDbTest : public ::testing::Test {
 protected:
  StockDbTest() : app_(std::make_unique<test::TestApp>()), db(app_->db()) {}

  int64_t add_product(const std::string& name, int64_t quantity, int64_t minimum = 2,
                      const std::string& category = "Peça", const std::string& imei = "") {
    ProductFields fields;
    fields.name = name;
    fields.category = category;
    fields.quantity = quantity;
    fields.minimum_quantity = minimum;
    fields.imei = imei;
    return register_product(db, fields, "Estoque inicial", std::nullopt, "2026-03-01T10:00:00");
  }

  // The id must exist: the result of find_product is dereferenced without a check.
  json product(int64_t id) { return *find_product(db, id); }

  json list_products(const StockFilters& filters) {
    SQLite::Statement stmt = product_list_query(db, filters);
    return store::rows_of(stmt);
  }

  // Ordering by id gives the order of insertion, so back() is the newest movement even when times
  // are equal.
  json movements_of(int64_t id) {
    return store::query_rows(db, "SELECT * FROM stock_movements WHERE stock_item_id = ? ORDER BY id", id);
  }

  int64_t count(const std::string& table) {
    return static_cast<int64_t>(store::query_number(db, "SELECT COUNT(*) FROM " + table));
  }

  // Declared before db because members are built in this order and destroyed in reverse: the
  // connection opens from a living app and closes before the app goes away.
  std::unique_ptr<test::TestApp> app_;
  SQLite::Database db;
};

}  // namespace zv::stock::testing
