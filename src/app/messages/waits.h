// The one rule that decides which orders wait for a customer message, and the tables that keep its
// result in the database file: message_waits holds every order waiting for a "ready" or a "review"
// message (due or not yet), with the moment it has waited since, and message_wait_counts how many
// wait per type. The rule is also written into the file as the view message_wait_rule (generated from
// the same pieces as the statements below); triggers recompute an order's rows through it whenever a
// write touches what the rule reads, whichever program or process writes, so the due count every
// page shows reads a few pages. Start-up refills the tables from the rule.
//
// This part needs only the core vocabulary and SQLite: the start-up preparation (store) uses it too.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zv::messages {

// The two kinds of message, as stored in message_log.message_type.
enum class MessageType { Ready, Review };
inline constexpr const char* MESSAGE_READY = "ready";
inline constexpr const char* MESSAGE_REVIEW = "review";

const char* message_type_word(MessageType type);

// Where the due entries are read from: the table of waiting orders (what the pages use), or the rule
// itself over the orders, clients and message log (what the table is built from, and checked against).
enum class DueSource { Waits, Rule };

// How many of a type are due, and when the first of the others falls due (a SQLite datetime, NULL
// when none will): binds :type, :now, :delay ("-3 days") and :ahead ("+3 days") where named (see
// bind_due_rule).
std::string due_figures_sql(MessageType type, DueSource source = DueSource::Waits);
// The due entries of a type in queue order (see due_queue_query in queue.h for the columns).
std::string due_queue_sql(MessageType type, DueSource source = DueSource::Waits);
// Binds the type's words, the moment and the review delay where the statement names them.
void bind_due_rule(SQLite::Statement& stmt, MessageType type, const std::string& now, int64_t review_delay);

// Creates the tables, the index, the view and the triggers where missing (a view or trigger whose text
// differs from the current rule is replaced) and, when any was missing or replaced or the counts
// disagree with the rows, fills the tables afresh from the rule; in one transaction. Runs at every
// start, after upgrades and restores: a file written without the triggers comes out right.
void prepare_message_waits(SQLite::Database& db);
// Refills the table and the counts from the rule; inside the caller's transaction.
void rebuild_message_waits(SQLite::Database& db);

// (trigger name, CREATE TRIGGER IF NOT EXISTS statement), in creation order.
const std::vector<std::pair<std::string, std::string>>& message_wait_triggers();

}  // namespace zv::messages
