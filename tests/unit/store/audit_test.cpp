/*
 * Checks that audit entries store absent values in a fixed form and that they share the fate of
 * the caller's transaction.
 */
#include "app/store/audit.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zv::store {
namespace {

TEST(AuditLog, StoresEmptyTypeAsNullAndEmptyDetailsAsText) {
  test::TestApp app;
  SQLite::Database db = app.db();
  log_action(db, "settings_update");
  log_action(db, "login", "user", 1, "Acesso realizado por administracao", 1);
  // Ordering by id matches the rows to the two calls: the short one first, then the one with all
  // values given.
  auto rows = query_rows(db, "SELECT user_id, action, entity_type, entity_id, details FROM audit_log ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0]["user_id"].is_null()) << "nobody signed in";
  EXPECT_TRUE(rows[0]["entity_type"].is_null());
  EXPECT_TRUE(rows[0]["entity_id"].is_null());
  EXPECT_EQ(rows[0]["details"], "");
  EXPECT_EQ(rows[1], nlohmann::json::parse(R"({"user_id":1,"action":"login","entity_type":"user","entity_id":1,
      "details":"Acesso realizado por administracao"})"));
}

TEST(AuditLog, LeavesNothingWhenTheCallerRollsBack) {
  test::TestApp app;
  SQLite::Database db = app.db();
  {
    // The transaction object goes out of scope without a commit, which rolls it back. log_action
    // must write on this same connection and not commit by itself, or the entry would survive.
    SQLite::Transaction tx(db);
    log_action(db, "user_create", "user", 2, "x", 1);
  }
  EXPECT_EQ(query_number(db, "SELECT COUNT(*) FROM audit_log"), 0);
}

}  // namespace
}  // namespace zv::store
