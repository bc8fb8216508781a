// Stock movements: every change of a product's quantity goes through apply_stock_change, which
// updates the product and writes the one movement row that records it.
#pragma once
#include "app/core/errors.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zv::stock {

// What a movement kind does to the product's quantity.
enum class Effect { Add, Subtract, Set };

// The effect of a movement kind ("entrada", "saida", "ajuste", "venda", "estorno", "reserva_os",
// "os_entregue", "liberacao_os"); nullopt for any other text.
std::optional<Effect> effect_of(const std::string& movement_type);

// Thrown when a subtraction would take the quantity below 0. Callers with their own wording
// ("Estoque insuficiente para ...") check the quantity first.
struct InsufficientStock : UserError {
  InsufficientStock() : UserError("A saída é maior que o estoque disponível.") {}
};

// Thrown when a change would leave more units than core::QUANTITY_LIMIT.
struct StockAboveLimit : UserError {
  StockAboveLimit() : UserError("O estoque ficaria acima do limite de 1.000.000 unidades.") {}
};

// The size of the change from one quantity to another, |to - from|, without overflowing however
// far apart they are (a quantity stored before the limits existed may be anything).
int64_t quantity_change(int64_t from, int64_t to);

struct StockChange {
  int64_t stock_item_id = 0;
  std::string movement_type;
  // Units added or taken; for Effect::Set, the new quantity. Never negative.
  int64_t quantity = 0;
  std::string reason;
  std::optional<std::string> reference_type;
  std::optional<int64_t> reference_id;
  std::optional<int64_t> user_id;
  std::string created_at;  // also the product's new updated_at
};

struct ChangeResult {
  std::string item_name;
  int64_t previous_quantity = 0;
  int64_t new_quantity = 0;
  int64_t recorded_quantity = 0;  // the movement row's quantity: the size of the change
};

// Reads the product (active or not), sets its quantity and updated_at, and writes one movement row.
// Runs inside the caller's transaction and never commits; the caller should hold the write lock
// (an immediate transaction) so the read and the write see the same quantity.
// Throws UserError: "Produto não encontrado.", "Tipo de movimentação inválido.", InsufficientStock,
// the quantity limit's notice for a change beyond it, StockAboveLimit.
ChangeResult apply_stock_change(SQLite::Database& db, const StockChange& change);

// Writes one movement row as given, without touching the product. Never commits.
void insert_movement_row(SQLite::Database& db, const StockChange& change, int64_t recorded_quantity,
                         int64_t previous_quantity, int64_t new_quantity);

// A manual movement from the stock page: validates the quantity for the kind (at least 0 for
// "ajuste", at least 1 otherwise) before anything else, then applies it. Never commits.
// Throws UserError with the text for the notice.
ChangeResult manual_movement(SQLite::Database& db, int64_t item_id, const std::string& movement_type,
                             int64_t quantity, const std::string& reason, std::optional<int64_t> user_id,
                             const std::string& now);

}  // namespace zv::stock
