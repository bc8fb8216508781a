/*
 * Adds up, writes and voids the rows of cash_movements. A voided row stays in the table and merely
 * stops matching the live-row condition. Totals come straight from the database or from a figure
 * kept between calls, which starts as a full sum and is then extended by the rows above the last
 * id it covered; when the change counters show more than additions, the full sum is taken again.
 * The writing functions use the caller's connection and open no transaction, so a row and its log
 * entry stand or fall together only inside a transaction of the caller.
 */
#include "app/finance/cash_book.h"

#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/money.h"
#include "app/store/audit.h"
#include "app/store/data_version.h"
#include "app/store/db.h"
#include "app/store/table_changes.h"

#include <cmath>
#include <memory>
#include <vector>

namespace zv::finance {

namespace {

const std::vector<std::string> CASH_TABLE = {"cash_movements"};

// The totals of the live rows, or of those whose id is above `after_id`.
CashTotals live_totals(SQLite::Database& db, std::optional<int64_t> after_id = std::nullopt) {
  // SUM over no rows is NULL, hence each COALESCE. A kind that is neither of the two constants
  // enters neither entries nor exits, yet lowers the balance: entrada 100, saida 30 and some other
  // kind 5 give 100, 30 and 65. LIVE_ROW brings its own brackets, so the id condition applies to
  // both halves of its OR.
  SQLite::Statement query(db, std::string("SELECT "
                                          "COALESCE(SUM(CASE WHEN kind = ? THEN amount ELSE 0 END), 0), "
                                          "COALESCE(SUM(CASE WHEN kind = ? THEN amount ELSE 0 END), 0), "
                                          "COALESCE(SUM(CASE WHEN kind = ? THEN amount ELSE -amount END), 0) "
                                          "FROM cash_movements WHERE ") +
                                  (after_id ? "id > ? AND " : "") + LIVE_ROW);
  query.bind(1, CASH_IN);
  query.bind(2, CASH_OUT);
  query.bind(3, CASH_IN);
  if (after_id) query.bind(4, *after_id);
  CashTotals totals;
  if (query.executeStep()) {
    totals.entries = query.getColumn(0).getDouble();
    totals.exits = query.getColumn(1).getDouble();
    totals.balance = query.getColumn(2).getDouble();
  }
  return totals;
}

// A running sum that keeps the low-order part each addition loses (Neumaier's compensation), so
// that many additions stay as close to the exact sum as one addition of them all.
class RunningSum {
 public:
  explicit RunningSum(double start = 0) : sum_(start) {}
  void add(double value) {
    const double next = sum_ + value;
    // The larger operand survives the addition, so subtracting it from the result first shows what
    // the smaller one lost. Adding 1 to 1e16 leaves 1e16 and puts 1 in lost_; adding -1e16 then
    // brings sum_ to 0, and value() still answers 1.
    lost_ += std::fabs(sum_) >= std::fabs(value) ? (sum_ - next) + value : (value - next) + sum_;
    sum_ = next;
  }
  double value() const { return sum_ + lost_; }

 private:
  double sum_ = 0;
  double lost_ = 0;
};

// The totals as the cash book last read them, with what tells whether rows were only added since.
struct KeptTotals {
  store::TableChanges read_at;  // the cash book's change counters
  int64_t last_row_id = 0;      // the highest row id, voided or not
  RunningSum entries, exits, balance;
};

int64_t highest_row_id(SQLite::Database& db) {
  return db.execAndGet("SELECT COALESCE(MAX(id), 0) FROM cash_movements").getInt64();  // 0: none yet
}

KeptTotals add_up(SQLite::Database& db) {
  // Counters, sums and highest id must come from one snapshot: a row committed between two of
  // these reads could otherwise be counted twice or missed by the next update. Nothing is written,
  // so the rollback when this leaves scope loses nothing. SQLite refuses a nested BEGIN, so the
  // connection must not be in a transaction already.
  SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
  KeptTotals kept;
  kept.read_at = store::read_table_changes(db, CASH_TABLE);
  const CashTotals totals = live_totals(db);
  kept.entries = RunningSum(totals.entries);
  kept.exits = RunningSum(totals.exits);
  kept.balance = RunningSum(totals.balance);
  kept.last_row_id = highest_row_id(db);
  return kept;
}

// The totals after the rows added since `before` was read, or nothing when rows were changed or
// deleted since (or added under an id below the highest one read): those need adding up afresh.
std::optional<KeptTotals> with_added_rows(SQLite::Database& db, const KeptTotals& before) {
  SQLite::Transaction snapshot(db, SQLite::TransactionBehavior::DEFERRED);
  const store::TableChanges now = store::read_table_changes(db, CASH_TABLE);
  if (!now.only_inserts_since(before.read_at)) return std::nullopt;
  SQLite::Statement added(db, "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM cash_movements WHERE id > ?");
  added.bind(1, before.last_row_id);
  added.executeStep();
  // An id can be inserted below the highest one read. With last_row_id 40 and three inserts that
  // took 41, 42 and 17, the query finds two rows against three counted, and the totals are added
  // up afresh.
  if (added.getColumn(0).getInt64() != now.inserted_since(before.read_at, 0)) return std::nullopt;
  KeptTotals after = before;
  after.read_at = now;
  if (added.getColumn(0).getInt64() == 0) return after;
  // Rows added and voided before this read are left out of the sums, but still raise last_row_id
  // below, which was taken over live and voided rows alike.
  const CashTotals totals = live_totals(db, before.last_row_id);
  after.entries.add(totals.entries);
  after.exits.add(totals.exits);
  after.balance.add(totals.balance);
  after.last_row_id = added.getColumn(1).getInt64();
  return after;
}

}  // namespace

CashTotals cash_totals(SQLite::Database& db) { return live_totals(db); }

CashTotals shared_cash_totals() {
  using Figure = store::SharedFigure<KeptTotals>;
  // One figure for the whole process, created on the first call.
  static Figure shared(CASH_TABLE);
  const std::shared_ptr<const KeptTotals> kept =
      shared.get_or_update("", core::now_timestamp(), [](const std::shared_ptr<const KeptTotals>& before) {
        store::Connection db = store::get_db();
        // There is no earlier figure on the first computation; that case and a refused update both
        // end in add_up.
        if (before)
          if (std::optional<KeptTotals> after = with_added_rows(db, *before)) return Figure::Computed{std::move(*after), ""};
        return Figure::Computed{add_up(db), ""};
      });
  // Rounding happens only on the way out, so the kept sums carry no rounding from one update to
  // the next.
  return {core::round_cents(kept->entries.value()), core::round_cents(kept->exits.value()),
          core::round_cents(kept->balance.value())};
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
  // The id is the connection's latest insert, so it has to be read before anything else inserts
  // through the same connection.
  return db.getLastInsertRowid();
}

json live_movements(SQLite::Database& db, int limit) {
  // SQLite reads a negative LIMIT as no limit. The LEFT JOIN keeps movements that have no matching
  // user.
  return store::query_rows(db,
                           std::string("SELECT m.*, u.display_name AS created_by_name FROM cash_movements m "
                                       "LEFT JOIN users u ON u.id = m.created_by WHERE ") +
                               "(m.deleted_at IS NULL OR m.deleted_at = '') ORDER BY m.created_at DESC, m.id DESC LIMIT ?",
                           static_cast<int64_t>(limit < 1 ? -1 : limit));
}

json voided_movements(SQLite::Database& db, int limit) {
  // The condition is the exact opposite of the live one, NULL and empty text included, so a row
  // belongs to one list or the other.
  return store::query_rows(db,
                           "SELECT m.*, u.display_name AS deleted_by_name FROM cash_movements m "
                           "LEFT JOIN users u ON u.id = m.deleted_by WHERE m.deleted_at IS NOT NULL AND m.deleted_at <> '' "
                           "ORDER BY m.deleted_at DESC, m.id DESC LIMIT ?",
                           static_cast<int64_t>(limit < 1 ? -1 : limit));
}

std::string manual_kind(const std::string& kind) { return kind == CASH_IN ? CASH_IN : CASH_OUT; }

int64_t record_manual_entry(SQLite::Database& db, const std::string& kind, const std::string& description,
                            double amount, std::optional<int64_t> user_id, const std::string& now) {
  // Written as a negation so that NaN, which compares false with everything, is refused too.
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
  // Read before the update for two reasons: it refuses a missing or already voided row, and it
  // supplies the values for the log text.
  const auto row = store::query_row(
      db, std::string("SELECT description, kind, amount FROM cash_movements WHERE id = ? AND ") + LIVE_ROW,
      movement_id);
  if (!row) throw UserError("Movimentação não encontrada ou já excluída.");
  SQLite::Statement update(db,
                           "UPDATE cash_movements SET deleted_at = ?, deleted_by = ?, deletion_reason = ? WHERE id = ?");
  // The timestamp is what voids the row, so it must not be empty: the row would still count as
  // live.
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
