// The parts an order takes from stock, its totals and its payment row in the cash book. The order
// form posts its cart as a JSON array of {"id", "quantity", "price"}; every save turns the cart into
// the order's lines, moves the stock counts through the stock movement writer and keeps one cash
// row per order. Every operation runs on the caller's connection, inside its immediate transaction,
// and never commits.
#pragma once
#include "app/store/db.h"

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::orders {

using store::json;

struct CartEntry {
  int64_t id = 0;
  int64_t quantity = 1;
  double price = 0.0;
  bool operator==(const CartEntry&) const = default;
};

// Reads the posted cart text. Unreadable text or anything but an array is an empty cart; entries
// without a valid product id, and repeats of an id already read, are dropped; a quantity that is
// missing or not a whole number of at least 1 becomes 1; a price that is missing, unreadable or
// negative becomes 0.
std::vector<CartEntry> parse_order_items_payload(const std::string& text);

// The cart as the form posts it: [{"id": 3, "quantity": 2, "price": 45.5}, ...].
json cart_json(const std::vector<CartEntry>& cart);

// "#000125": the order number as the shop writes it, at least six digits.
std::string order_number_text(int64_t os_number);

// Gives the order's reserved lines (and its consumed ones when include_consumed) back to stock with
// a "liberacao_os" movement each. keep_rows: mark exactly those lines released; otherwise delete
// every line of the order, whatever its status.
void release_order_items(SQLite::Database& db, int64_t order_id, const std::string& timestamp, bool keep_rows,
                         bool include_consumed = false, std::optional<int64_t> user_id = std::nullopt);

// Rebuilds the order's lines from the posted cart for the status the order is saved with and
// answers the product subtotal, rounded to cents. Throws UserError with
// "Um produto selecionado não foi encontrado no estoque." or "Estoque insuficiente para {name}.";
// the caller rolls its transaction back.
double sync_order_items(SQLite::Database& db, int64_t order_id, const std::string& cart_text,
                        const std::string& status, const std::string& timestamp,
                        std::optional<int64_t> user_id = std::nullopt);

// What the order form posts for its money fields.
struct TotalsInput {
  std::optional<std::string> quote_value;
  std::optional<std::string> order_discount_percent;
  std::optional<std::string> amount_paid;
  std::optional<std::string> payment_method;  // absent: "Pix"
};

struct OrderTotals {
  double service_value = 0;
  double product_subtotal = 0;
  double order_discount_percent = 0;
  double order_discount = 0;
  double total = 0;  // stored as quote_value
  double amount_paid = 0;
  std::string payment_method;
};

// The order's totals after its lines are rebuilt. A discount above 0 needs may_discount
// (the permission "sales.discount"): otherwise throws UserError("Seu usuário não pode aplicar descontos.").
OrderTotals compute_order_totals(const TotalsInput& input, double product_subtotal, bool may_discount);

// Keeps the order's one payment row in the cash book: booked, updated, voided or restored by the
// amount paid and the status. created_at and created_by of a booked row never change.
void sync_order_cash_movement(SQLite::Database& db, int64_t order_id, int64_t os_number, double amount_paid,
                              const std::string& payment_method, const std::string& status,
                              const std::string& timestamp, std::optional<int64_t> user_id = std::nullopt);

// The active products the order form may add, by name, each with "available_quantity": the free
// stock plus what the order being edited holds of it; only those with some available. No costs.
json order_stock_catalog(SQLite::Database& db, std::optional<int64_t> order_id = std::nullopt);

// The order's lines that are not released, in line order, as cart entries.
std::vector<CartEntry> current_order_cart(SQLite::Database& db, int64_t order_id);

}  // namespace zv::orders
