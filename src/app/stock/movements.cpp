#include "app/stock/movements.h"

#include "app/core/limits.h"
#include "app/store/db.h"

#include <algorithm>
#include <cstdint>
#include <map>

namespace zv::stock {
namespace {

bool valid_manual_quantity(const std::string& movement_type, int64_t quantity) {
  return movement_type == "ajuste" ? quantity >= 0 : quantity >= 1;
}

}  // namespace

int64_t quantity_change(int64_t from, int64_t to) {
  const auto low = static_cast<uint64_t>(std::min(from, to));
  const auto high = static_cast<uint64_t>(std::max(from, to));
  const uint64_t size = high - low;  // modulo 2^64: exact, since the true size is below 2^64
  return size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size);
}

std::optional<Effect> effect_of(const std::string& movement_type) {
  static const std::map<std::string, Effect> effects = {
      {"entrada", Effect::Add},          {"estorno", Effect::Add},         {"liberacao_os", Effect::Add},
      {"saida", Effect::Subtract},       {"venda", Effect::Subtract},      {"reserva_os", Effect::Subtract},
      {"os_entregue", Effect::Subtract}, {"ajuste", Effect::Set},
  };
  const auto it = effects.find(movement_type);
  if (it == effects.end()) return std::nullopt;
  return it->second;
}

void insert_movement_row(SQLite::Database& db, const StockChange& change, int64_t recorded_quantity,
                         int64_t previous_quantity, int64_t new_quantity) {
  SQLite::Statement insert(db, R"(INSERT INTO stock_movements
      (stock_item_id, movement_type, quantity, previous_quantity, new_quantity, reason,
       reference_type, reference_id, user_id, created_at)
      VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?))");
  insert.bind(1, change.stock_item_id);
  insert.bind(2, change.movement_type);
  insert.bind(3, recorded_quantity);
  insert.bind(4, previous_quantity);
  insert.bind(5, new_quantity);
  insert.bind(6, change.reason);
  if (change.reference_type)
    insert.bind(7, *change.reference_type);
  else
    insert.bind(7);
  store::bind_optional(insert, 8, change.reference_id);
  store::bind_optional(insert, 9, change.user_id);
  insert.bind(10, change.created_at);
  insert.exec();
}

ChangeResult apply_stock_change(SQLite::Database& db, const StockChange& change) {
  SQLite::Statement read(db, "SELECT name, quantity FROM stock_items WHERE id = ?");
  read.bind(1, change.stock_item_id);
  if (!read.executeStep()) throw UserError("Produto não encontrado.");
  ChangeResult result;
  result.item_name = read.getColumn(0).getString();
  result.previous_quantity = read.getColumn(1).getInt64();
  read.reset();

  const auto effect = effect_of(change.movement_type);
  if (!effect) throw UserError("Tipo de movimentação inválido.");
  // Quantities are sizes of a change; a negative one would turn an entry into an exit unnoticed.
  if (change.quantity < 0) throw UserError("Informe uma quantidade válida para a movimentação.");
  core::check_limit(static_cast<double>(change.quantity), core::QUANTITY_LIMIT);

  switch (*effect) {
    case Effect::Add:
      if (result.previous_quantity > core::QUANTITY_LIMIT.most - change.quantity) throw StockAboveLimit();
      result.new_quantity = result.previous_quantity + change.quantity;
      result.recorded_quantity = change.quantity;
      break;
    case Effect::Subtract:
      if (change.quantity > result.previous_quantity) throw InsufficientStock();
      result.new_quantity = result.previous_quantity - change.quantity;
      result.recorded_quantity = change.quantity;
      break;
    case Effect::Set:
      result.new_quantity = change.quantity;
      result.recorded_quantity = quantity_change(result.previous_quantity, result.new_quantity);
      break;
  }

  store::execute(db, "UPDATE stock_items SET quantity = ?, updated_at = ? WHERE id = ?", result.new_quantity,
                 change.created_at, change.stock_item_id);
  insert_movement_row(db, change, result.recorded_quantity, result.previous_quantity, result.new_quantity);
  return result;
}

ChangeResult manual_movement(SQLite::Database& db, int64_t item_id, const std::string& movement_type,
                             int64_t quantity, const std::string& reason, std::optional<int64_t> user_id,
                             const std::string& now) {
  if (!valid_manual_quantity(movement_type, quantity))
    throw UserError("Informe uma quantidade válida para a movimentação.");
  // The stock page offers only these three; the kinds of orders and sales carry a reference and
  // are written by their own pages.
  const bool manual_kind = movement_type == "entrada" || movement_type == "saida" || movement_type == "ajuste";
  SQLite::Statement exists(db, "SELECT 1 FROM stock_items WHERE id = ?");
  exists.bind(1, item_id);
  if (!exists.executeStep()) throw UserError("Produto não encontrado.");
  if (!manual_kind) throw UserError("Tipo de movimentação inválido.");
  StockChange change;
  change.stock_item_id = item_id;
  change.movement_type = movement_type;
  change.quantity = quantity;
  change.reason = reason;
  change.user_id = user_id;
  change.created_at = now;
  return apply_stock_change(db, change);
}

}  // namespace zv::stock
