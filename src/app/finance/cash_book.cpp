#include "app/finance/cash_book.h"

#include "app/core/errors.h"
#include "app/core/money.h"
#include "app/store/audit.h"
#include "app/store/db.h"

namespace zv::finance {

CashTotals cash_totals(SQLite::Database& db) {
  SQLite::Statement query(db, std::string("SELECT "
                                          "COALESCE(SUM(CASE WHEN kind = ? THEN amount ELSE 0 END), 0), "
                                          "COALESCE(SUM(CASE WHEN kind = ? THEN amount ELSE 0 END), 0), "
                                          "COALESCE(SUM(CASE WHEN kind = ? THEN amount ELSE -amount END), 0) "
                                          "FROM cash_movements WHERE ") +
                                  LIVE_ROW);
  query.bind(1, CASH_IN);
  query.bind(2, CASH_OUT);
  query.bind(3, CASH_IN);
  CashTotals totals;
  if (query.executeStep()) {
    totals.entries = query.getColumn(0).getDouble();
    totals.exits = query.getColumn(1).getDouble();
    totals.balance = query.getColumn(2).getDouble();
  }
  return totals;
}

json totals_json(const CashTotals& totals) {
  return {{"entries", totals.entries}, {"exits", totals.exits}, {"balance", totals.balance}};
}

int64_t insert_cash_movement(SQLite::Database& db, const CashEntry& entry) {
  SQLite::Statement insert(db,
                           "INSERT INTO cash_movements (kind, description, amount, is_demo, created_by, source_type,"
                           " source_id, created_at) VALUES (?, ?, ?, 0, ?, ?, ?, ?)");
  insert.bind(1, entry.kind);
  insert.bind(2, entry.description);
  insert.bind(3, entry.amount);
  store::bind_optional(insert, 4, entry.created_by);
  insert.bind(5, entry.source_type);
  store::bind_optional(insert, 6, entry.source_id);
  insert.bind(7, entry.created_at);
  insert.exec();
  return db.getLastInsertRowid();
}

json live_movements(SQLite::Database& db, int limit) {
  return store::query_rows(db,
                           std::string("SELECT m.*, u.display_name AS created_by_name FROM cash_movements m "
                                       "LEFT JOIN users u ON u.id = m.created_by WHERE ") +
                               "(m.deleted_at IS NULL OR m.deleted_at = '') ORDER BY m.created_at DESC, m.id DESC LIMIT ?",
                           static_cast<int64_t>(limit < 1 ? -1 : limit));
}

json voided_movements(SQLite::Database& db, int limit) {
  return store::query_rows(db,
                           "SELECT m.*, u.display_name AS deleted_by_name FROM cash_movements m "
                           "LEFT JOIN users u ON u.id = m.deleted_by WHERE m.deleted_at IS NOT NULL AND m.deleted_at <> '' "
                           "ORDER BY m.deleted_at DESC, m.id DESC LIMIT ?",
                           static_cast<int64_t>(limit < 1 ? -1 : limit));
}

std::string manual_kind(const std::string& kind) { return kind == CASH_IN ? CASH_IN : CASH_OUT; }

int64_t record_manual_entry(SQLite::Database& db, const std::string& kind, const std::string& description,
                            double amount, std::optional<int64_t> user_id, const std::string& now) {
  if (!(amount > 0.0)) throw UserError("Informe um valor maior que zero.");
  CashEntry entry;
  entry.kind = manual_kind(kind);
  entry.description = description;
  entry.amount = amount;
  entry.created_by = user_id;
  entry.created_at = now;
  const int64_t id = insert_cash_movement(db, entry);
  store::log_action(db, "finance_create", "cash_movement", id, entry.kind + ": " + core::cents_text(amount), user_id);
  return id;
}

void void_movement(SQLite::Database& db, int64_t movement_id, const std::string& reason,
                   std::optional<int64_t> user_id, const std::string& now) {
  if (reason.empty()) throw UserError("Informe o motivo da exclusão da movimentação.");
  const auto row = store::query_row(
      db, std::string("SELECT description, kind, amount FROM cash_movements WHERE id = ? AND ") + LIVE_ROW,
      movement_id);
  if (!row) throw UserError("Movimentação não encontrada ou já excluída.");
  SQLite::Statement update(db,
                           "UPDATE cash_movements SET deleted_at = ?, deleted_by = ?, deletion_reason = ? WHERE id = ?");
  update.bind(1, now);
  store::bind_optional(update, 2, user_id);
  update.bind(3, reason);
  update.bind(4, movement_id);
  update.exec();
  const std::string details = (*row)["description"].get<std::string>() + " | " + (*row)["kind"].get<std::string>() +
                              " | " + core::cents_text((*row)["amount"].get<double>()) + " | Motivo: " + reason;
  store::log_action(db, "finance_delete", "cash_movement", movement_id, details, user_id);
}

}  // namespace zv::finance
