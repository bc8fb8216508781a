// Fills a database with a realistic client base: repeated registrations of the same people typed
// in different ways, with devices and service orders pointing at them.
#pragma once
#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>

namespace zv::bench {

struct ClientBaseSize {
  int64_t clients = 100'000;
  int64_t devices = 120'000;
  int64_t orders = 150'000;
  double shared_fraction = 0.30;  // rows that repeat the phone or the document of an earlier row
  uint32_t seed = 20261215;
};

// Inserts the rows in one transaction; the tables must exist and be empty.
void generate_client_base(SQLite::Database& db, const ClientBaseSize& size = {});

}  // namespace zv::bench
