// Number sequences ("os", "sale"): a number is never handed out twice, also after deletions.
// All functions work inside the caller's transaction and never commit.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>

namespace zv::store {

// Creates the sequence at the floor, or raises it to the floor; never lowers it.
void ensure_sequence(SQLite::Database& db, const std::string& key, int64_t floor = 0);
// The number the next reservation would give; reserves nothing (but may raise the floor).
int64_t peek_next_number(SQLite::Database& db, const std::string& key, int64_t floor = 0);
// Reserves and answers the next number. Call inside an immediate transaction.
int64_t reserve_next_number(SQLite::Database& db, const std::string& key, int64_t floor = 0);

}  // namespace zv::store
