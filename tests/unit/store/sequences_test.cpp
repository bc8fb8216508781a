/*
 * Checks that a sequence hands out consecutive numbers, starts just above its floor, and neither
 * skips nor repeats a number after a rollback or under concurrent use. Each test makes its own
 * TestApp and expects untouched sequences from it.
 */
#include "app/store/sequences.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace zv::store {
namespace {

TEST(Sequences, PeekAndReserveHonourTheFloor) {
  test::TestApp app;
  SQLite::Database db = app.db();
  EXPECT_EQ(peek_next_number(db, "os", 124), 125);
  EXPECT_EQ(peek_next_number(db, "os", 124), 125) << "peeking reserves nothing";
  EXPECT_EQ(reserve_next_number(db, "sale", 0), 1);
  EXPECT_EQ(reserve_next_number(db, "os", 124), 125);
  EXPECT_EQ(reserve_next_number(db, "os", 124), 126);

  execute(db, "UPDATE number_sequences SET last_number = 200 WHERE sequence_key = 'os'");
  EXPECT_EQ(reserve_next_number(db, "os", 124), 201);
  ensure_sequence(db, "os", 150);
  EXPECT_EQ(peek_next_number(db, "os"), 202) << "a floor never lowers a sequence";
}

TEST(Sequences, RollbackGivesTheNumberBack) {
  test::TestApp app;
  SQLite::Database db = app.db();
  {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    EXPECT_EQ(reserve_next_number(db, "os", 124), 125);
  }  // rolled back
  SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
  EXPECT_EQ(reserve_next_number(db, "os", 124), 125);
  tx.commit();
}

TEST(Sequences, ConcurrentReservationsNeverRepeat) {
  test::TestApp app;
  std::mutex mutex;
  std::vector<int64_t> numbers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      Connection db = get_db();
      for (int i = 0; i < 25; ++i) {
        // IMMEDIATE takes SQLite's write lock at BEGIN, so no other thread can write between this
        // reservation and its commit.
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        const int64_t n = reserve_next_number(db, "os", 124);
        tx.commit();
        std::lock_guard lock(mutex);
        numbers.push_back(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), 200u);
  // 8 threads times 25 reservations give 125 to 324; comparing each number with its sorted
  // position catches a repeat and a gap alike.
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], 125 + static_cast<int64_t>(i));
}

}  // namespace
}  // namespace zv::store
