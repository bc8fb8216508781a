// The new-order save on a big shop (scale 1: 50,000 orders, 20,000 client rows, 5,000 products).
// Beside the save over HTTP it measures, in the same run and in turns: the client directory build
// alone, the save's writes alone (a chosen client, so no directory), and the whole save inside its
// immediate transaction, which is the time the write lock is held.
//   build/bench/bench/orders_form/order_save_bench [rounds]
// The goal: the save over HTTP within 1.5 x (directory build + writes alone).
#include "timing.h"
#include "app/clients/directory.h"
#include "app/core/clock.h"
#include "app/orders/intake.h"
#include "app/store/db.h"
#include "app/store/paths.h"
#include "app/store/settings.h"
#include "generate_shop.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using zv::test::Fields;

using zv::bench::ms_since;

using zv::bench::median;

// A new customer each time, so that the directory is searched in full and a client row is added.
Fields intake(int round, int64_t product) {
  return {{"client_name", "Cliente de medida " + std::to_string(round)},
          {"phone", "(48) 9" + std::to_string(70000000 + round)},
          {"brand", "Zeltofone"},
          {"model", "Z10"},
          {"reported_issue", "Não liga"},
          {"quote_value", "120"},
          {"amount_paid", "50"},
          {"order_items_json", "[{\"id\": " + std::to_string(product) + ", \"quantity\": 1, \"price\": 80}]"}};
}

zv::orders::OrderForm domain_form(int round, int64_t product, int64_t chosen_client) {
  zv::orders::OrderForm form;
  form.client_name = "Cliente direto " + std::to_string(round);
  form.phone = "(48) 8" + std::to_string(70000000 + round);
  form.existing_client_id = chosen_client;
  form.model = "Z10";
  form.totals.quote_value = "120";
  form.totals.amount_paid = "50";
  form.order_items_json = "[{\"id\": " + std::to_string(product) + ", \"quantity\": 1, \"price\": 80}]";
  return form;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  zv::test::TestServer server;
  const int64_t user = server.app().create_user("medidor", "senha-de-medida", "Administrador");
  int64_t product = 0;
  {
    SQLite::Database db = server.app().db();
    const auto start = Clock::now();
    zv::bench::generate_shop(db, 1);
    std::printf("shop generated in %.1f s\n", ms_since(start) / 1000);
    product = db.execAndGet("SELECT id FROM stock_items WHERE active = 1 ORDER BY id LIMIT 1").getInt64();
    db.exec("UPDATE stock_items SET quantity = 1000000 WHERE id = " + std::to_string(product));
    std::printf("orders %lld, client rows %lld, products %lld\n",
                static_cast<long long>(db.execAndGet("SELECT COUNT(*) FROM service_orders").getInt64()),
                static_cast<long long>(db.execAndGet("SELECT COUNT(*) FROM clients").getInt64()),
                static_cast<long long>(db.execAndGet("SELECT COUNT(*) FROM stock_items").getInt64()));
  }
  zv::test::TestClient client(server.port());
  if (client.login("medidor", "senha-de-medida")->status != 302) {
    std::fprintf(stderr, "sign-in failed\n");
    return 1;
  }

  zv::orders::SaveContext context;
  context.user_id = user;
  context.user_display_name = "medidor";
  context.may_discount = true;
  context.upload_dir = zv::store::paths().upload_dir;

  std::vector<double> http, directory, writes, locked, catalogue;
  for (int round = 0; round < rounds; ++round) {
    // Over HTTP: reading the form, the save, the redirect.
    auto start = Clock::now();
    auto answer = client.post("/os/nova", intake(round, product));
    http.push_back(ms_since(start));
    if (!answer || answer->status != 302) {
      std::fprintf(stderr, "save %d answered %d\n", round, answer ? answer->status : 0);
      return 1;
    }

    zv::store::Connection db = zv::store::get_db();
    const zv::store::Settings settings = zv::store::get_settings(db);
    start = Clock::now();
    const zv::clients::ClientDirectory built = zv::clients::build_client_directory(db);
    directory.push_back(ms_since(start));
    // What the form shows and a successful save never reads: every active product.
    start = Clock::now();
    const zv::orders::json products = zv::orders::order_stock_catalog(db);
    catalogue.push_back(ms_since(start));

    // The writes alone: a chosen client skips the directory; rolled back so the shop stays the same.
    context.timestamp = zv::core::now_timestamp();
    {
      zv::store::StagedFiles files;
      zv::orders::NewOrderAttempt attempt;
      start = Clock::now();
      SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
      zv::orders::save_new_order(db, domain_form(round, product, 1), settings, {}, context, files, attempt);
      writes.push_back(ms_since(start));
      zv::orders::remove_abandoned_folder(attempt);
    }

    // The whole save as the handler runs it, from taking the write lock to the commit.
    {
      zv::store::StagedFiles files;
      zv::orders::NewOrderAttempt attempt;
      start = Clock::now();
      SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
      zv::orders::save_new_order(db, domain_form(round, product, 0), settings, {}, context, files, attempt);
      transaction.commit();
      locked.push_back(ms_since(start));
    }
  }

  const double goal = 1.5 * (median(directory) + median(writes));
  std::printf("%-44s %10s\n", ("median of " + std::to_string(rounds) + " rounds").c_str(), "ms");
  std::printf("%-44s %10.2f\n", "new-order save over HTTP", median(http));
  std::printf("%-44s %10.2f\n", "write lock held (transaction of the save)", median(locked));
  std::printf("%-44s %10.2f\n", "client directory build alone", median(directory));
  std::printf("%-44s %10.2f\n", "writes alone (chosen client)", median(writes));
  std::printf("%-44s %10.2f\n", "stock catalogue of the form (not in a save)", median(catalogue));
  std::printf("%-44s %10.2f  %s\n", "goal: 1.5 x (directory + writes)", goal, median(http) <= goal ? "met" : "MISSED");
  return 0;
}
