/*
 * Brings a database file written by an earlier program up to the current columns and clears out
 * its example content. The column steps add what is missing and fill blank values from data
 * already in the row, so filled values survive another run. The warranty backfill then copies the
 * current settings into orders without their own text. The baseline step runs once per file,
 * guarded by a marker in the settings, and needs the user columns added earlier. None of the three
 * entry points opens a transaction itself.
 */
#include "app/store/upgrade.h"

#include "app/core/clock.h"
#include "app/store/db.h"
#include "app/store/init_db.h"
#include "app/store/passwords.h"
#include "app/store/settings.h"
#include "database_preflight/preflight.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

namespace zv::store {
namespace {

using database_preflight::_add_columns;

constexpr const char* EXAMPLE_COMPANY = "zelto smart";
constexpr const char* LEGACY_OWNER = "quelmo";
constexpr const char* OWNER = "administracao";

void upgrade_devices(SQLite::Database& db) {
  _add_columns(db, "devices", {{"unlock_type", "TEXT NOT NULL DEFAULT 'Senha/PIN'"}, {"device_pattern", "TEXT"}});
  // Only blank types are filled, and a pattern wins over a password: a device with both becomes
  // 'Padrão de desenho'.
  db.exec(R"(UPDATE devices SET unlock_type = CASE
      WHEN COALESCE(device_pattern, '') <> '' THEN 'Padrão de desenho'
      WHEN COALESCE(device_password, '') <> '' THEN 'Senha/PIN'
      ELSE 'Nenhum' END
    WHERE COALESCE(unlock_type, '') = '')");
}

void upgrade_stock_items(SQLite::Database& db) {
  // The IMEI index is decided again right after these steps (init_db), by the repair pass's rule.
  _add_columns(db, "stock_items",
               {{"category", "TEXT NOT NULL DEFAULT 'Peça'"}, {"brand", "TEXT"}, {"model", "TEXT"}, {"imei", "TEXT"},
                {"color", "TEXT"}, {"storage", "TEXT"}, {"item_condition", "TEXT NOT NULL DEFAULT 'Novo'"},
                {"supplier", "TEXT"}, {"location", "TEXT"}, {"active", "INTEGER NOT NULL DEFAULT 1"},
                {"updated_at", "TEXT"}});
}

void upgrade_service_orders(SQLite::Database& db) {
  _add_columns(db, "service_orders",
               {{"ready_at", "TEXT"}, {"delivered_at", "TEXT"}, {"warranty_covered_text", "TEXT"},
                {"warranty_not_covered_text", "TEXT"}, {"service_value", "REAL NOT NULL DEFAULT 0"},
                {"product_subtotal", "REAL NOT NULL DEFAULT 0"}, {"order_discount_percent", "REAL NOT NULL DEFAULT 0"},
                {"order_discount", "REAL NOT NULL DEFAULT 0"}, {"payment_method", "TEXT"},
                {"amount_paid", "REAL NOT NULL DEFAULT 0"}});
  // Orders from before the split of service and products: their whole value was the service.
  db.exec(R"(UPDATE service_orders SET service_value = quote_value
    WHERE COALESCE(service_value, 0) = 0 AND COALESCE(product_subtotal, 0) = 0 AND quote_value > 0)");
  // The last update is the nearest time the row holds. Only blank times are filled, so a recorded
  // one is kept.
  db.exec(R"(UPDATE service_orders SET ready_at = updated_at
    WHERE status = 'Pronto p/ Retirada' AND COALESCE(ready_at, '') = '')");
  db.exec(R"(UPDATE service_orders SET delivered_at = updated_at
    WHERE status = 'Entregue' AND COALESCE(delivered_at, '') = '')");
}

void upgrade_sales(SQLite::Database& db) {
  _add_columns(db, "sales",
               {{"discount_percent", "REAL NOT NULL DEFAULT 0"}, {"cancelled_at", "TEXT"},
                {"cancellation_reason", "TEXT"}, {"cancelled_by", "INTEGER"}});
  // A subtotal of 200.0 with a discount of 30.0 gives 15 percent. The CASE gives 0 for a subtotal
  // of zero, where the division would yield NULL. Rows without a discount are left alone.
  db.exec(R"(UPDATE sales SET discount_percent = CASE WHEN subtotal > 0 THEN ROUND(discount / subtotal * 100, 4) ELSE 0 END
    WHERE COALESCE(discount_percent, 0) = 0 AND discount > 0)");
}

void upgrade_users(SQLite::Database& db) {
  _add_columns(db, "users",
               {{"active", "INTEGER NOT NULL DEFAULT 1"}, {"is_owner", "INTEGER NOT NULL DEFAULT 0"}, {"updated_at", "TEXT"}});
  // Matches NULL and empty text but not 0, so accounts switched off stay off.
  db.exec("UPDATE users SET active = 1 WHERE COALESCE(active, '') = ''");
  // Accounts of versions without display names show their sign-in name instead of nothing.
  db.exec("UPDATE users SET display_name = username WHERE COALESCE(display_name, '') = ''");
  // IS NOT 1 also catches NULL, which <> would pass over, and skips the write when the flag is
  // already set.
  execute(db, "UPDATE users SET is_owner = 1 WHERE username = ? AND is_owner IS NOT 1", std::string(OWNER));
}

void upgrade_cash_movements(SQLite::Database& db) {
  _add_columns(db, "cash_movements",
               {{"created_by", "INTEGER"}, {"source_type", "TEXT NOT NULL DEFAULT 'manual'"}, {"source_id", "INTEGER"},
                {"deleted_at", "TEXT"}, {"deleted_by", "INTEGER"}, {"deletion_reason", "TEXT"}});
  db.exec("UPDATE cash_movements SET source_type = 'manual' WHERE TRIM(COALESCE(source_type, '')) = ''");
}

// Example rows that real rows still point at are kept, so that no real order, order line or sale
// line loses what it refers to. These conditions name the example rows that may go.
constexpr const char* STOCK_ITEM_UNUSED = R"(NOT EXISTS (SELECT 1 FROM order_items oi
      JOIN service_orders so ON so.id = oi.order_id WHERE oi.stock_item_id = stock_items.id AND so.is_demo = 0)
    AND NOT EXISTS (SELECT 1 FROM sale_items si WHERE si.stock_item_id = stock_items.id))";
// Counts orders of both kinds, so it gives the intended answer only after the example orders have
// been deleted.
constexpr const char* DEVICE_UNUSED = "NOT EXISTS (SELECT 1 FROM service_orders so WHERE so.device_id = devices.id)";
// An example client stays if it has an order, a device not marked as example (NULL counts as not
// marked), or a device that some order uses.
constexpr const char* CLIENT_UNUSED = R"(NOT EXISTS (SELECT 1 FROM service_orders so WHERE so.client_id = clients.id)
    AND NOT EXISTS (SELECT 1 FROM devices d WHERE d.client_id = clients.id
                    AND (d.is_demo IS NOT 1 OR EXISTS (SELECT 1 FROM service_orders so WHERE so.device_id = d.id))))";

std::string sql(std::initializer_list<std::string> parts) {
  std::string text;
  for (const auto& part : parts) text += part;
  return text;
}

// Children are deleted by name as well as by the cascade rules, so that files whose older tables
// were declared without those rules lose exactly the same rows.
void delete_example_rows(SQLite::Database& db) {
  // Runs while the stock items still exist, because the subquery finds the movements through them.
  db.exec(sql({"DELETE FROM stock_movements WHERE stock_item_id IN (SELECT id FROM stock_items WHERE is_demo = 1 AND ",
               STOCK_ITEM_UNUSED, ")"}));
  // These rows are found through their order, so they must go before the orders do.
  for (const char* child : {"order_photos", "order_items", "message_log"})
    db.exec(sql({"DELETE FROM ", child, " WHERE order_id IN (SELECT id FROM service_orders WHERE is_demo = 1)"}));
  // Goes before devices and clients, whose conditions look for remaining orders; otherwise example
  // orders would keep their own devices and clients in the file.
  db.exec("DELETE FROM service_orders WHERE is_demo = 1");
  db.exec(sql({"DELETE FROM devices WHERE is_demo = 1 AND ", DEVICE_UNUSED}));
  db.exec(sql({"DELETE FROM devices WHERE client_id IN (SELECT id FROM clients WHERE is_demo = 1 AND ", CLIENT_UNUSED,
               ")"}));
  db.exec(sql({"DELETE FROM clients WHERE is_demo = 1 AND ", CLIENT_UNUSED}));
  db.exec(sql({"DELETE FROM stock_items WHERE is_demo = 1 AND ", STOCK_ITEM_UNUSED}));
  db.exec("DELETE FROM cash_movements WHERE is_demo = 1");
}

// Joins the first column of each row: ids 3 and 7 give "3, 7", and no rows give empty text.
std::string ids_of(SQLite::Database& db, const std::string& query) {
  std::string ids;
  SQLite::Statement stmt(db, query);
  while (stmt.executeStep()) ids += (ids.empty() ? "" : ", ") + stmt.getColumn(0).getString();
  return ids;
}

// Must run after the deletion, since it takes each row still marked as example for one that was
// kept.
void log_kept_example_rows(SQLite::Database& db) {
  struct Kept {
    const char* what;
    const char* table;
    const char* why;
  };
  static const Kept kinds[] = {
      {"clients", "clients", "real service orders or devices belong to them"},
      {"devices", "devices", "real service orders were opened on them"},
      {"stock items", "stock_items", "real order lines or sale lines use them"},
  };
  for (const Kept& kind : kinds) {
    const std::string ids = ids_of(db, std::string("SELECT id FROM ") + kind.table + " WHERE is_demo = 1 ORDER BY id");
    if (!ids.empty()) spdlog::info("Upgrade kept example {} {} because {}", kind.what, ids, kind.why);
  }
}

// The legacy owner becomes "administracao". A password the owner chose keeps working; the old
// default password does not survive the upgrade.
void rename_legacy_owner(SQLite::Database& db) {
  auto legacy = query_row(db, "SELECT id, password_hash FROM users WHERE username = ?", std::string(LEGACY_OWNER));
  // If the new name is already taken nothing is renamed, and both accounts stay as they are.
  if (!legacy || query_row(db, "SELECT 1 FROM users WHERE username = ?", std::string(OWNER))) return;
  std::string hash = (*legacy)["password_hash"].is_string() ? (*legacy)["password_hash"].get<std::string>() : "";
  const char* legacy_password = std::getenv(LEGACY_ADMIN_PASSWORD_ENV);
  // The replacement needs the old default in the environment. When that variable is unset or
  // empty, the stored hash is carried over whatever password it stands for.
  if (legacy_password && *legacy_password && check_password_hash(hash, legacy_password)) {
    const char* initial = std::getenv(ADMIN_PASSWORD_ENV);
    // Without an installation password the owner chooses one on the sign-in page's first access.
    hash = initial && *initial ? generate_password_hash(initial, OWNER_PASSWORD_METHOD) : unusable_password_hash();
  }
  // The id does not change, so rows that store it still refer to the same account.
  execute(db,
          "UPDATE users SET username = ?, display_name = 'Administrador', is_owner = 1, updated_at = ?, "
          "password_hash = ? WHERE id = ?",
          std::string(OWNER), core::now_timestamp(), hash, (*legacy)["id"].get<int64_t>());
  spdlog::info("Upgrade renamed the owner account \"{}\" to \"{}\"", LEGACY_OWNER, OWNER);
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: tolower has undefined behaviour for negative values,
  // which the bytes of accented letters can be where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

void reset_example_company(SQLite::Database& db) {
  const Settings settings = get_settings(db);
  // A match anywhere in the name is enough, in any letter case. Otherwise the company details are
  // taken as the user's own and none is touched.
  if (lower(setting_or(settings, "company_name")).find(EXAMPLE_COMPANY) == std::string::npos) return;
  upsert_setting(db, "company_name", "Minha Assistência Técnica");
  for (const char* key : {"company_legal_name", "company_cnpj", "company_phone", "company_email", "company_address",
                          "company_logo_filename"})
    upsert_setting(db, key, "");
}

void reset_sequence_of_empty_table(SQLite::Database& db, const std::string& key, const std::string& table) {
  // A remaining row may still carry a number already given out, so the sequence restarts only for
  // an empty table.
  if (db.execAndGet("SELECT EXISTS (SELECT 1 FROM " + table + ")").getInt() != 0) return;
  // When no row was updated the key is missing and gets inserted. Either way, the next reservation
  // with floor 0 gives 1.
  if (execute(db, "UPDATE number_sequences SET last_number = 0 WHERE sequence_key = ?", key) == 0)
    execute(db, "INSERT INTO number_sequences (sequence_key, last_number) VALUES (?, 0)", key);
}

}  // namespace

// Must run before the other two entry points: the backfill writes the warranty columns added here,
// and the owner rename writes is_owner and updated_at.
void upgrade_columns(SQLite::Database& db) {
  upgrade_devices(db);
  _add_columns(db, "order_photos", {{"thumbnail_filename", "TEXT"}});
  upgrade_stock_items(db);
  upgrade_service_orders(db);
  upgrade_sales(db);
  upgrade_users(db);
  upgrade_cash_movements(db);
}

void backfill_warranty_texts(SQLite::Database& db) {
  const Settings settings = get_settings(db);
  for (const std::string column : {"warranty_covered_text", "warranty_not_covered_text"}) {
    // The column name is joined into the text because SQL cannot bind names; it comes from the two
    // literals above. Orders with text of their own keep it, so later changes to the settings do
    // not alter them.
    execute(db, "UPDATE service_orders SET " + column + " = ? WHERE TRIM(COALESCE(" + column + ", '')) = ''",
            setting_or(settings, column));
  }
}

void prepare_commercial_baseline(SQLite::Database& db) {
  if (query_row(db, "SELECT 1 FROM app_settings WHERE setting_key = ?", std::string(COMMERCIAL_BASELINE_MARKER))) return;
  // Deleting comes before the sequence resets, so that tables holding nothing but example rows are
  // empty by then and start again at 1.
  delete_example_rows(db);
  log_kept_example_rows(db);
  rename_legacy_owner(db);
  reset_example_company(db);
  reset_sequence_of_empty_table(db, "os", "service_orders");
  reset_sequence_of_empty_table(db, "sale", "sales");
  // Written last: if an earlier step throws, the marker is not set and the next run tries the
  // whole baseline again.
  upsert_setting(db, COMMERCIAL_BASELINE_MARKER, core::now_timestamp());
}

}  // namespace zv::store
