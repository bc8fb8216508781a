// The stock catalogue: product rows, the stock page's listing, totals and recent movements, and the
// phones for sale. Operations run on the caller's connection; writers never commit.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zv::stock {

using json = nlohmann::json;

inline constexpr const char* PHONE_CATEGORY = "Celular";
inline constexpr int RECENT_MOVEMENT_COUNT = 12;

// A product as written by the registration and edit forms, already read and trimmed.
struct ProductFields {
  std::string name;
  std::string sku;
  std::string category = "Peça";
  std::string brand;
  std::string model;
  std::string imei;
  std::string color;
  std::string storage;
  std::string item_condition = "Novo";
  std::string supplier;
  std::string location;
  int64_t quantity = 0;
  int64_t minimum_quantity = 2;
  double cost_price = 0;
  double sale_price = 0;
};

struct StockFilters {
  std::string query;
  std::string category;
  std::string situation;  // "baixo", "disponivel", "zerado"; anything else: no filter
};

// Active products matching the filters, by category then name (byte-wise text order), as a
// prepared statement: the stock page reads it row by row. Each row holds what the list shows: id,
// name, sku, brand, model, imei, category, location, quantity, minimum_quantity, sale_price, and
// cost_price when `with_cost`.
SQLite::Statement product_list_query(SQLite::Database& db, const StockFilters& filters, bool with_cost = true);
// The latest movements of every product, newest first, with item_name and user_name.
json recent_movements(SQLite::Database& db, int limit = RECENT_MOVEMENT_COUNT);
// {products, units, invested, low_count} over the active products.
json stock_totals(SQLite::Database& db);
// The distinct categories of the active products, ascending, as [{"category": ...}].
json active_categories(SQLite::Database& db);

// Active phones for sale: in stock first (highest quantity), then the most recently registered, as a
// prepared statement read row by row. Each row holds id, name, color, sku, imei, item_condition,
// location, quantity, sale_price, created_at, and cost_price when `with_cost`.
SQLite::Statement phone_list_query(SQLite::Database& db, const std::string& query, bool with_cost = true);

// The product row, active or not.
std::optional<json> find_product(SQLite::Database& db, int64_t item_id);

// The setting default_minimum_stock as a whole number: 2 when missing or unreadable, at least 0.
int64_t default_minimum_stock(SQLite::Database& db);

// Inserts an active product; when its quantity is above 0 also writes the "entrada" movement with
// the given reason. Answers the new id. A repeated IMEI raises the database's constraint error.
int64_t register_product(SQLite::Database& db, const ProductFields& fields, const std::string& entry_reason,
                         std::optional<int64_t> user_id, const std::string& now);

// Rewrites the product's fields; when the quantity changed, writes the "ajuste" movement of the
// edit. The caller holds an immediate transaction and has checked the product is active.
void update_product(SQLite::Database& db, int64_t item_id, const ProductFields& fields,
                    std::optional<int64_t> user_id, const std::string& now);

// Takes the product out of the catalogue; its quantity and history stay.
void deactivate_product(SQLite::Database& db, int64_t item_id, const std::string& now);

// A phone's name: brand, model and storage, trimmed, the non-empty ones joined by single blanks.
std::string phone_name(const std::string& brand, const std::string& model, const std::string& storage);

}  // namespace zv::stock
