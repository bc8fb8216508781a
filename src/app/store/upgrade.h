// Start-up upgrades of files written by older versions, run inside init_db's one transaction after
// the repair pass: column additions with their backfills, the warranty texts of orders, and the
// one-time clean-up of what older versions shipped (example rows, the legacy owner account).
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

namespace zv::store {

// Deployment setting: the default password older versions gave the owner account "quelmo". When it
// is set and still opens that account, the renamed account gets the installation password instead.
inline constexpr const char* LEGACY_ADMIN_PASSWORD_ENV = "ZELTO_LEGACY_ADMIN_PASSWORD";

// Marker setting of the one-time upgrade; its value is the local time it ran.
inline constexpr const char* COMMERCIAL_BASELINE_MARKER = "commercial_baseline_1_1_2";

// Adds the columns later versions introduced and fills them for existing rows. Never commits.
void upgrade_columns(SQLite::Database& db);

// Gives orders with blank warranty texts the shop's current texts. Never commits.
void backfill_warranty_texts(SQLite::Database& db);

// Runs once per database (until its marker exists): deletes example rows no real row points at,
// renames the legacy owner account, resets an example company identity and the sequences of empty
// tables, then writes the marker. Never commits.
void prepare_commercial_baseline(SQLite::Database& db);

}  // namespace zv::store
