/*
 * Turns a posted cart into a stored sale and takes a sale back. read_cart only gives the entries a
 * usable shape; complete_sale then looks up each product, checks stock and prices, and starts
 * inserting rows only once every line and the discount have passed. cancel_sale mirrors it: units
 * go back, the status changes and the stored total leaves the cash book. Both write several tables
 * without a transaction of their own, so the caller must hold one and roll back when they throw,
 * or a sale could be left half written. The queries at the end feed the pages.
 */
#include "app/sales/sale.h"

#include "app/core/limits.h"
#include "app/core/money.h"
#include "app/core/statuses.h"
#include "app/core/text.h"
#include "app/finance/cash_book.h"
#include "app/stock/catalogue.h"
#include "app/stock/movements.h"
#include "app/store/audit.h"
#include "app/store/db.h"
#include "app/store/sequences.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

namespace zv::sales {
namespace {

// Sales and returns both hand over a positive quantity, so the movement type, not a sign, tells
// them apart.
constexpr const char* MOVE_SALE = "venda";
constexpr const char* MOVE_RETURN = "estorno";
constexpr const char* REFERENCE_SALE = "venda";
constexpr const char* REFERENCE_CANCEL = "cancelamento_venda";

// A whole number written as a JSON number without a fractional part, or as text of digits between
// optional blanks. Anything else (3.5, "3,0", true, null) is not one.
std::optional<int64_t> whole_number(const json& value) {
  // Must come before the signed test, which is also true for unsigned values. There
  // 9223372036854775808, one above the int64 maximum, would be converted instead of refused.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  // A whole value written with a fraction or exponent counts: 3.0 gives 3 and 1e2 gives 100, while
  // 3.5 gives nothing.
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 2^63 itself does not fit; every double below it in magnitude that is whole does.
    if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) >= 9.2233720368547758e18) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text = core::trim(value.get<std::string>());
  int64_t result = 0;
  // The number must reach the end of the text: " 12 " is trimmed and gives 12, "3,0" stops at the
  // comma and is refused. A leading "+" and a value too large for int64 are refused as well.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return result;
}

// The price a line asks for: a JSON number, or text read as money; null is a missing price, and
// anything unreadable counts as 0. A price beyond core::AMOUNT_LIMIT is refused.
std::optional<double> line_price(const json& line) {
  const auto it = line.find("price");
  if (it == line.end() || it->is_null()) return std::nullopt;
  // Stays 0 for true, a list or an object. That differs from no price at all: 0 sells the line for
  // nothing, while a missing price makes complete_sale take the catalogue price.
  double price = 0.0;
  if (it->is_number()) {
    price = it->get<double>();
    if (!std::isfinite(price)) price = 0.0;
  } else if (it->is_string()) {
    price = core::read_amount_or_zero(it->get<std::string>());
  }
  core::check_limit(price, core::AMOUNT_LIMIT);
  return price;
}

struct Product {
  std::string name;
  int64_t quantity = 0;
  double sale_price = 0;
  double cost_price = 0;
};

// Answers nothing both for an unknown id and for a product that is not active, so the two get the
// same refusal.
std::optional<Product> active_product(SQLite::Database& db, int64_t id) {
  SQLite::Statement read(db,
                         "SELECT name, quantity, sale_price, cost_price FROM stock_items WHERE id = ? AND active = 1");
  read.bind(1, id);
  if (!read.executeStep()) return std::nullopt;
  return Product{read.getColumn(0).getString(), read.getColumn(1).getInt64(), read.getColumn(2).getDouble(),
                 read.getColumn(3).getDouble()};
}

// A line checked against the stock and priced, ready to be written.
struct PricedLine {
  int64_t stock_item_id = 0;
  // The product's name at the time of the sale, stored with the line so that a later renaming does
  // not change the receipt.
  std::string description;
  int64_t quantity = 0;
  double unit_price = 0;
  // Comes from the stock row, never from the posted cart.
  double cost_price = 0;
};

// The fallback replaces only a missing key and passes through the same parser as a stored text.
double percent_setting(const store::Settings& settings, const std::string& key, const char* fallback) {
  const auto it = settings.find(key);
  return core::parse_decimal(it == settings.end() ? std::string(fallback) : it->second);
}

}  // namespace

std::vector<CartLine> read_cart(const std::string& cart_json) {
  // With exceptions off, unreadable text gives a discarded value. That is not an array, so it
  // meets the same refusal as an empty cart.
  const json cart = json::parse(cart_json, nullptr, /*allow_exceptions=*/false);
  if (!cart.is_array() || cart.empty()) throw UserError(EMPTY_CART);
  std::vector<CartLine> lines;
  lines.reserve(cart.size());
  for (const json& entry : cart) {
    if (!entry.is_object()) throw UserError(EMPTY_CART);
    CartLine line;
    // A missing or unreadable id leaves the field empty; the line is kept here and complete_sale
    // refuses it as a product not found.
    if (const auto id = entry.find("id"); id != entry.end()) line.stock_item_id = whole_number(*id);
    // Keeps the quantity at 1 or more: "4" gives 4, while 0, -2 and 3.5 all give 1. complete_sale
    // relies on this, since a negative quantity would pass its stock check and raise what is left.
    if (const auto quantity = entry.find("quantity"); quantity != entry.end())
      line.quantity = std::max<int64_t>(1, whole_number(*quantity).value_or(1));
    line.price = line_price(entry);
    lines.push_back(line);
  }
  return lines;
}

CompletedSale complete_sale(SQLite::Database& db, const SaleOrder& order) {
  if (order.cart.empty()) throw UserError(EMPTY_CART);
  CompletedSale sale;
  // Reserved before the lines are checked, so a refusal further down counts on the caller's
  // rollback to undo it.
  sale.sale_number = store::reserve_next_number(db, SALE_SEQUENCE, 0);
  const std::string number = sale_number_text(sale.sale_number);

  // Lines of one product are each checked against what the lines before them left.
  std::map<int64_t, int64_t> left;
  std::vector<PricedLine> lines;
  lines.reserve(order.cart.size());
  for (const CartLine& line : order.cart) {
    const auto product = line.stock_item_id ? active_product(db, *line.stock_item_id) : std::nullopt;
    if (!product) throw UserError("Um produto do carrinho não foi encontrado.");
    const int64_t id = *line.stock_item_id;
    // Only a product's first line stores the stock read from the table; later lines find the
    // remainder. With 5 in stock and two lines of 3, the first leaves 2 and the second is refused.
    // The table cannot show this, as it is not changed until the second loop and still answers 5.
    const auto [it, first] = left.try_emplace(id, product->quantity);
    if (line.quantity > it->second) throw UserError("Estoque insuficiente para " + product->name + ".");
    // An asked price of 0 is kept; only an absent one falls back to the catalogue.
    const double price = line.price.value_or(product->sale_price);
    if (price < 0.0) throw UserError("O preço de venda não pode ser negativo.");
    it->second -= line.quantity;
    sale.subtotal += static_cast<double>(line.quantity) * price;
    lines.push_back({id, product->name, line.quantity, price, product->cost_price});
  }

  const store::Settings settings = store::get_settings(db);
  const double maximum = max_discount_percent(settings);
  // With a maximum of 20, a discount of 20 passes and 25 is refused, unless the order may exceed
  // the maximum.
  if (order.discount_percent > maximum && !order.may_exceed_maximum)
    throw UserError("O desconto máximo permitido para este usuário é " + shortest_number_text(maximum) + "%.");

  // The discount is rounded first and the total is taken from the rounded figure, so the stored
  // amounts agree: 12.5 percent of 99.90 is 12.4875, stored as 12.49, which leaves 87.41.
  sale.discount = core::round_cents(sale.subtotal * order.discount_percent / 100.0);
  sale.total = std::max(0.0, core::round_cents(sale.subtotal - sale.discount));
  const std::string client_name = core::trim(order.client_name);
  SQLite::Statement insert(db,
                           "INSERT INTO sales (sale_number, client_name, client_phone, payment_method, subtotal,"
                           " discount_percent, discount, total, notes, status, created_at)"
                           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, sale.sale_number);
  insert.bind(2, client_name.empty() ? std::string("Consumidor") : client_name);
  insert.bind(3, core::trim(order.client_phone));
  insert.bind(4, order.payment_method);
  insert.bind(5, sale.subtotal);
  insert.bind(6, order.discount_percent);
  insert.bind(7, sale.discount);
  insert.bind(8, sale.total);
  insert.bind(9, core::trim(order.notes));
  insert.bind(10, core::SALE_COMPLETED);
  insert.bind(11, order.now);
  insert.exec();
  // Must be read before the lines are inserted, because each of those inserts changes the last row
  // id.
  sale.id = db.getLastInsertRowid();

  SQLite::Statement insert_line(db,
                                "INSERT INTO sale_items (sale_id, stock_item_id, description, quantity, unit_price,"
                                " cost_price, total_price) VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (const PricedLine& line : lines) {
    insert_line.bind(1, sale.id);
    insert_line.bind(2, line.stock_item_id);
    insert_line.bind(3, line.description);
    insert_line.bind(4, line.quantity);
    insert_line.bind(5, line.unit_price);
    insert_line.bind(6, line.cost_price);
    // The line total is before discount; the discount is held only on the sale row.
    insert_line.bind(7, static_cast<double>(line.quantity) * line.unit_price);
    insert_line.exec();
    // SQLite refuses new bindings on a statement that has run until it is reset, so the next line
    // needs this.
    insert_line.reset();
    stock::StockChange change;
    change.stock_item_id = line.stock_item_id;
    change.movement_type = MOVE_SALE;
    change.quantity = line.quantity;
    change.reason = "Venda #" + number;
    change.reference_type = REFERENCE_SALE;
    change.reference_id = sale.id;
    change.user_id = order.user_id;
    change.created_at = order.now;
    stock::apply_stock_change(db, change);
  }

  // One entry for the discounted total, booked whatever the payment method.
  finance::CashEntry cash;
  cash.kind = finance::CASH_IN;
  cash.description = "Venda #" + number;
  cash.amount = sale.total;
  cash.source_type = finance::SOURCE_SALE;
  cash.source_id = sale.id;
  cash.created_by = order.user_id;
  cash.created_at = order.now;
  finance::insert_cash_movement(db, cash);
  store::log_action(db, "sale_create", "sale", sale.id, "Venda #" + number + " concluída", order.user_id);
  return sale;
}

int64_t cancel_sale(SQLite::Database& db, int64_t sale_id, const std::string& reason_text,
                    std::optional<int64_t> user_id, const std::string& now) {
  const auto sale = store::query_row(db, "SELECT sale_number, total, status FROM sales WHERE id = ?", sale_id);
  if (!sale) throw NotFound();
  // This check makes the cancellation happen once: the status written below fails it next time, so
  // units and money cannot go back twice.
  if ((*sale)["status"] != core::SALE_COMPLETED) throw AlreadyCancelled();
  const std::string trimmed = core::trim(reason_text);
  const std::string reason = trimmed.empty() ? std::string(DEFAULT_CANCELLATION_REASON) : trimmed;
  const int64_t sale_number = (*sale)["sale_number"].get<int64_t>();
  const std::string number = sale_number_text(sale_number);

  SQLite::Statement lines(db, "SELECT stock_item_id, quantity FROM sale_items WHERE sale_id = ? ORDER BY id");
  lines.bind(1, sale_id);
  // Collected first, so that reading the lines is finished before the loop below starts writing to
  // the database.
  std::vector<std::pair<int64_t, int64_t>> returned;
  while (lines.executeStep()) returned.emplace_back(lines.getColumn(0).getInt64(), lines.getColumn(1).getInt64());
  for (const auto& [item_id, quantity] : returned) {
    if (!stock::find_product(db, item_id)) continue;  // gone from the table: nothing to return it to
    stock::StockChange change;
    change.stock_item_id = item_id;
    change.movement_type = MOVE_RETURN;
    change.quantity = quantity;
    change.reason = "Cancelamento da venda #" + number + ": " + reason;
    change.reference_type = REFERENCE_CANCEL;
    change.reference_id = sale_id;
    change.user_id = user_id;
    change.created_at = now;
    stock::apply_stock_change(db, change);
    // Done for each returned product, active or not. Without it the units of a removed product
    // would be back in stock but out of reach, as sales look only at active products.
    store::execute(db, "UPDATE stock_items SET active = 1 WHERE id = ?", item_id);
  }

  SQLite::Statement update(db,
                           "UPDATE sales SET status = ?, cancelled_at = ?, cancellation_reason = ?, cancelled_by = ?"
                           " WHERE id = ?");
  update.bind(1, core::SALE_CANCELLED);
  update.bind(2, now);
  update.bind(3, reason);
  store::bind_optional(update, 4, user_id);
  update.bind(5, sale_id);
  update.exec();

  finance::CashEntry cash;
  cash.kind = finance::CASH_OUT;
  cash.description = "Cancelamento da venda #" + number;
  // The stored total, not a new calculation, so it matches the amount booked when the sale was
  // made. It stays positive; the kind marks it as money going out.
  cash.amount = (*sale)["total"].get<double>();
  cash.source_type = finance::SOURCE_SALE_CANCEL;
  cash.source_id = sale_id;
  cash.created_by = user_id;
  cash.created_at = now;
  finance::insert_cash_movement(db, cash);
  store::log_action(db, "sale_cancel", "sale", sale_id, "Venda #" + number + " cancelada: " + reason, user_id);
  return sale_number;
}

// Six is a minimum width: 42 gives "000042" and 1234567 keeps its seven digits. The buffer has
// room for the longest int64, 20 characters with its sign.
std::string sale_number_text(int64_t sale_number) {
  char text[32];
  std::snprintf(text, sizeof text, "%06lld", static_cast<long long>(sale_number));
  return text;
}

// Drops trailing zeros and rounds to six digits; from a million up it changes to exponent form, so
// 1234567 gives "1.23457e+06". It suits percentages, not amounts of money.
std::string shortest_number_text(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// A stored "150" is offered as 100 and a negative one as 0.
double default_discount_percent(const store::Settings& settings) {
  return std::clamp(percent_setting(settings, "default_sale_discount_percent", "5"), 0.0, 100.0);
}

// Has no upper bound here; the percentage it is compared with is held to 100 by the caller.
double max_discount_percent(const store::Settings& settings) {
  return std::max(0.0, percent_setting(settings, "max_sale_discount_percent", "20"));
}

// The rows carry every column, cost_price included, so a page must remove what its user may not
// see. The id settles the order of products with equal names.
json sellable_products(SQLite::Database& db) {
  return store::query_rows(db,
                           "SELECT * FROM stock_items WHERE active = 1 AND quantity > 0 "
                           "ORDER BY CASE WHEN category = ? THEN 0 ELSE 1 END, name, id",
                           std::string(stock::PHONE_CATEGORY));
}

// The id puts sales with the same created_at in a fixed order, the later row first.
json recent_sales(SQLite::Database& db, int limit) {
  return store::query_rows(db, "SELECT * FROM sales ORDER BY created_at DESC, id DESC LIMIT ?",
                           static_cast<int64_t>(limit));
}

std::optional<json> find_sale(SQLite::Database& db, int64_t sale_id) {
  return store::query_row(db, "SELECT * FROM sales WHERE id = ?", sale_id);
}

// The left join keeps lines whose product is gone from the table, with null in the four product
// columns. Description and prices come from the line itself, as they were when sold.
json sale_lines(SQLite::Database& db, int64_t sale_id) {
  return store::query_rows(db,
                           "SELECT i.*, p.category AS category, p.brand AS brand, p.model AS model, p.imei AS imei "
                           "FROM sale_items i LEFT JOIN stock_items p ON p.id = i.stock_item_id "
                           "WHERE i.sale_id = ? ORDER BY i.id",
                           sale_id);
}

}  // namespace zv::sales
