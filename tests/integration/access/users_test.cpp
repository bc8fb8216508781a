// User administration and the own-password page, through the real handlers.
#include "app/access/permissions.h"
#include "app/core/clock.h"
#include "app/store/audit.h"
#include "app/store/passwords.h"
#include "dispatch.h"

#include <gtest/gtest.h>

namespace zv::access {
namespace {

using test::dispatch;
using test::Fields;

// Posts forms to the user administration and own-password pages as a chosen user, then checks the
// answer, the stored rows and the audit log against each other. Most tests act as the account with
// this id, the principal administrator that a new TestApp already contains; others act as a lesser
// user to show what is refused. The helpers read the database directly, so a page that reports
// success without storing anything fails. Refused requests are checked by comparing counts or
// whole rows from before and after.
constexpr int64_t OWNER_ID = 1;

// The application is a member and so is built before SetUp pins the clock; accounts that a test
// creates come after it.
class Users : public ::testing::Test {
 protected:
  // A fixed time lets the tests compare created_at and updated_at with an exact text.
  void SetUp() override { core::pin_clock("2026-03-10T14:30:00"); }
  // The pin is not part of the fixture and would otherwise carry over into tests that run later in
  // the same process.
  void TearDown() override { core::pin_clock(std::nullopt); }

  int64_t count(const std::string& sql) {
    SQLite::Database db = app.db();
    return static_cast<int64_t>(store::query_number(db, sql));
  }
  // Gives a JSON null when there is no such row. Otherwise it is the full row, so comparing two
  // results also covers the password hash and the time stamps.
  web::json user(int64_t id) {
    SQLite::Database db = app.db();
    return store::query_row(db, "SELECT * FROM users WHERE id = ?", id).value_or(web::json());
  }
  // A set, so the tests compare which keys are stored and not the order they were written in.
  std::set<std::string> keys_of(int64_t id) {
    SQLite::Database db = app.db();
    return get_user_permission_keys(db, id);
  }
  // Ordered by id, so element 0 is the oldest entry of that action.
  web::json log_rows(const std::string& action) {
    SQLite::Database db = app.db();
    return store::query_rows(db, "SELECT * FROM audit_log WHERE action = ? ORDER BY id", action);
  }
  // A manager who may administer users but is not the principal administrator.
  int64_t manager() { return app.create_user("gerente", "senha-123", "Administrador"); }

  test::TestApp app;
};

// Several forms break more than one rule at once, and the expected notice tells which check came
// first: user name, then display name, then password.
TEST_F(Users, CreateChecksRunInOrderAndWriteNothingOnFailure) {
  struct Case {
    Fields form;
    std::string notice;
  };
  const std::string bad_name =
      "O usuário deve ter de 3 a 30 caracteres, usando letras minúsculas, números, ponto, traço ou sublinhado.";
  // The first form has a name of two letters, no display name and a password of one character, yet
  // just the user name is reported. "joão" is long enough and fails for its accented letter. In
  // the fourth form the blank display name is reported before the short password.
  const std::vector<Case> cases = {
      {{{"username", "jo"}, {"display_name", ""}, {"password", "1"}}, bad_name},
      {{{"username", "joão"}, {"display_name", "João"}, {"password", "123456"}}, bad_name},
      {{{"username", "  "}, {"display_name", "Ana"}, {"password", "123456"}}, bad_name},
      {{{"username", "ana"}, {"display_name", "   "}, {"password", "1"}}, "Informe o nome do funcionário."},
      {{{"username", "ana"}, {"display_name", "Ana"}, {"password", "12345"}},
       "A senha inicial precisa ter pelo menos 6 caracteres."},
  };
  // Taken before the first refused form and compared at the end, so a row left behind by one of
  // them is noticed.
  const int64_t users_before = count("SELECT COUNT(*) FROM users");
  const int64_t rows_before = count("SELECT COUNT(*) FROM user_permissions");
  for (const Case& c : cases) {
    const test::Outcome outcome = dispatch("POST", "/usuarios", OWNER_ID, c.form);
    EXPECT_EQ(outcome.response.status, 400);  // the list page again, with the notice shown on it
    EXPECT_NE(outcome.response.body.find(c.notice), std::string::npos) << c.notice;
    // This heading belongs to the create form, so the refused user can correct the entry on the
    // same page.
    EXPECT_NE(outcome.response.body.find("Novo usuário"), std::string::npos);
  }
  // What was typed comes back, the password aside; the notice belongs beside the failing field.
  const test::Outcome refused = dispatch("POST", "/usuarios", OWNER_ID,
                                         {{"username", "ana"},
                                          {"display_name", "Ana Lúcia"},
                                          {"password", "12345"},
                                          {"role", "Técnico"},
                                          {"permissions", "orders.view"},
                                          {"permissions", "stock.view"}});
  const std::string& page = refused.response.body;
  // Looks for whole attributes, so a value that merely appears somewhere else on the page does not
  // count.
  for (const char* shown : {R"(data-refused="password")", R"(name="display_name" value="Ana Lúcia")",
                            R"(name="username" value="ana")", R"(<option value="Técnico" selected>)",
                            R"(value="orders.view" checked)", R"(value="stock.view" checked)"})
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  // Searches the full page, so the refused password may not come back in a field, a notice or
  // anywhere else.
  EXPECT_EQ(page.find("12345"), std::string::npos);
  EXPECT_EQ(page.find(R"(value="clients.view" checked)"), std::string::npos);  // a role default not chosen
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), users_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_permissions"), rows_before);
  EXPECT_TRUE(log_rows("user_create").empty());
}

// The user name is trimmed and put in lower case and the display name is trimmed, but the password
// is kept with its spaces. One of the two ticked keys does not exist.
TEST_F(Users, CreateStoresTheAccountItsKeysAndTheLogEntry) {
  const test::Outcome outcome = dispatch("POST", "/usuarios", OWNER_ID,
                                         {{"username", "  Maria.Silva "},
                                          {"display_name", " Maria Silva "},
                                          {"password", " seis6 "},
                                          {"role", "Técnico"},
                                          {"permissions", "orders.view"},
                                          {"permissions", "made.up"}});
  EXPECT_EQ(outcome.location(), "/usuarios");
  EXPECT_TRUE(outcome.has_notice("Subusuário criado com sucesso."));
  SQLite::Database db = app.db();
  // Searches by the cleaned name, so this also proves that "  Maria.Silva " was stored as
  // maria.silva.
  const auto row = store::query_row(db, "SELECT * FROM users WHERE username = 'maria.silva'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["display_name"], "Maria Silva");
  EXPECT_EQ((*row)["role"], "Técnico");
  EXPECT_EQ((*row)["active"], 1);
  EXPECT_EQ((*row)["is_owner"], 0);
  EXPECT_EQ((*row)["created_at"], "2026-03-10T14:30:00");
  EXPECT_EQ((*row)["updated_at"], "2026-03-10T14:30:00");
  // With its spaces the password has 7 characters. Trimmed it would have 5 and be too short, so a
  // change that trims it would refuse this form.
  EXPECT_TRUE(store::check_password_hash((*row)["password_hash"], " seis6 "));  // taken as typed
  EXPECT_FALSE(store::check_password_hash((*row)["password_hash"], "seis6"));
  const int64_t id = (*row)["id"];
  // The unknown key made.up is dropped without an error, and dashboard.view is added although it
  // was not ticked.
  EXPECT_EQ(keys_of(id), (std::set<std::string>{"dashboard.view", "orders.view"}));
  const web::json entries = log_rows("user_create");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["details"], "Usuário maria.silva criado com perfil Técnico");
  EXPECT_EQ(entries[0]["entity_type"], "user");
  // entity_id is the account that was created, user_id the one who created it.
  EXPECT_EQ(entries[0]["entity_id"], id);
  EXPECT_EQ(entries[0]["user_id"], OWNER_ID);
}

// A form without any "permissions" field is not read as "no rights": the account gets the default
// keys of its role.
TEST_F(Users, NoTickedKeyTakesTheRoleDefaults) {
  dispatch("POST", "/usuarios", OWNER_ID,
           {{"username", "caixa"}, {"display_name", "Caixa"}, {"password", "123456"}, {"role", "Vendedor/Caixa"}});
  SQLite::Database db = app.db();
  const int64_t id = static_cast<int64_t>(store::query_number(db, "SELECT id FROM users WHERE username = 'caixa'"));
  EXPECT_EQ(keys_of(id), *role_default_keys("Vendedor/Caixa"));
}

// "PEDRO" becomes pedro before it is stored and so meets the existing account. The form is
// otherwise valid, so it passes the field checks and is refused for the name alone.
TEST_F(Users, DuplicateNameUndoesEverything) {
  app.create_user("pedro", "senha-123", "Atendente");
  // Counted after pedro exists, so the numbers below include him and must stay as they are.
  const int64_t users_before = count("SELECT COUNT(*) FROM users");
  const int64_t rows_before = count("SELECT COUNT(*) FROM user_permissions");
  const int64_t log_before = count("SELECT COUNT(*) FROM audit_log");
  const test::Outcome outcome = dispatch(
      "POST", "/usuarios", OWNER_ID,
      {{"username", "PEDRO"}, {"display_name", "Outro Pedro"}, {"password", "123456"}, {"role", "Atendente"}});
  EXPECT_EQ(outcome.response.status, 400);
  EXPECT_NE(outcome.response.body.find("Este nome de usuário já está em uso."), std::string::npos);
  EXPECT_NE(outcome.response.body.find(R"(name="display_name" value="Outro Pedro")"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), users_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_permissions"), rows_before);
  // Counts entries of all actions, so no trace of the failed creation may remain under another
  // name either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), log_before);
}

// A manager with the administrator role may create users but not hand that role on. The request is
// not refused; the account is made with the role "Personalizado" instead.
TEST_F(Users, OnlyThePrincipalAdministratorGivesTheAdministratorRole) {
  const int64_t by_manager = manager();
  dispatch("POST", "/usuarios", by_manager,
           {{"username", "novo"}, {"display_name", "Novo"}, {"password", "123456"}, {"role", "Administrador"}});
  SQLite::Database db = app.db();
  const auto created = store::query_row(db, "SELECT * FROM users WHERE username = 'novo'");
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)["role"], "Personalizado");
  // No key was ticked, so the lowered role leaves the account with the dashboard and nothing else.
  EXPECT_EQ(keys_of((*created)["id"]), std::set<std::string>{"dashboard.view"});

  dispatch("POST", "/usuarios", OWNER_ID,
           {{"username", "socio"}, {"display_name", "Sócio"}, {"password", "123456"}, {"role", "Administrador"}});
  // The same kind of form sent by the principal administrator keeps the role as asked.
  EXPECT_EQ(store::query_row(db, "SELECT role FROM users WHERE username = 'socio'").value()["role"], "Administrador");
}

// The keys in the form replace the stored ones and are not added to them.
TEST_F(Users, EditUpdatesNameRoleAndKeys) {
  const int64_t id = app.create_user("bia", "senha-123", "Atendente", {"orders.view"});
  const test::Outcome outcome = dispatch(
      "POST", "/usuarios/" + std::to_string(id) + "/editar", OWNER_ID,
      {{"display_name", "Beatriz"}, {"role", "Estoquista"}, {"permissions", "stock.view"}, {"permissions", "stock.edit"}});
  EXPECT_EQ(outcome.location(), "/usuarios");
  EXPECT_TRUE(outcome.has_notice("Usuário e permissões atualizados."));
  EXPECT_EQ(user(id)["display_name"], "Beatriz");
  EXPECT_EQ(user(id)["role"], "Estoquista");
  EXPECT_EQ(user(id)["updated_at"], "2026-03-10T14:30:00");
  // orders.view was stored before and is gone because it was not ticked this time; dashboard.view
  // is added as it is on creation.
  EXPECT_EQ(keys_of(id), (std::set<std::string>{"dashboard.view", "stock.edit", "stock.view"}));
  // at(0) throws when the log has no such entry, so a missing entry fails the test instead of
  // reading past the end.
  EXPECT_EQ(log_rows("user_edit").at(0)["details"], "Permissões e perfil de bia atualizados");

  // An empty name keeps the old one; an administrator edited by a non-principal user loses the role.
  const int64_t by_manager = manager();
  const int64_t partner = app.create_user("socia", "senha-123", "Administrador");
  dispatch("POST", "/usuarios/" + std::to_string(partner) + "/editar", by_manager,
           {{"display_name", ""}, {"role", "Administrador"}});
  // The helper was given no display name, so "socia" is what it had stored by itself, and the
  // empty field left it alone.
  EXPECT_EQ(user(partner)["display_name"], "socia");
  // The partner was an administrator before, and the form even asks for that role. Saved by
  // someone other than the principal administrator, it is lowered all the same.
  EXPECT_EQ(user(partner)["role"], "Personalizado");
  EXPECT_EQ(keys_of(partner), std::set<std::string>{"dashboard.view"});

  EXPECT_EQ(dispatch("GET", "/usuarios/999/editar", OWNER_ID).response.status, 404);
  EXPECT_EQ(dispatch("POST", "/usuarios/999/editar", OWNER_ID, {{"role", "Técnico"}}).response.status, 404);
  EXPECT_EQ(dispatch("GET", "/usuarios/" + std::to_string(id) + "/editar", OWNER_ID).response.status, 200);
}

// Tries to change the principal account in each way the pages offer, first as another
// administrator and then as the account itself.
TEST_F(Users, PrincipalAdministratorIsProtected) {
  const int64_t by_manager = manager();
  // The full row from before the attempts. It is compared once after four refused requests, so a
  // change made by any of them shows.
  const web::json owner_before = user(OWNER_ID);

  const test::Outcome edit = dispatch("POST", "/usuarios/1/editar", by_manager,
                                      {{"display_name", "Tomado"}, {"role", "Personalizado"}});
  EXPECT_EQ(edit.location(), "/usuarios");
  EXPECT_TRUE(edit.has_notice("Somente o administrador principal pode alterar a própria conta principal."));

  const test::Outcome toggle = dispatch("POST", "/usuarios/1/status", by_manager);
  EXPECT_TRUE(toggle.has_notice("O administrador principal não pode ser desativado."));
  // The account gets the notice about the principal administrator here, not the general one about
  // switching off one's own access.
  const test::Outcome own_toggle = dispatch("POST", "/usuarios/1/status", OWNER_ID);
  EXPECT_TRUE(own_toggle.has_notice("O administrador principal não pode ser desativado."));

  const test::Outcome reset = dispatch("POST", "/usuarios/1/senha", by_manager, {{"new_password", "tomada123"}});
  EXPECT_TRUE(reset.has_notice("Somente o administrador principal pode redefinir a senha da conta principal."));
  EXPECT_EQ(user(OWNER_ID), owner_before);

  // The principal administrator editing itself stays an administrator with every key.
  dispatch("POST", "/usuarios/1/editar", OWNER_ID,
           {{"display_name", "Dona da Loja"}, {"role", "Técnico"}, {"permissions", "orders.view"}});
  EXPECT_EQ(user(OWNER_ID)["display_name"], "Dona da Loja");
  // The form asked for the role "Técnico" and a single key. Both are ignored for this account,
  // while the new display name is taken.
  EXPECT_EQ(user(OWNER_ID)["role"], "Administrador");
  EXPECT_EQ(keys_of(OWNER_ID), ALL_PERMISSION_KEYS);

  // The reset that was refused to the manager is open to the principal administrator, for the own
  // account too.
  const test::Outcome own_reset = dispatch("POST", "/usuarios/1/senha", OWNER_ID, {{"new_password", "nova-senha"}});
  EXPECT_TRUE(own_reset.has_notice("Senha do usuário redefinida."));
  EXPECT_TRUE(store::check_password_hash(user(OWNER_ID)["password_hash"], "nova-senha"));
}

TEST_F(Users, ToggleSwitchesOthersButNeverOneself) {
  // Unlike the manager() helper, this user has no administrator role, which shows that
  // users.manage alone is enough to switch accounts.
  const int64_t by_manager = app.create_user("gerente", "senha-123", "Personalizado", {"users.manage"});
  const int64_t clerk = app.create_user("lia", "senha-123", "Atendente");

  const test::Outcome self = dispatch("POST", "/usuarios/" + std::to_string(by_manager) + "/status", by_manager);
  EXPECT_TRUE(self.has_notice("Você não pode desativar o próprio acesso."));
  EXPECT_EQ(user(by_manager)["active"], 1);

  // The request carries no wanted state. Each one turns the stored state around, so sending it
  // twice brings the account back.
  const std::string path = "/usuarios/" + std::to_string(clerk) + "/status";
  EXPECT_TRUE(dispatch("POST", path, by_manager).has_notice("Usuário desativado com sucesso."));
  EXPECT_EQ(user(clerk)["active"], 0);
  // The switched-off account is signed out at its next request.
  EXPECT_EQ(dispatch("GET", "/dashboard", clerk).location(), "/login");
  EXPECT_TRUE(dispatch("POST", path, by_manager).has_notice("Usuário ativado com sucesso."));
  EXPECT_EQ(user(clerk)["active"], 1);

  const web::json entries = log_rows("user_status");
  // Two entries for two successful switches: the refused attempt on the own account has written
  // none. The ASSERT protects the element access below.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["details"], "Usuário lia desativado");
  EXPECT_EQ(entries[1]["details"], "Usuário lia ativado");
  EXPECT_EQ(dispatch("POST", "/usuarios/999/status", by_manager).response.status, 404);
}

// The length is checked first, so a short password for an unknown id gives the notice and a
// redirect. With "123456", one character more, the same id gives a 404.
TEST_F(Users, ResetChecksThePasswordBeforeLookingUpTheAccount) {
  const test::Outcome short_unknown = dispatch("POST", "/usuarios/999/senha", OWNER_ID, {{"new_password", "12345"}});
  EXPECT_EQ(short_unknown.response.status, 302);
  EXPECT_TRUE(short_unknown.has_notice("A nova senha precisa ter pelo menos 6 caracteres."));
  EXPECT_EQ(dispatch("POST", "/usuarios/999/senha", OWNER_ID, {{"new_password", "123456"}}).response.status, 404);

  const int64_t clerk = app.create_user("lia", "senha-123", "Atendente");
  const test::Outcome done =
      dispatch("POST", "/usuarios/" + std::to_string(clerk) + "/senha", OWNER_ID, {{"new_password", "outra-senha"}});
  EXPECT_TRUE(done.has_notice("Senha do usuário redefinida."));
  EXPECT_TRUE(store::check_password_hash(user(clerk)["password_hash"], "outra-senha"));
  EXPECT_EQ(user(clerk)["updated_at"], "2026-03-10T14:30:00");
  EXPECT_EQ(log_rows("user_password_reset").at(0)["details"], "Senha de lia redefinida");
}

// Each refused form must name the first failing check alone: the current password, then the length
// of the new one, then the repetition.
TEST_F(Users, OwnPasswordChecksRunInOrder) {
  const int64_t clerk = app.create_user("lia", "senha-123", "Personalizado");
  const web::json before = user(clerk);
  struct Case {
    Fields form;
    std::string notice;
    // The name that the page puts in data-refused to mark the failing input.
    std::string field;
  };
  // The first form is wrong in all three fields and reports the current password. The second has a
  // trailing space, which counts as a different password. The third is both too short and not
  // repeated, and the length wins. The last differs in the case of one letter.
  const std::vector<Case> cases = {
      {{{"current", "errada"}, {"new", "123"}, {"confirm", "456"}}, "A senha atual está incorreta.", "current"},
      {{{"current", "senha-123 "}, {"new", "nova-senha"}, {"confirm", "nova-senha"}}, "A senha atual está incorreta.",
       "current"},
      {{{"current", "senha-123"}, {"new", "12345"}, {"confirm", "456"}},
       "A nova senha precisa ter pelo menos 6 caracteres.", "new"},
      {{{"current", "senha-123"}, {"new", "nova-senha"}, {"confirm", "nova-senhA"}}, "As novas senhas não são iguais.",
       "confirm"},
  };
  for (const Case& c : cases) {
    const test::Outcome outcome = dispatch("POST", "/minha-senha", clerk, c.form);
    EXPECT_EQ(outcome.response.status, 400);
    EXPECT_NE(outcome.response.body.find("data-refused=\"" + c.field + "\""), std::string::npos) << c.notice;
    EXPECT_EQ(outcome.response.body.find("nova-senha"), std::string::npos);  // passwords are typed again
    EXPECT_NE(outcome.response.body.find(c.notice), std::string::npos) << c.notice;
    // Makes sure no second notice is shown along with the expected one. Cases are compared by
    // their text because the first two share the same notice.
    for (const Case& other : cases)
      if (other.notice != c.notice) {
        EXPECT_EQ(outcome.response.body.find(other.notice), std::string::npos);
      }
  }
  // None of the refused forms may have touched the row, the stored hash included.
  EXPECT_EQ(user(clerk), before);

  const test::Outcome done =
      dispatch("POST", "/minha-senha", clerk, {{"current", "senha-123"}, {"new", "nova-senha"}, {"confirm", "nova-senha"}});
  EXPECT_EQ(done.location(), "/minha-senha");
  EXPECT_TRUE(done.has_notice("Senha alterada com sucesso."));
  const web::json after = user(clerk);
  EXPECT_TRUE(store::check_password_hash(after["password_hash"], "nova-senha"));
  EXPECT_EQ(after["updated_at"], before["updated_at"]);
  // Counts by the account's id whatever the action, so changing one's own password leaves no log
  // entry, unlike a reset by an administrator.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_id = " + std::to_string(clerk)), 0);
}

// The accounts are created out of alphabetical order, so the expected sequence cannot come from
// the order of creation.
TEST_F(Users, ListShowsAccountsInOrderAndTheLogOnlyWithAuditView) {
  app.create_user("zeca", "senha-123", "Atendente");
  const int64_t off = app.create_user("ana", "senha-123", "Atendente");
  app.create_user("bruno", "senha-123", "Técnico");
  {
    SQLite::Database db = app.db();
    // By name ana would stand before bruno; switching her off is what moves her to the end.
    store::execute(db, "UPDATE users SET active = 0 WHERE id = ?", off);
    store::execute(db, "UPDATE users SET display_name = 'Ana Antiga' WHERE id = ?", off);
    store::log_action(db, "user_edit", "user", off, "Detalhe visível no histórico", OWNER_ID);
  }
  const std::string page = dispatch("GET", "/usuarios", OWNER_ID).response.body;
  const size_t owner_at = page.find("Principal");
  // The angle brackets tie the match to the full text of an element, so the name inside a longer
  // word or an attribute does not count.
  const size_t bruno_at = page.find(">bruno<");
  const size_t zeca_at = page.find(">zeca<");
  const size_t ana_at = page.find("Ana Antiga");
  // find gives npos, the largest size_t, for a missing text, and anything found would compare as
  // less than that. Checking the last position is enough: if one of the others is missing, its own
  // EXPECT_LT fails.
  ASSERT_NE(ana_at, std::string::npos);
  EXPECT_LT(owner_at, bruno_at);
  EXPECT_LT(bruno_at, zeca_at);
  EXPECT_LT(zeca_at, ana_at);  // switched-off accounts after the active ones
  EXPECT_NE(page.find("Detalhe visível no histórico"), std::string::npos);

  // Holds users.view without the key for the log, so the page opens but leaves the history out.
  const int64_t viewer = app.create_user("leitor", "senha-123", "Personalizado", {"users.view"});
  const std::string plain = dispatch("GET", "/usuarios", viewer).response.body;
  EXPECT_EQ(plain.find("Detalhe visível no histórico"), std::string::npos);
  EXPECT_EQ(plain.find("Criar usuário"), std::string::npos);  // no create form without users.manage
}

TEST_F(Users, SignInLandsOnTheFirstAllowedPageOverHttp) {
  // The whole pipeline once over a socket: sign-in landing, refusal notice shown on the next page.
  test::TestServer server;
  // This account goes into the server's own application, not into the fixture's app, which the
  // requests below never reach.
  server.app().create_user("estoque", "senha-123", "Estoquista", {"stock.view", "devices.view"});
  test::TestClient client(server.port());
  auto login = client.login("estoque", "senha-123");
  ASSERT_TRUE(login);
  // Both areas are open to the user. Devices comes before stock in the landing order, so sign-in
  // leads to /aparelhos although stock.view was listed first.
  EXPECT_EQ(login->get_header_value("Location"), "/aparelhos");
  auto refused = client.get("/usuarios");
  // The result is empty when the request itself failed, and the next lines dereference it.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(refused->get_header_value("Location"), "/aparelhos");
  // The client has not followed the redirect, so the notice is still waiting in the session, as a
  // list holding one pair of category and text.
  const auto session = test::session_of(client.cookie(), server.app().paths());
  EXPECT_EQ(session["_flashes"], nlohmann::json::array({{"error", DENIED_NOTICE}}));
}

}  // namespace
}  // namespace zv::access
