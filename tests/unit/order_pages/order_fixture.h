// A fresh database with helpers that write clients, devices and orders as the order save leaves them.
#pragma once
#include "app/store/sequences.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace zv::orders::testing {

using store::json;

// Inserts a row given as {column: value}; answers its id.
inline int64_t insert_row(SQLite::Database& db, const std::string& table, const json& row) {
  std::string columns, marks;
  for (const auto& [key, value] : row.items()) {
    columns += (columns.empty() ? "" : ", ") + key;
    marks += marks.empty() ? "?" : ", ?";
  }
  SQLite::Statement stmt(db, "INSERT INTO " + table + " (" + columns + ") VALUES (" + marks + ")");
  int i = 1;
  for (const auto& [key, value] : row.items()) {
    if (value.is_null())
      stmt.bind(i++);
    else if (value.is_number_integer())
      stmt.bind(i++, value.get<int64_t>());
    else if (value.is_number())
      stmt.bind(i++, value.get<double>());
    else
      stmt.bind(i++, value.get<std::string>());
  }
  stmt.exec();
  return db.getLastInsertRowid();
}

class OrderDbTest : public ::testing::Test {
 protected:
  OrderDbTest() : app_(std::make_unique<test::TestApp>()), db(app_->db()) {}

  int64_t add_client(const std::string& name, const json& fields = json::object()) {
    json row = fields;
    row["name"] = name;
    row["created_at"] = "2026-01-01T08:00:00";
    return insert("clients", row);
  }

  int64_t add_device(int64_t client_id, const json& fields = json::object()) {
    json row = fields;
    row["client_id"] = client_id;
    row["created_at"] = "2026-01-01T08:00:00";
    return insert("devices", row);
  }

  // An order with the next number of the "os" sequence unless os_number is given.
  int64_t add_order(int64_t client_id, int64_t device_id, const json& fields = json::object()) {
    json row = fields;
    row["client_id"] = client_id;
    row["device_id"] = device_id;
    if (!row.contains("os_number")) row["os_number"] = store::reserve_next_number(db, "os", 124);
    if (!row.contains("created_at")) row["created_at"] = "2026-01-02T08:00:00";
    if (!row.contains("updated_at")) row["updated_at"] = row["created_at"];
    return insert("service_orders", row);
  }

  // A client with one device and one order; answers the order's id.
  int64_t add_simple_order(const std::string& client, const json& order = json::object(),
                           const json& device = json::object()) {
    const int64_t client_id = add_client(client);
    return add_order(client_id, add_device(client_id, device), order);
  }

  int64_t insert(const std::string& table, const json& row) { return insert_row(db, table, row); }

  int64_t count(const std::string& sql) { return static_cast<int64_t>(store::query_number(db, sql)); }

  std::unique_ptr<test::TestApp> app_;
  SQLite::Database db;
};

}  // namespace zv::orders::testing
