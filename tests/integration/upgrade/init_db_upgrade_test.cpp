// init_db in-process on files of older versions: the legacy owner account's password rule, a
// failure inside the one-time upgrade, and a second start.
#include "app/application.h"
#include "app/store/init_db.h"
#include "app/store/passwords.h"
#include "app/store/settings.h"
#include "app/store/upgrade.h"
#include "legacy_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace zv::test {
namespace {

// Cases expecting a replaced hash need the fixture's owner, row 1, to hold a hash of this
// password; otherwise the old hash would stay.
constexpr const char* LEGACY_DEFAULT_PASSWORD = "senha-antiga-de-fabrica";
// Written straight into row 1 through extra_sql, so it must contain no single quote. Its 1000
// rounds differ from the 600000 expected of a newly set hash.
constexpr const char* OWNERS_OWN_HASH =
    "pbkdf2:sha256:1000$legadoSal0000002$3d56d123a7ce0e3b6e35f41398975074b0608fa836dd2dc0de466927bd4a7b27";
constexpr const char* INSTALLATION_PASSWORD = "senha-da-instalacao-2";

// nullopt removes the variable, which is not the same as setting it to an empty string. The final
// 1 makes setenv overwrite an existing value.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

// Loads the application on the directory's data and runs init_db with the deployment settings given.
void start(const LegacyDataDir& dir, std::optional<std::string> legacy_password = std::nullopt,
           std::optional<std::string> admin_password = std::nullopt) {
  // The computed paths are overridden one by one before configure_paths, so the database, uploads,
  // key and pid file all belong to the test's own directory.
  store::Paths paths = store::compute_paths(dir.root(), ZV_SOURCE_DIR);
  paths.data_dir = dir.data_dir();
  paths.upload_dir = paths.data_dir / "uploads";
  paths.db_path = dir.db_path();
  paths.secret_path = paths.data_dir / "secret.key";
  paths.pid_path = paths.data_dir / "server.pid";
  store::configure_paths(paths);
  // Kept until the next start: the installed web application lives in the context.
  static std::shared_ptr<const app::Context> context;
  // The new context is fully loaded before the assignment releases the one from the previous
  // start.
  context = app::load_application();
  // Both variables are written on each start, so a value inherited from the shell cannot decide a
  // case that passes nullopt.
  set_env(store::LEGACY_ADMIN_PASSWORD_ENV, legacy_password);
  set_env(store::ADMIN_PASSWORD_ENV, admin_password);
  // The destructor also runs when init_db throws, as the failure test makes it do, so no password
  // reaches the next start.
  struct Unset {
    ~Unset() {
      unsetenv(store::LEGACY_ADMIN_PASSWORD_ENV);
      unsetenv(store::ADMIN_PASSWORD_ENV);
    }
  } unset;
  store::init_db();
}

TEST(LegacyOwner, IsRenamedAndKeepsOnlyAPasswordOfItsOwn) {
  // Installation means a new hash that verifies against INSTALLATION_PASSWORD, Kept the identical
  // string as before the start, and FirstAccess a hash marked unusable.
  enum class Hash { Installation, Kept, FirstAccess };
  struct Case {
    std::string name;
    // Run after the fixture is loaded, to alter its rows; an empty string runs nothing.
    std::string extra_sql;
    std::optional<std::string> legacy_password;
    std::optional<std::string> admin_password;
    // The name expected on row 1 after the start, which is not administracao when another account
    // already has that name.
    std::string username;
    Hash hash;
  };
  // The password is replaced only where row 1 still has the configured legacy password and the
  // rename can happen. With no installation password to put in its place, the result is
  // FirstAccess.
  const std::vector<Case> cases = {
      {"old default password", "", LEGACY_DEFAULT_PASSWORD, INSTALLATION_PASSWORD, "administracao", Hash::Installation},
      {"a password of the owner's own", std::string("UPDATE users SET password_hash = '") + OWNERS_OWN_HASH + "' WHERE id = 1",
       LEGACY_DEFAULT_PASSWORD, INSTALLATION_PASSWORD, "administracao", Hash::Kept},
      {"no legacy password configured", "", std::nullopt, INSTALLATION_PASSWORD, "administracao", Hash::Kept},
      {"old default password, no installation password", "", LEGACY_DEFAULT_PASSWORD, std::nullopt, "administracao",
       Hash::FirstAccess},
      {"an administracao account exists", "UPDATE users SET username = 'administracao' WHERE id = 2",
       LEGACY_DEFAULT_PASSWORD, INSTALLATION_PASSWORD, "quelmo", Hash::Kept},
  };
  for (const Case& c : cases) {
    LegacyDataDir dir("legacy_examples", c.extra_sql);
    std::string hash_before;
    {
      // Read after extra_sql has run, so Kept compares with the case's own starting hash. The
      // block closes this connection before start() works on the file.
      auto db = dir.open();
      hash_before = db.execAndGet("SELECT password_hash FROM users WHERE id = 1").getString();
    }
    start(dir, c.legacy_password, c.admin_password);
    auto db = dir.open();
    const auto owner = store::query_row(db, "SELECT * FROM users WHERE id = 1");
    // ASSERT leaves the test here, because the lines below dereference the row.
    ASSERT_TRUE(owner) << c.name;
    EXPECT_EQ((*owner)["username"], c.username) << c.name;
    const std::string hash = (*owner)["password_hash"];
    switch (c.hash) {
      case Hash::Installation:
        // rfind from position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(hash.rfind("pbkdf2:sha256:600000$", 0), 0u) << c.name;
        EXPECT_TRUE(store::check_password_hash(hash, INSTALLATION_PASSWORD)) << c.name;
        break;
      case Hash::Kept:
        EXPECT_EQ(hash, hash_before) << c.name;
        break;
      case Hash::FirstAccess:
        EXPECT_TRUE(store::is_unusable_password_hash(hash)) << c.name;
        break;
    }
    // Together these two checks also prove that ownership moves: in the last case row 2 is
    // administracao and must be the single owner, so row 1, still quelmo, has lost the flag.
    EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM users WHERE is_owner = 1"), 1) << c.name;
    EXPECT_EQ(store::query_number(db, "SELECT is_owner FROM users WHERE username = 'administracao'"), 1) << c.name;
  }
}

TEST(OneTimeUpgrade, AFailureLeavesNoMarkerAndTheNextStartUpgradesWhole) {
  LegacyDataDir dir("legacy_examples");
  store::InitHooks failing = store::default_init_hooks();
  // The real step runs first and the throw follows, so there are finished changes that have to be
  // rolled back.
  failing.prepare_commercial_baseline = [](SQLite::Database& db) {
    store::prepare_commercial_baseline(db);
    throw std::runtime_error("falha simulada");
  };
  store::set_init_hooks(failing);
  EXPECT_THROW(start(dir, LEGACY_DEFAULT_PASSWORD, INSTALLATION_PASSWORD), std::runtime_error);
  // EXPECT_THROW does not leave the test when it fails, so the default hooks are put back either
  // way; the second start below needs them.
  store::set_init_hooks(store::default_init_hooks());
  {
    auto db = dir.open();
    EXPECT_EQ(store::get_settings(db).count(store::COMMERCIAL_BASELINE_MARKER), 0u);
    // The count before the upgrade is 4 and after a complete one 3, so 4 here shows that the
    // deletion was undone.
    EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM clients"), 4) << "no example row deleted";
    EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM users WHERE username = 'quelmo'"), 1);
    EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM app_settings"), 9) << "no default setting kept";
    EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM pragma_table_info('service_orders') WHERE name = 'service_value'"), 0)
        << "start-up's own column additions went with its transaction";
  }

  // Same directory as the failed start, so this run has to succeed from whatever that one left in
  // the file.
  start(dir, LEGACY_DEFAULT_PASSWORD, INSTALLATION_PASSWORD);
  auto db = dir.open();
  EXPECT_EQ(store::get_settings(db).count(store::COMMERCIAL_BASELINE_MARKER), 1u);
  EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM clients"), 3);
  EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM users WHERE username = 'administracao' AND is_owner = 1"), 1);
  EXPECT_EQ(store::get_settings(db).at("company_name"), "Minha Assistência Técnica");
}

TEST(OneTimeUpgrade, ASecondStartChangesNothing) {
  LegacyDataDir dir("legacy_examples");
  start(dir, LEGACY_DEFAULT_PASSWORD, INSTALLATION_PASSWORD);
  std::string first;
  {
    auto db = dir.open();
    // The text holds the schema as well as the rows, so a repeated column addition or a password
    // hashed again with a new salt would make the comparison fail.
    first = dump(db);
  }
  start(dir, LEGACY_DEFAULT_PASSWORD, INSTALLATION_PASSWORD);
  auto db = dir.open();
  EXPECT_EQ(dump(db), first);
}

}  // namespace
}  // namespace zv::test
