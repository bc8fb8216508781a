// The queue of customer messages that are due: "ready" for pickup and "review" requests.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>

namespace zv::messages {

// Due "ready" plus due "review" messages on the given connection.
int64_t count_due_messages(SQLite::Database& db);
// The same on a connection of its own; 0 on any database error, so that every page still renders.
int64_t pending_message_count();

}  // namespace zv::messages
