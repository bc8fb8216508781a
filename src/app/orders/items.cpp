/*
 * Turns the posted cart into order_items rows and keeps stock, totals and the cash book in step
 * with them. sync_order_items parses the cart, gives back what the order held, books the new lines
 * and answers their subtotal. compute_order_totals builds on that subtotal, and its amount paid is
 * the kind of figure sync_order_cash_movement books. The line status is the shared state: reserved
 * and consumed lines count as held by the order, released ones do not. The catalog and the current
 * cart shown in the form are read back from those same lines.
 */
#include "app/orders/items.h"

#include "app/core/errors.h"
#include "app/core/limits.h"
#include "app/core/money.h"
#include "app/core/statuses.h"
#include "app/core/text.h"
#include "app/stock/movements.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

namespace zv::orders {
namespace {

// One release type undoes both of the others: release_order_items writes it for reserved and for
// consumed lines alike.
constexpr const char* MOVE_RESERVE = "reserva_os";
constexpr const char* MOVE_DELIVERED = "os_entregue";
constexpr const char* MOVE_RELEASE = "liberacao_os";
constexpr const char* REFERENCE_ORDER = "os";
// Also the key by which sync_order_cash_movement finds an order's row again. With another text
// here, payments already booked would not be found and would be booked a second time.
constexpr const char* CASH_SOURCE_ORDER = "order";
constexpr const char* CASH_IN = "entrada";
constexpr const char* PAYMENT_VOID_REASON = "Pagamento removido ou OS cancelada";

// A whole number: a JSON integer, or a text of ASCII digits. Numbers with a fractional part
// (3.5 and 3.0 alike), booleans and anything else are not.
std::optional<int64_t> whole_number(const json& value) {
  // The JSON library counts unsigned numbers as integers too, so they are kept out here and
  // checked against the int64 maximum below instead of wrapping into a negative id or quantity.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  // Eighteen digits at most: 999999999999999999 still fits an int64, so the multiplication below
  // cannot overflow. "007" reads as 7, while "-5", "+5" and " 5" are refused at their first
  // character.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    result = result * 10 + (c - '0');
  }
  return result;
}

double price_of(const json& entry) {
  const auto it = entry.find("price");
  if (it == entry.end()) return 0.0;
  double price = 0.0;
  if (it->is_number()) {
    price = it->get<double>();
  } else if (it->is_string()) {
    price = core::read_amount_or_zero(it->get<std::string>());
  }
  // The limit is checked on the price as read, before a negative one is turned into 0.
  core::check_limit(price, core::AMOUNT_LIMIT);
  return price > 0.0 ? price : 0.0;
}

int64_t os_number_of(SQLite::Database& db, int64_t order_id) {
  const auto row = store::query_row(db, "SELECT os_number FROM service_orders WHERE id = ?", order_id);
  // Stock movements quote the order number, so the order row must be in the table before any line
  // is booked or released.
  if (!row) throw NotFound();
  return (*row)["os_number"].get<int64_t>();
}

std::string linked_reason(int64_t os_number) { return "Produto vinculado à OS " + order_number_text(os_number); }
std::string release_reason(int64_t os_number) { return "Liberação da reserva da OS " + order_number_text(os_number); }

double sum_of_lines(SQLite::Database& db, int64_t order_id, const char* status, bool equal) {
  // COALESCE makes an order without matching lines sum to 0 instead of NULL. The operator is
  // chosen here, while the status itself is bound.
  const std::string sql = std::string("SELECT COALESCE(SUM(total_price), 0) FROM order_items WHERE order_id = ? AND ") +
                          (equal ? "status = ?" : "status <> ?");
  return store::query_number(db, sql, order_id, std::string(status));
}

// One stock change of an order's line, with its movement row referring to the order.
struct LineMove {
  int64_t product;
  std::string movement;
  int64_t quantity;
  std::string reason;
};

void move_order_stock(SQLite::Database& db, const LineMove& move, int64_t order_id, std::optional<int64_t> user_id,
                      const std::string& timestamp) {
  stock::StockChange change;
  // The quantity is the line's own count whether stock is taken or given back; the movement type
  // is what tells the two apart.
  change.stock_item_id = move.product;
  change.movement_type = move.movement;
  change.quantity = move.quantity;
  change.reason = move.reason;
  change.reference_type = REFERENCE_ORDER;
  change.reference_id = order_id;
  change.user_id = user_id;
  change.created_at = timestamp;
  stock::apply_stock_change(db, change);
}

}  // namespace

std::vector<CartEntry> parse_order_items_payload(const std::string& text) {
  std::vector<CartEntry> cart;
  if (core::trim(text).empty()) return cart;
  // With exceptions off, malformed text gives a discarded value, which the next line turns into an
  // empty cart.
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return cart;
  for (const json& element : parsed) {
    if (!element.is_object()) continue;
    const auto id_it = element.find("id");
    if (id_it == element.end()) continue;
    const std::optional<int64_t> id = whole_number(*id_it);
    if (!id || *id < 1) continue;
    // The first entry of a product wins. Ids are compared after reading, so [{"id": "3",
    // "quantity": 2}, {"id": 3, "quantity": 5}] gives one entry: product 3, quantity 2, price 0.
    // sync_order_items relies on this to check a product's stock once.
    if (std::any_of(cart.begin(), cart.end(), [&](const CartEntry& e) { return e.id == *id; })) continue;
    CartEntry entry;
    entry.id = *id;
    const auto quantity_it = element.find("quantity");
    if (quantity_it != element.end()) {
      const std::optional<int64_t> quantity = whole_number(*quantity_it);
      if (quantity && *quantity >= 1) entry.quantity = *quantity;
    }
    // Read last, so the price of a dropped entry never reaches the limit check.
    entry.price = price_of(element);
    cart.push_back(entry);
  }
  return cart;
}

json cart_json(const std::vector<CartEntry>& cart) {
  json list = json::array();
  for (const CartEntry& entry : cart) {
    list.push_back(json{{"id", entry.id}, {"quantity", entry.quantity}, {"price", entry.price}});
  }
  return list;
}

std::string order_number_text(int64_t os_number) {
  char buffer[32];
  // The width pads but does not cut: 125 gives "#000125" and 1234567 gives "#1234567". The longest
  // int64 takes 20 characters, well within the buffer.
  std::snprintf(buffer, sizeof buffer, "#%06lld", static_cast<long long>(os_number));
  return buffer;
}

void release_order_items(SQLite::Database& db, int64_t order_id, const std::string& timestamp, bool keep_rows,
                         bool include_consumed, std::optional<int64_t> user_id) {
  std::string sql = "SELECT id, stock_item_id, quantity FROM order_items WHERE order_id = ? AND (status = ?";
  if (include_consumed) sql += " OR status = ?";
  sql += ") ORDER BY id";
  SQLite::Statement select(db, sql);
  select.bind(1, order_id);
  select.bind(2, core::LINE_RESERVED);
  // The third placeholder exists only when the OR was added above; binding it otherwise would
  // fail.
  if (include_consumed) select.bind(3, core::LINE_CONSUMED);
  struct Line {
    int64_t id, product, quantity;
  };
  // All lines are collected before anything is written, because the steps below change
  // order_items, the table this query is reading.
  std::vector<Line> lines;
  while (select.executeStep()) {
    lines.push_back({select.getColumn(0).getInt64(), select.getColumn(1).getInt64(), select.getColumn(2).getInt64()});
  }
  // An order holding nothing needs no number, so its row is not looked up and cannot raise
  // NotFound here.
  if (!lines.empty()) {
    const int64_t number = os_number_of(db, order_id);
    for (const Line& line : lines) {
      move_order_stock(db, {line.product, MOVE_RELEASE, line.quantity, release_reason(number)}, order_id, user_id,
                       timestamp);
    }
  }
  if (keep_rows) {
    // Once marked released, a line no longer matches the query above, so a second call does not
    // give its stock back again.
    for (const Line& line : lines) {
      store::execute(db, "UPDATE order_items SET status = ? WHERE id = ?", std::string(core::LINE_RELEASED), line.id);
    }
  } else {
    store::execute(db, "DELETE FROM order_items WHERE order_id = ?", order_id);
  }
}

double sync_order_items(SQLite::Database& db, int64_t order_id, const std::string& cart_text,
                        const std::string& status, const std::string& timestamp, std::optional<int64_t> user_id) {
  const std::vector<CartEntry> cart = parse_order_items_payload(cart_text);
  if (status == core::STATUS_DELIVERED) {
    // A delivered order saved again keeps its consumed lines and ignores the posted cart, so stock
    // is not taken twice. When those lines sum to 0, this exit is not taken and they are rebuilt
    // from the cart below.
    const double consumed = sum_of_lines(db, order_id, core::LINE_CONSUMED, true);
    if (consumed > 0.0) return core::round_cents(consumed);
  }
  if (status == core::STATUS_CANCELLED) {
    // Summed before the release: afterwards the lines are marked released and this sum would leave
    // them out. The posted cart plays no part in a cancellation.
    const double held = sum_of_lines(db, order_id, core::LINE_RELEASED, false);
    release_order_items(db, order_id, timestamp, /*keep_rows=*/true, /*include_consumed=*/true, user_id);
    return core::round_cents(held);
  }
  // Giving stock back first lets the order count its own parts as free. With 1 free and 2 held, a
  // cart asking for 3 passes the check below; without this step it would be refused. Consumed
  // lines are included for an order that leaves the delivered status.
  release_order_items(db, order_id, timestamp, /*keep_rows=*/false, /*include_consumed=*/true, user_id);
  const bool delivered = status == core::STATUS_DELIVERED;
  const std::string line_status = delivered ? core::LINE_CONSUMED : core::LINE_RESERVED;
  const std::string movement = delivered ? MOVE_DELIVERED : MOVE_RESERVE;
  const int64_t number = cart.empty() ? 0 : os_number_of(db, order_id);
  double subtotal = 0.0;
  for (const CartEntry& entry : cart) {
    const auto product = store::query_row(
        db, "SELECT name, quantity, cost_price FROM stock_items WHERE id = ? AND active = 1", entry.id);
    // An inactive product is refused just like one that does not exist, even if the order held it
    // before this save.
    if (!product) throw UserError("Um produto selecionado não foi encontrado no estoque.");
    const std::string name = (*product)["name"].get<std::string>();
    const int64_t free = (*product)["quantity"].is_null() ? 0 : (*product)["quantity"].get<int64_t>();
    // Lines booked earlier in this loop are already written when this throws, which is why the
    // caller has to roll back.
    if (entry.quantity > free) throw UserError("Estoque insuficiente para " + name + ".");
    const json& cost_value = (*product)["cost_price"];
    const double cost = cost_value.is_number() ? cost_value.get<double>() : 0.0;
    // Rounded per line, so the subtotal adds up the same amounts the rows store: 2 x 45.50 and 3 x
    // 10.25 give 91.00 + 30.75 = 121.75. Name, price and cost are copied into the line and do not
    // follow later changes to the product.
    const double line_total = core::round_cents(static_cast<double>(entry.quantity) * entry.price);
    store::execute(db,
                   "INSERT INTO order_items (order_id, stock_item_id, description, quantity, unit_price, cost_price,"
                   " total_price, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   order_id, entry.id, name, entry.quantity, entry.price, cost, line_total, line_status, timestamp);
    move_order_stock(db, {entry.id, movement, entry.quantity, linked_reason(number)}, order_id, user_id, timestamp);
    subtotal += line_total;
  }
  return core::round_cents(subtotal);
}

OrderTotals compute_order_totals(const TotalsInput& input, double product_subtotal, bool may_discount) {
  OrderTotals totals;
  totals.service_value = std::max(0.0, core::read_amount_or_zero(input.quote_value));
  totals.product_subtotal = product_subtotal;
  // Clamped before the permission test, so a negative percentage becomes 0 and needs no
  // permission.
  totals.order_discount_percent = std::clamp(core::parse_decimal(input.order_discount_percent), 0.0, 100.0);
  if (totals.order_discount_percent > 0.0 && !may_discount) {
    throw UserError("Seu usuário não pode aplicar descontos.");
  }
  const double subtotal = core::round_cents(totals.service_value + product_subtotal);
  // The discount covers service and products together. Service 100, products 91 and 10 percent
  // give a subtotal of 191.00, a discount of 19.10 and a total of 171.90.
  totals.order_discount = core::round_cents(subtotal * totals.order_discount_percent / 100.0);
  totals.total = std::max(0.0, core::round_cents(subtotal - totals.order_discount));
  // Anything paid beyond the total is cut to it: 200 posted against 171.90 is kept as 171.90.
  totals.amount_paid = std::clamp(core::read_amount_or_zero(input.amount_paid), 0.0, totals.total);
  // Only an absent field means Pix. A blank one stays blank, and the cash row then says "Não
  // informado".
  totals.payment_method = input.payment_method ? core::trim(*input.payment_method) : std::string("Pix");
  return totals;
}

void sync_order_cash_movement(SQLite::Database& db, int64_t order_id, int64_t os_number, double amount_paid,
                              const std::string& payment_method, const std::string& status,
                              const std::string& timestamp, std::optional<int64_t> user_id) {
  // Voided rows are looked up as well, so a payment that returns revives its old row instead of
  // adding another. Paid 50, then 0, then 80 is one row: booked, voided, then restored with 80.
  const auto row = store::query_row(
      db, "SELECT id, deleted_at FROM cash_movements WHERE source_type = ? AND source_id = ? ORDER BY id DESC LIMIT 1",
      std::string(CASH_SOURCE_ORDER), order_id);
  const bool counts = amount_paid > 0.0 && status != core::STATUS_CANCELLED;
  const std::string method = core::trim(payment_method).empty() ? std::string("Não informado") : payment_method;
  const std::string description = "Pagamento da OS " + order_number_text(os_number) + " \u00b7 " + method;
  if (counts && !row) {
    SQLite::Statement insert(db,
                             "INSERT INTO cash_movements (kind, description, amount, is_demo, created_by, source_type,"
                             " source_id, created_at) VALUES (?, ?, ?, 0, ?, ?, ?, ?)");
    insert.bind(1, CASH_IN);
    insert.bind(2, description);
    insert.bind(3, amount_paid);
    // Binding without a value stores NULL, for a save with no known user.
    if (user_id) insert.bind(4, *user_id); else insert.bind(4);
    insert.bind(5, CASH_SOURCE_ORDER);
    insert.bind(6, order_id);
    insert.bind(7, timestamp);
    insert.exec();
  } else if (counts) {
    store::execute(db,
                   "UPDATE cash_movements SET description = ?, amount = ?, deleted_at = NULL, deleted_by = NULL,"
                   " deletion_reason = NULL WHERE id = ?",
                   description, amount_paid, (*row)["id"].get<int64_t>());
  } else if (row && (*row)["deleted_at"].is_null()) {
    // Reached only for a row not yet voided, so later saves keep the time and user of the first
    // voiding.
    SQLite::Statement update(db,
                             "UPDATE cash_movements SET deleted_at = ?, deleted_by = ?, deletion_reason = ? WHERE id = ?");
    update.bind(1, timestamp);
    if (user_id) update.bind(2, *user_id); else update.bind(2);
    update.bind(3, PAYMENT_VOID_REASON);
    update.bind(4, (*row)["id"].get<int64_t>());
    update.exec();
  }
}

json order_stock_catalog(SQLite::Database& db, std::optional<int64_t> order_id) {
  // Quantities are added up per product, in case several lines of the order share one.
  std::map<int64_t, int64_t> held;
  if (order_id) {
    SQLite::Statement lines(db, "SELECT stock_item_id, quantity FROM order_items WHERE order_id = ? AND status <> ?");
    lines.bind(1, *order_id);
    lines.bind(2, core::LINE_RELEASED);
    while (lines.executeStep()) held[lines.getColumn(0).getInt64()] += lines.getColumn(1).getInt64();
  }
  SQLite::Statement products(db,
                             "SELECT id, name, sku, category, brand, model, quantity, sale_price FROM stock_items"
                             " WHERE active = 1 ORDER BY name, id");
  json catalog = json::array();
  while (products.executeStep()) {
    json entry = store::row_to_json(products);
    const int64_t id = entry["id"].get<int64_t>();
    const int64_t free = entry["quantity"].is_number() ? entry["quantity"].get<int64_t>() : 0;
    const auto it = held.find(id);
    // The same stock sync_order_items will find once it has released the order's lines: 1 free and
    // 2 held offer 3. A product with none free still shows while this order holds some.
    const int64_t available = free + (it == held.end() ? 0 : it->second);
    if (available <= 0) continue;
    entry["available_quantity"] = available;
    catalog.push_back(std::move(entry));
  }
  return catalog;
}

std::vector<CartEntry> current_order_cart(SQLite::Database& db, int64_t order_id) {
  SQLite::Statement lines(db,
                          "SELECT stock_item_id, quantity, unit_price FROM order_items WHERE order_id = ? AND status <> ?"
                          " ORDER BY id");
  lines.bind(1, order_id);
  // Consumed lines are kept too, so a delivered order still shows its parts.
  lines.bind(2, core::LINE_RELEASED);
  std::vector<CartEntry> cart;
  while (lines.executeStep()) {
    cart.push_back({lines.getColumn(0).getInt64(), lines.getColumn(1).getInt64(), lines.getColumn(2).getDouble()});
  }
  return cart;
}

}  // namespace zv::orders
