// The queue of customer messages that are due: "ready" for pickup and "review" requests.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>

namespace zv::messages {

struct DueMessages {
  int64_t count = 0;  // due "ready" plus due "review" messages
  // The local timestamp at which the next review not yet due becomes due; empty when none will
  // without a change to the data.
  std::string next_due_at;
};

// The due messages on the given connection at the local timestamp `now`.
DueMessages due_messages(SQLite::Database& db, const std::string& now);
// The count alone, at the current time.
int64_t count_due_messages(SQLite::Database& db);
// The same, shared between requests until the database changes or the next review falls due;
// 0 on any database error, so that every page still renders.
int64_t pending_message_count();

}  // namespace zv::messages
