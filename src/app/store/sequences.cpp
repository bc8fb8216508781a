/*
 * Hands out numbers from one row per key that holds the last number used. Peeking and reserving
 * both first bring that row up to the floor, then add one; a reservation also writes the result
 * back.
 */
#include "app/store/sequences.h"

#include <algorithm>

namespace zv::store {
namespace {

int64_t last_number(SQLite::Database& db, const std::string& key) {
  SQLite::Statement stmt(db, "SELECT last_number FROM number_sequences WHERE sequence_key = ?");
  stmt.bind(1, key);
  return stmt.executeStep() ? stmt.getColumn(0).getInt64() : 0;
}

}  // namespace

void ensure_sequence(SQLite::Database& db, const std::string& key, int64_t floor) {
  SQLite::Statement insert(db, "INSERT OR IGNORE INTO number_sequences (sequence_key, last_number) VALUES (?, ?)");
  insert.bind(1, key);
  insert.bind(2, floor);
  insert.exec();
  // Needed because the insert above is ignored when the key exists: a stored 7 with floor 10
  // becomes 10, while a stored 12 stays.
  SQLite::Statement raise(db, "UPDATE number_sequences SET last_number = ? WHERE sequence_key = ? AND last_number < ?");
  raise.bind(1, floor);
  raise.bind(2, key);
  raise.bind(3, floor);
  raise.exec();
}

int64_t peek_next_number(SQLite::Database& db, const std::string& key, int64_t floor) {
  ensure_sequence(db, key, floor);
  return last_number(db, key) + 1;
}

int64_t reserve_next_number(SQLite::Database& db, const std::string& key, int64_t floor) {
  ensure_sequence(db, key, floor);
  // With 12 stored and floor 10 this gives 13, which becomes the new last number.
  const int64_t next = std::max(floor, last_number(db, key)) + 1;
  SQLite::Statement update(db, "UPDATE number_sequences SET last_number = ? WHERE sequence_key = ?");
  update.bind(1, next);
  update.bind(2, key);
  update.exec();
  return next;
}

}  // namespace zv::store
