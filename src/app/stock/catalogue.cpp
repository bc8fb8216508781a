#include "app/stock/catalogue.h"

#include "app/stock/movements.h"
#include "app/store/db.h"
#include "app/store/settings.h"
#include "app/core/limits.h"
#include "app/core/text.h"

#include <algorithm>
#include <vector>

namespace zv::stock {
namespace {

// Prepares a statement whose placeholders are all texts, with the texts bound.
SQLite::Statement with_texts(SQLite::Database& db, const std::string& sql, const std::vector<std::string>& texts) {
  SQLite::Statement stmt(db, sql);
  for (size_t i = 0; i < texts.size(); ++i) stmt.bind(static_cast<int>(i + 1), texts[i]);
  return stmt;
}

void bind_product_fields(SQLite::Statement& stmt, const ProductFields& f) {
  int i = 1;
  stmt.bind(i++, f.name);
  stmt.bind(i++, f.sku);
  stmt.bind(i++, f.category);
  stmt.bind(i++, f.brand);
  stmt.bind(i++, f.model);
  stmt.bind(i++, f.imei);
  stmt.bind(i++, f.color);
  stmt.bind(i++, f.storage);
  stmt.bind(i++, f.item_condition);
  stmt.bind(i++, f.supplier);
  stmt.bind(i++, f.location);
  stmt.bind(i++, f.quantity);
  stmt.bind(i++, f.minimum_quantity);
  stmt.bind(i++, f.cost_price);
  stmt.bind(i++, f.sale_price);
}

constexpr int PRODUCT_FIELD_COUNT = 15;

// What a row of each list shows, and no more; the cost is read only for those who may see it.
constexpr const char* PRODUCT_ROW_COLUMNS =
    "id, name, sku, brand, model, imei, category, location, quantity, minimum_quantity, sale_price";
constexpr const char* PHONE_ROW_COLUMNS =
    "id, name, color, sku, imei, item_condition, location, quantity, sale_price, created_at";

std::string select_columns(const char* columns, bool with_cost) {
  return std::string("SELECT ") + columns + (with_cost ? ", cost_price" : "") + " FROM stock_items";
}

// The forms refuse these already; kept here so that no caller stores a figure beyond the limits.
void check_figures(const ProductFields& f) {
  core::check_limit(static_cast<double>(f.quantity), core::QUANTITY_LIMIT);
  core::check_limit(static_cast<double>(f.minimum_quantity), core::QUANTITY_LIMIT);
  core::check_limit(f.cost_price, core::AMOUNT_LIMIT);
  core::check_limit(f.sale_price, core::AMOUNT_LIMIT);
}

}  // namespace

SQLite::Statement product_list_query(SQLite::Database& db, const StockFilters& filters, bool with_cost) {
  std::string sql = select_columns(PRODUCT_ROW_COLUMNS, with_cost) + " WHERE active = 1";
  std::vector<std::string> texts;
  if (!filters.query.empty()) {
    // LIKE keeps its wildcards on purpose: a % or _ typed in the search acts as one.
    sql += " AND (name LIKE ?1 OR sku LIKE ?1 OR brand LIKE ?1 OR model LIKE ?1 OR imei LIKE ?1)";
    texts.push_back("%" + filters.query + "%");
  }
  if (!filters.category.empty()) {
    sql += " AND category = ?" + std::to_string(texts.size() + 1);
    texts.push_back(filters.category);
  }
  if (filters.situation == "baixo")
    sql += " AND quantity <= minimum_quantity";
  else if (filters.situation == "disponivel")
    sql += " AND quantity > 0";
  else if (filters.situation == "zerado")
    sql += " AND quantity = 0";
  sql += " ORDER BY category, name";
  return with_texts(db, sql, texts);
}

json recent_movements(SQLite::Database& db, int limit) {
  // The latest rows are picked before the joins, so a long history costs one scan, not one lookup
  // per movement.
  return store::query_rows(db, R"(SELECT m.*, s.name AS item_name, u.display_name AS user_name
      FROM (SELECT * FROM stock_movements ORDER BY created_at DESC, id DESC LIMIT ?) m
      LEFT JOIN stock_items s ON s.id = m.stock_item_id
      LEFT JOIN users u ON u.id = m.user_id
      ORDER BY m.created_at DESC, m.id DESC)",
                           static_cast<int64_t>(limit));
}

json stock_totals(SQLite::Database& db) {
  SQLite::Statement stmt(db, R"(SELECT COUNT(*),
        TOTAL(quantity),
        TOTAL(quantity * cost_price),
        COALESCE(SUM(CASE WHEN quantity <= minimum_quantity THEN 1 ELSE 0 END), 0)
      FROM stock_items WHERE active = 1)");
  stmt.executeStep();
  // TOTAL adds in floating point and never overflows, where SUM of integers would fail on rows
  // stored before the quantity limit; within the limits the total is exact.
  const double units = stmt.getColumn(1).getDouble();
  const double most = 9.2e18;
  return json{{"products", stmt.getColumn(0).getInt64()},
              {"units", units > -most && units < most ? json(static_cast<int64_t>(units)) : json(units)},
              {"invested", stmt.getColumn(2).getDouble()},
              {"low_count", stmt.getColumn(3).getInt64()}};
}

json active_categories(SQLite::Database& db) {
  return store::query_rows(db, "SELECT DISTINCT category FROM stock_items WHERE active = 1 ORDER BY category");
}

SQLite::Statement phone_list_query(SQLite::Database& db, const std::string& query, bool with_cost) {
  std::string sql = select_columns(PHONE_ROW_COLUMNS, with_cost) + " WHERE active = 1 AND category = ?1";
  std::vector<std::string> texts{PHONE_CATEGORY};
  if (!query.empty()) {
    sql += " AND (name LIKE ?2 OR brand LIKE ?2 OR model LIKE ?2 OR imei LIKE ?2 OR sku LIKE ?2)";
    texts.push_back("%" + query + "%");
  }
  sql += " ORDER BY quantity DESC, created_at DESC, id DESC";
  return with_texts(db, sql, texts);
}

std::optional<json> find_product(SQLite::Database& db, int64_t item_id) {
  return store::query_row(db, "SELECT * FROM stock_items WHERE id = ?", item_id);
}

int64_t default_minimum_stock(SQLite::Database& db) {
  const store::Settings settings = store::get_settings(db);
  const int64_t value = core::parse_int(store::setting_or(settings, "default_minimum_stock", ""), 2);
  return std::clamp<int64_t>(value, 0, core::QUANTITY_LIMIT.most);  // a setting saved before the limit
}

int64_t register_product(SQLite::Database& db, const ProductFields& fields, const std::string& entry_reason,
                         std::optional<int64_t> user_id, const std::string& now) {
  check_figures(fields);
  SQLite::Statement insert(db, R"(INSERT INTO stock_items
      (name, sku, category, brand, model, imei, color, storage, item_condition, supplier, location,
       quantity, minimum_quantity, cost_price, sale_price, active, is_demo, created_at, updated_at)
      VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 0, ?, ?))");
  bind_product_fields(insert, fields);
  insert.bind(PRODUCT_FIELD_COUNT + 1, now);
  insert.bind(PRODUCT_FIELD_COUNT + 2, now);
  insert.exec();
  const int64_t id = db.getLastInsertRowid();
  if (fields.quantity > 0) {
    StockChange entry;
    entry.stock_item_id = id;
    entry.movement_type = "entrada";
    entry.reason = entry_reason;
    entry.user_id = user_id;
    entry.created_at = now;
    insert_movement_row(db, entry, fields.quantity, 0, fields.quantity);
  }
  return id;
}

void update_product(SQLite::Database& db, int64_t item_id, const ProductFields& fields,
                    std::optional<int64_t> user_id, const std::string& now) {
  const auto current = find_product(db, item_id);
  if (!current) throw UserError("Produto não encontrado.");
  check_figures(fields);
  const int64_t previous = (*current)["quantity"].get<int64_t>();

  SQLite::Statement update(db, R"(UPDATE stock_items SET
      name = ?, sku = ?, category = ?, brand = ?, model = ?, imei = ?, color = ?, storage = ?,
      item_condition = ?, supplier = ?, location = ?, quantity = ?, minimum_quantity = ?,
      cost_price = ?, sale_price = ?, updated_at = ?
      WHERE id = ?)");
  bind_product_fields(update, fields);
  update.bind(PRODUCT_FIELD_COUNT + 1, now);
  update.bind(PRODUCT_FIELD_COUNT + 2, item_id);
  update.exec();

  if (fields.quantity == previous) return;
  StockChange adjustment;
  adjustment.stock_item_id = item_id;
  adjustment.movement_type = "ajuste";
  adjustment.reason = "Quantidade alterada na edição do produto";
  adjustment.user_id = user_id;
  adjustment.created_at = now;
  insert_movement_row(db, adjustment, quantity_change(previous, fields.quantity), previous, fields.quantity);
}

void deactivate_product(SQLite::Database& db, int64_t item_id, const std::string& now) {
  store::execute(db, "UPDATE stock_items SET active = 0, updated_at = ? WHERE id = ?", now, item_id);
}

std::string phone_name(const std::string& brand, const std::string& model, const std::string& storage) {
  std::string name;
  for (const std::string& part : {core::trim(brand), core::trim(model), core::trim(storage)}) {
    if (part.empty()) continue;
    if (!name.empty()) name += " ";
    name += part;
  }
  return name;
}

}  // namespace zv::stock
