// A generated shop of some years: clients typed again and again, their devices and service orders,
// the messages sent for them, a stock catalogue with its movements, sales, the cash book and the
// activity log. Scale 1 is five years of a busy shop; scale 4 is four times that.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

namespace zv::bench {

// Fills an initialised, empty database in one transaction.
void generate_shop(SQLite::Database& db, int scale);

}  // namespace zv::bench
