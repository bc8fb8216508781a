/*
 * Pins down who may do what: the permission catalogue and route table, the choice of role and keys
 * for an account, the checks on new accounts, and the permissions read back from the database. The
 * catalogue, choice and account tests call plain functions and need no database. The
 * PermissionStore tests insert users through a TestApp, change rows through save_user_permissions
 * or raw SQL, and then pass a JSON copy of the user's row to has_permission.
 */
#include "app/access/accounts.h"
#include "app/access/permissions.h"
#include "app/access/route_table.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::access {
namespace {

// The sum over the groups counts repeats while the key set does not, so both being 36 proves the
// keys distinct. The literal numbers mean that a change to the catalogue or to a role has to be
// made here as well.
TEST(PermissionCatalogue, HasThirtySixKeysInFiveGroupsAndRoleSetsFromIt) {
  size_t listed = 0;
  for (const PermissionGroup& group : PERMISSION_GROUPS) listed += group.permissions.size();
  EXPECT_EQ(PERMISSION_GROUPS.size(), 5u);
  EXPECT_EQ(listed, 36u);
  EXPECT_EQ(ALL_PERMISSION_KEYS.size(), 36u);  // no key listed twice
  EXPECT_EQ(PERMISSION_GROUPS.front().permissions.front(),
            std::make_pair(std::string("dashboard.view"), std::string("Visualizar o dashboard")));
  EXPECT_EQ(PERMISSION_GROUPS.back().permissions.back(),
            std::make_pair(std::string("audit.view"), std::string("Visualizar histórico de atividades")));

  // Compared with ROLE_DEFAULTS position by position, so the order of the roles is checked along
  // with their sizes.
  const std::vector<std::pair<std::string, size_t>> sizes = {{"Administrador", 36}, {"Atendente", 11}, {"Técnico", 5},
                                                             {"Vendedor/Caixa", 8}, {"Estoquista", 7},
                                                             {"Personalizado", 1}};
  // Stops the test on a different length, because the loop below indexes both lists with the same
  // i.
  ASSERT_EQ(ROLE_DEFAULTS.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(ROLE_DEFAULTS[i].first, sizes[i].first);
    EXPECT_EQ(ROLE_DEFAULTS[i].second.size(), sizes[i].second) << sizes[i].first;
    EXPECT_TRUE(ROLE_DEFAULTS[i].second.contains("dashboard.view")) << sizes[i].first;
    for (const std::string& key : ROLE_DEFAULTS[i].second) EXPECT_TRUE(ALL_PERMISSION_KEYS.contains(key)) << key;
  }
  // Every key of the route table is a known key; eight pages ask one key to view and another to write.
  size_t split_rows = 0;
  for (const EndpointInfo& info : all_endpoints()) {
    for (const std::string& key : {info.view_key, info.write_key}) {
      if (!key.empty()) {
        EXPECT_TRUE(ALL_PERMISSION_KEYS.contains(key)) << info.endpoint << " " << key;
      }
    }
    // A route names both keys or neither. Routes with neither compare equal below and so do not
    // count as split.
    EXPECT_EQ(info.view_key.empty(), info.write_key.empty()) << info.endpoint;
    if (info.view_key != info.write_key) ++split_rows;
  }
  EXPECT_EQ(split_rows, 8u);
}

// Names must match exactly: "administrador" in lower case becomes "Personalizado" even when posted
// by the owner. The by_owner flag changes the outcome for "Administrador" alone; "Atendente" is
// accepted from anyone.
TEST(RoleChoice, UnknownRolesAndAdministratorFromOthersBecomeCustom) {
  struct Case {
    std::string posted;
    bool by_owner;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Atendente", false, "Atendente"},         {"Técnico", true, "Técnico"},
      {"Vendedor/Caixa", false, "Vendedor/Caixa"}, {"Administrador", true, "Administrador"},
      {"Administrador", false, "Personalizado"}, {"administrador", true, "Personalizado"},
      {"Gerente", true, "Personalizado"},         {"", false, "Personalizado"},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_role(c.posted, c.by_owner), c.expected) << c.posted;
}

// Ticked keys replace the role's defaults and are not merged with them: "stock.view" with
// "Atendente" yields that one key, not the role's eleven. The defaults come into play only when
// nothing is ticked.
TEST(PermissionChoice, TickedKeysWinOtherwiseTheRoleDefaults) {
  EXPECT_EQ(choose_permissions({"stock.view"}, "Atendente"), std::vector<std::string>{"stock.view"});
  std::vector<std::string> defaults = choose_permissions({}, "Técnico");
  // Sorted so that the comparison does not depend on the order in which the defaults are returned.
  std::sort(defaults.begin(), defaults.end());
  EXPECT_EQ(defaults, (std::vector<std::string>{"dashboard.view", "devices.view", "orders.edit", "orders.view",
                                                "warranty.view"}));
  EXPECT_EQ(choose_permissions({}, "Personalizado"), std::vector<std::string>{"dashboard.view"});
}

// The checks go username, display name, password. Rows with several faults show the order: "jo"
// with no name and password "1" breaks all three and gets the username message, while "ana" with
// the same faults gets the one about the name.
TEST(AccountChecks, RunInOrderAndStopAtTheFirstFailure) {
  const std::string bad_name =
      "O usuário deve ter de 3 a 30 caracteres, usando letras minúsculas, números, ponto, traço ou sublinhado.";
  const std::string no_display = "Informe o nome do funcionário.";
  const std::string short_password = "A senha inicial precisa ter pelo menos 6 caracteres.";
  struct Case {
    std::string username, display_name, password;
    std::optional<std::string> expected;
  };
  // nullopt means accepted. The lengths sit on the limits: 30 characters pass and 31 fail, "ana"
  // passes and "jo" fails. Password length counts characters, not bytes, so "çãõéüa" passes with
  // six.
  const std::vector<Case> cases = {
      {"maria.silva", "Maria", "123456", std::nullopt},
      {"a_b-c.9", "X", "seis66", std::nullopt},
      {std::string(30, 'a'), "X", "123456", std::nullopt},
      {std::string(31, 'a'), "X", "123456", bad_name},
      {"jo", "João", "123456", bad_name},
      {"joão", "João", "123456", bad_name},
      {"Maria", "Maria", "123456", bad_name},  // the handler lower-cases before checking
      {"ana silva", "Ana", "123456", bad_name},
      {"jo", "", "1", bad_name},
      {"ana", "", "1", no_display},
      {"ana", "Ana", "12345", short_password},
      {"ana", "Ana", "çãõéü", short_password},  // five characters, ten bytes
      {"ana", "Ana", "çãõéüa", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check_new_account(c.username, c.display_name, c.password), c.expected) << c.username << "/" << c.password;
}

class PermissionStore : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own
  // database and no users left from another.
  test::TestApp app;

  // Returns a snapshot: later updates to the users table do not reach it. The id must exist, since
  // the optional result is dereferenced unchecked.
  web::json user_row(int64_t id) {
    SQLite::Database db = app.db();
    return *store::query_row(db, "SELECT * FROM users WHERE id = ?", id);
  }
  // Ordered by rowid to show the order in which the rows were written, which the set from
  // get_user_permission_keys would hide. Rows count here whatever their allowed value.
  std::vector<std::string> stored_rows(int64_t id) {
    SQLite::Database db = app.db();
    std::vector<std::string> keys;
    SQLite::Statement stmt(db, "SELECT permission_key FROM user_permissions WHERE user_id = ? ORDER BY rowid");
    stmt.bind(1, id);
    while (stmt.executeStep()) keys.push_back(stmt.getColumn(0).getString());
    return keys;
  }
};

// Of the five keys passed, two are unknown and one is a repeat. That leaves clients.view and
// users.manage, dashboard.view is added, and the two rows from create_user are gone: saving
// replaces the old selection.
TEST_F(PermissionStore, SavingDropsUnknownKeysAndAlwaysAddsTheDashboardInKeyOrder) {
  const int64_t id = app.create_user("clara", "senha-123", "Personalizado", {"orders.view", "stock.view"});
  {
    SQLite::Database db = app.db();
    save_user_permissions(db, id, {"users.manage", "nonsense.key", "admin", "clients.view", "users.manage"});
  }
  EXPECT_EQ(stored_rows(id), (std::vector<std::string>{"clients.view", "dashboard.view", "users.manage"}));
  {
    SQLite::Database db = app.db();
    // An empty selection is valid and still leaves the dashboard key.
    save_user_permissions(db, id, {});
    EXPECT_EQ(get_user_permission_keys(db, id), std::set<std::string>{"dashboard.view"});
  }
  EXPECT_EQ(stored_rows(id), std::vector<std::string>{"dashboard.view"});
}

// A row with allowed = 0 counts as no row. The role's defaults are not consulted either: "Técnico"
// includes devices.view, yet only the stored orders.view comes back.
TEST_F(PermissionStore, OnlyAllowedRowsCount) {
  const int64_t id = app.create_user("bruno", "senha-123", "Técnico", {"orders.view"});
  {
    SQLite::Database db = app.db();
    store::execute(db, "INSERT INTO user_permissions (user_id, permission_key, allowed) VALUES (?, 'stock.view', 0)", id);
    EXPECT_EQ(get_user_permission_keys(db, id), std::set<std::string>{"orders.view"});
  }
  const web::json user = user_row(id);
  EXPECT_TRUE(has_permission("orders.view", &user));
  EXPECT_FALSE(has_permission("stock.view", &user));
}

// A page checks many keys and reuses what it read; a change committed by any connection (another
// request, another program) counts from the very next check.
TEST_F(PermissionStore, ChangesCountFromTheNextCheck) {
  const int64_t id = app.create_user("dora", "senha-123", "Personalizado", {"orders.view"});
  web::json user = user_row(id);
  // These checks come before the changes so that the permissions have already been read once;
  // otherwise the steps below could not reveal an outdated answer.
  EXPECT_TRUE(has_permission("orders.view", &user));
  EXPECT_FALSE(has_permission("stock.view", &user));
  // A connection of its own, so the changes are committed outside the one that has_permission
  // reads through.
  SQLite::Database other(app.paths().db_path.string(), SQLite::OPEN_READWRITE);
  // Waits up to 30 seconds for a lock instead of failing at once.
  other.exec("PRAGMA busy_timeout = 30000");
  // The steps build on each other: orders.view is switched off, stock.view is added, the third
  // step allows both rows again, and the last deletes them.
  const struct {
    const char* sql;
    bool orders, stock;
  } steps[] = {
      {"UPDATE user_permissions SET allowed = 0 WHERE permission_key = 'orders.view'", false, false},
      {"INSERT INTO user_permissions (user_id, permission_key, allowed) VALUES (?1, 'stock.view', 1)", false, true},
      {"UPDATE user_permissions SET allowed = 1 WHERE user_id = ?1", true, true},
      {"DELETE FROM user_permissions WHERE user_id = ?1", false, false},
  };
  for (const auto& step : steps) {
    SQLite::Statement change(other, step.sql);
    // The first statement has no parameter, and binding to it would throw.
    if (change.getBindParameterCount() > 0) change.bind(1, id);
    change.exec();
    EXPECT_EQ(has_permission("orders.view", &user), step.orders) << step.sql;
    EXPECT_EQ(has_permission("stock.view", &user), step.stock) << step.sql;
  }
}

// Being owner or having the role "Administrador" grants every key without any permission row;
// active = 0 takes that away again. The owner here is a "Técnico", which shows that the flag is
// enough whatever the role.
TEST_F(PermissionStore, AdministratorRule) {
  const int64_t owner_technician = app.create_user("dono", "senha-123", "Técnico");
  const int64_t admin_role = app.create_user("gerente", "senha-123", "Administrador");
  const int64_t technician = app.create_user("tecnico", "senha-123", "Técnico");
  const int64_t inactive_admin = app.create_user("antigo", "senha-123", "Administrador");
  {
    SQLite::Database db = app.db();
    // create_user always stores an active user who is not the owner, so these flags need SQL. The
    // rows are read afterwards and therefore carry them.
    store::execute(db, "UPDATE users SET is_owner = 1 WHERE id = ?", owner_technician);
    store::execute(db, "UPDATE users SET active = 0 WHERE id = ?", inactive_admin);
  }
  std::vector<std::string> keys(ALL_PERMISSION_KEYS.begin(), ALL_PERMISSION_KEYS.end());
  keys.push_back("some.future_key");  // administrators hold keys outside the catalogue too
  for (const std::string& key : keys) {
    const web::json owner = user_row(owner_technician);
    const web::json admin = user_row(admin_role);
    const web::json plain = user_row(technician);
    const web::json off = user_row(inactive_admin);
    EXPECT_TRUE(has_permission(key, &owner)) << key;
    EXPECT_TRUE(has_permission(key, &admin)) << key;
    EXPECT_FALSE(has_permission(key, &plain)) << key;
    EXPECT_FALSE(has_permission(key, &off)) << key;
  }
  // Without a request nobody is signed in.
  EXPECT_FALSE(has_permission("dashboard.view"));
}

}  // namespace
}  // namespace zv::access
