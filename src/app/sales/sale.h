// Counter sales: the cart the page posts, the sale written with its lines, stock movements, cash
// row and log entry in the caller's transaction, and its one-time cancellation. Never commits.
#pragma once
#include "app/core/errors.h"
#include "app/store/settings.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::sales {

using json = nlohmann::json;

inline constexpr const char* SALE_SEQUENCE = "sale";
inline constexpr int RECENT_SALE_COUNT = 12;
inline constexpr const char* DEFAULT_CANCELLATION_REASON = "Cancelamento solicitado pelo administrador";
inline constexpr const char* EMPTY_CART = "Adicione pelo menos um produto à venda.";

// One line of the cart as posted.
struct CartLine {
  std::optional<int64_t> stock_item_id;  // none: the line names no product
  int64_t quantity = 1;
  std::optional<double> price;  // none: the product's catalogue price
};

// Reads cart_json. Unreadable JSON, an empty list, and JSON that is not a list of objects all
// throw UserError(EMPTY_CART).
std::vector<CartLine> read_cart(const std::string& cart_json);

struct SaleOrder {
  std::vector<CartLine> cart;
  double discount_percent = 0;  // held between 0 and 100 by the caller
  std::string client_name;      // trimmed; empty becomes "Consumidor"
  std::string client_phone;
  std::string payment_method = "Pix";
  std::string notes;
  bool may_exceed_maximum = false;  // the user holds settings.edit
  std::optional<int64_t> user_id;
  std::string now;
};

struct CompletedSale {
  int64_t id = 0;
  int64_t sale_number = 0;
  double subtotal = 0;
  double discount = 0;
  double total = 0;
};

// Numbers the sale, checks every line against the stock left by the lines before it, writes the
// sale, its lines and "venda" movements, the cash "entrada" and the log entry. Call inside an
// immediate transaction. Throws UserError on a refusal, after which the caller rolls back.
CompletedSale complete_sale(SQLite::Database& db, const SaleOrder& order);

// Thrown by cancel_sale for a sale that is not "Concluída"; nothing has been written.
struct AlreadyCancelled : UserError {
  AlreadyCancelled() : UserError("Esta venda já está cancelada e não pode ser cancelada novamente.") {}
};

// Returns the units (reactivating removed products, skipping products no longer in the table),
// marks the sale cancelled, books the cash "saida" and the log entry. An empty reason becomes
// DEFAULT_CANCELLATION_REASON. Throws NotFound, AlreadyCancelled. Answers the sale number.
int64_t cancel_sale(SQLite::Database& db, int64_t sale_id, const std::string& reason, std::optional<int64_t> user_id,
                    const std::string& now);

// "000042": the number with at least six digits.
std::string sale_number_text(int64_t sale_number);
// The shortest general form of a number: 20 -> "20", 12.5 -> "12.5", six significant digits at most.
std::string shortest_number_text(double value);

// The settings as the sale page reads them: the offered percentage ("5" when missing, held between 0
// and 100) and the maximum ("20" when missing, at least 0); a present but empty key reads as 0.
double default_discount_percent(const store::Settings& settings);
double max_discount_percent(const store::Settings& settings);

// Active products with stock, phones first, then by name (byte-wise).
json sellable_products(SQLite::Database& db);
// The latest sales of any status, newest first.
json recent_sales(SQLite::Database& db, int limit = RECENT_SALE_COUNT);
std::optional<json> find_sale(SQLite::Database& db, int64_t sale_id);
// The sale's lines in line order, with the product's category, brand, model and imei.
json sale_lines(SQLite::Database& db, int64_t sale_id);

}  // namespace zv::sales
