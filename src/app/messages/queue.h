// The queue of customer messages that are due: "ready" for pickup and "review" requests. One set of
// rules decides what is due (waits.h), for the queue page and for the count every page shows; both
// read the table of waiting orders it keeps.
#pragma once
#include "app/messages/waits.h"
#include "app/store/db.h"
#include "app/store/settings.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::messages {

std::optional<MessageType> message_type_from(std::string_view word);
// The settings key of the type's template text.
const char* message_template_key(MessageType type);

// Days after delivery before a review is due: review_delay_days read as a whole number (3 when
// unreadable), never below 0.
int64_t review_delay_days(const store::Settings& settings);

struct DueMessages {
  int64_t ready = 0;
  int64_t review = 0;
  int64_t count = 0;  // due "ready" plus due "review" messages
  // The local timestamp at which the next review not yet due becomes due; empty when none will
  // without a change to the data.
  std::string next_due_at;
};

// The due messages on the given connection at the local timestamp `now` (from the table of waiting
// orders; DueSource::Rule computes them from the rule over the orders, for checks).
DueMessages due_messages(SQLite::Database& db, const std::string& now, DueSource source = DueSource::Waits);
// The count alone, at the current time.
int64_t count_due_messages(SQLite::Database& db);
// The same, shared between requests until the database changes or the next review falls due.
DueMessages shared_due_messages(const std::string& now);
// The shared count at the current time; 0 on any database error, so that every page still renders.
int64_t pending_message_count();

// The due messages of one type in queue order (oldest first, then by order number): the order's id,
// os_number, client_id, device_id, status, created_at, updated_at, ready_at and delivered_at, plus
// client_name, phone, brand, model, queued_at (the moment it has waited since:
// ready, or delivered) and waiting_days (whole days from queued_at to `now`). Step it to read the rows.
SQLite::Statement due_queue_query(SQLite::Database& db, MessageType type, const std::string& now,
                                  int64_t review_delay, DueSource source = DueSource::Waits);

// The latest sent messages, newest first: every log column plus os_number, client_id, client_name,
// phone, brand, model and the sender's user_name.
store::json message_history(SQLite::Database& db, int64_t limit = 50);
// How many messages were sent on a local date ("2026-01-05").
int64_t messages_sent_on(SQLite::Database& db, const std::string& date);

}  // namespace zv::messages
