// Every endpoint of the program against the permission check, with the handlers replaced by stubs
// that only say they were reached: what is tested is the check in front of them.
#include "app/access/permissions.h"
#include "app/access/route_table.h"
#include "dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zv::access {
namespace {

using test::dispatch;

// Sends requests through dispatch at a stub application and reads from the answer's body whether
// the permission check let each one through. The table below pairs an endpoint, method and path
// with the key it needs, and the tests turn that into users who hold the key or lack it. Users,
// roles and keys live in the fixture's database, so a test can change them with SQL between two
// requests. A second group of tests compares the program's own endpoint list with the routes it
// registers and with the landing order.
struct Row {
  std::string endpoint;
  std::string method;
  // A concrete path with sample values, not a route pattern; the 7 stands where the route takes an
  // id. No record 7 has to exist, because the stub handlers look nothing up.
  std::string path;
  std::string key;  // empty: no key needed
};

// Written out from the permission table, not derived from the code under test.
const std::vector<Row> ROWS = {
    {"index", "GET", "/", ""},
    {"dashboard", "GET", "/dashboard", "dashboard.view"},
    {"orders", "GET", "/os", "orders.view"},
    {"new_order", "GET", "/os/nova", "orders.create"},
    {"new_order", "POST", "/os/nova", "orders.create"},
    {"edit_order", "GET", "/os/7/editar", "orders.edit"},
    {"edit_order", "POST", "/os/7/editar", "orders.edit"},
    {"delete_order", "POST", "/os/7/excluir", "orders.delete"},
    {"order_detail", "GET", "/os/7", "orders.view"},
    {"uploaded_file", "GET", "/uploads/7/fotos/a.webp", "orders.view"},
    {"search_clients_api", "GET", "/api/clientes/buscar", ""},
    {"quick_find", "GET", "/api/busca-rapida", ""},
    {"clients", "GET", "/clientes", "clients.view"},
    {"clients", "HEAD", "/clientes", "clients.view"},
    {"clients", "POST", "/clientes", "clients.create"},
    {"client_detail", "GET", "/clientes/7", ""},
    {"edit_client", "GET", "/clientes/7/editar", "clients.edit"},
    {"edit_client", "POST", "/clientes/7/editar", "clients.edit"},
    {"devices", "GET", "/aparelhos", "devices.view"},
    {"stock", "GET", "/estoque", "stock.view"},
    {"stock", "POST", "/estoque", "stock.create"},
    {"edit_stock_item", "GET", "/estoque/7/editar", "stock.edit"},
    {"edit_stock_item", "POST", "/estoque/7/editar", "stock.edit"},
    {"delete_stock_item", "POST", "/estoque/7/excluir", "stock.delete"},
    {"stock_movement", "POST", "/estoque/7/movimentar", "stock.edit"},
    {"cellphones", "GET", "/celulares", "cellphones.view"},
    {"cellphones", "POST", "/celulares", "cellphones.create"},
    {"sales", "GET", "/vendas", "sales.view"},
    {"sales", "POST", "/vendas", "sales.create"},
    {"sale_detail", "GET", "/vendas/7", "sales.view"},
    {"cancel_sale", "POST", "/vendas/7/cancelar", "sales.cancel"},
    {"finance", "GET", "/financeiro", "finance.view"},
    {"finance", "POST", "/financeiro", "finance.create"},
    {"finance_delete", "POST", "/financeiro/7/excluir", "finance.delete"},
    {"reports", "GET", "/relatorios", "reports.view"},
    {"finance_export", "GET", "/financeiro/exportar.csv", "finance.view"},
    {"reports_export", "GET", "/relatorios/exportar.csv", "reports.view"},
    {"warranty", "GET", "/garantias", "warranty.view"},
    {"messages", "GET", "/mensagens", "messages.view"},
    {"send_customer_message", "POST", "/mensagens/7/review/enviar", "messages.send"},
    {"backups", "GET", "/backups", "backups.view"},
    {"backups", "HEAD", "/backups", "backups.view"},
    {"backups", "POST", "/backups", "backups.manage"},
    {"create_manual_backup", "POST", "/backups/criar", "backups.manage"},
    {"open_backups_folder", "POST", "/backups/abrir-pasta", "backups.view"},
    {"download_backup", "GET", "/backups/arquivo/2026/copia.zip", "backups.view"},
    {"restore_listed_backup", "POST", "/backups/restaurar/copia.zip", "backups.manage"},
    {"restore_uploaded_backup", "POST", "/backups/restaurar-arquivo", "backups.manage"},
    {"settings", "GET", "/configuracoes", "settings.view"},
    {"settings", "POST", "/configuracoes", "settings.edit"},
    {"change_password", "GET", "/minha-senha", ""},
    {"change_password", "POST", "/minha-senha", ""},
    {"users", "GET", "/usuarios", "users.view"},
    {"users", "POST", "/usuarios", "users.manage"},
    {"user_edit", "GET", "/usuarios/7/editar", "users.manage"},
    {"user_edit", "POST", "/usuarios/7/editar", "users.manage"},
    {"user_toggle", "POST", "/usuarios/7/status", "users.manage"},
    {"user_reset_password", "POST", "/usuarios/7/senha", "users.manage"},
    {"company_logo", "GET", "/identidade/logotipo", ""},
    {"static", "GET", "/static/css/app.css", ""},
    {"first_access", "POST", "/primeiro-acesso", ""},
    {"first_access_restore", "POST", "/primeiro-acesso/restaurar", ""},
};

class EndpointTable : public ::testing::Test {
 protected:
  // The stub must have its handlers and its permission check before set_app makes it the
  // application that requests go to. set_app gets a bare pointer; the fixture keeps the ownership.
  void SetUp() override {
    stub = std::make_unique<web::App>(ZV_SOURCE_DIR);
    // Takes the program's whole endpoint list, so login, logout and health get a stub too although
    // the table above has no row for them.
    for (const EndpointInfo& info : all_endpoints()) handle(*stub, info.endpoint, reached(info.endpoint));
    install_permissions(*stub);
    web::set_app(stub.get());
  }

  // Captures the name by value, since the handler is called long after the argument is gone. The
  // tests compare the exact text, for example "reached orders".
  static web::Handler reached(const std::string& endpoint) {
    return [endpoint](web::Request&) { return web::Response::text("reached " + endpoint); };
  }

  // With the default role a user has just the keys passed in. Passing "Administrador" as the role
  // changes that: such a user passes with an empty list.
  int64_t user_with(const std::string& name, const std::vector<std::string>& keys, const std::string& role = "Personalizado") {
    return app.create_user(name, "senha-123", role, keys);
  }

  test::TestApp app;
  std::unique_ptr<web::App> stub;
};

// The table is written by hand, so a new endpoint would go untested without a sign. This test
// fails until it gets a row.
TEST_F(EndpointTable, CoversEveryEndpointOfTheProgram) {
  std::set<std::string> tested;
  for (const Row& row : ROWS) tested.insert(row.endpoint);
  for (const EndpointInfo& info : all_endpoints()) {
    // These three have no row because they are left to the sign-in guard; the visitor test further
    // down requests them directly.
    if (info.endpoint == "login" || info.endpoint == "logout" || info.endpoint == "health") continue;
    EXPECT_TRUE(tested.contains(info.endpoint)) << info.endpoint << " is missing from the table";
  }
}

// Looks at the routes of the real application in app, not at the stub, whose handlers were
// registered from the same list and would prove nothing.
TEST_F(EndpointTable, TheApplicationRegistersEveryRowOnceAndNothingBesides) {
  std::map<std::string, const EndpointInfo*> rows;
  // emplace reports false in second when the name is already there, so an endpoint listed twice
  // fails here. The map keeps addresses of the list's elements, which therefore have to outlive
  // this loop.
  for (const EndpointInfo& info : all_endpoints()) EXPECT_TRUE(rows.emplace(info.endpoint, &info).second) << info.endpoint;
  const std::vector<web::Route>& routes = app.context().web->routes();
  EXPECT_EQ(routes.size(), rows.size());
  for (const web::Route& route : routes) {
    SCOPED_TRACE(route.endpoint);
    auto row = rows.find(route.endpoint);
    // Has to be an ASSERT: the lines after it dereference row, which is not allowed for end().
    ASSERT_NE(row, rows.end()) << "registered outside the table";
    EXPECT_EQ(route.pattern, row->second->path);
    EXPECT_EQ(route.access, row->second->access);
    std::string methods;
    // Joins the methods with commas in the order the route holds them, so GET and POST give
    // "GET,POST". The text in the endpoint list must have the same order and no spaces.
    for (const std::string& method : route.methods) methods += (methods.empty() ? "" : ",") + method;
    EXPECT_EQ(methods, row->second->methods);
  }
}

TEST_F(EndpointTable, UsersLandOnTheFirstAreaTheyMayViewInAFixedOrder) {
  // Written out, not derived from the table: the areas in the order they are offered.
  const std::vector<std::pair<std::string, std::string>> landing = {
      {"dashboard.view", "dashboard"}, {"orders.view", "orders"},         {"clients.view", "clients"},
      {"devices.view", "devices"},     {"warranty.view", "warranty"},     {"messages.view", "messages"},
      {"sales.view", "sales"},         {"cellphones.view", "cellphones"}, {"stock.view", "stock"},
      {"finance.view", "finance"},     {"reports.view", "reports"},       {"settings.view", "settings"},
      {"backups.view", "backups"},     {"users.view", "users"},
  };
  SQLite::Database db = app.db();
  // Runs one step past the last area on purpose: with 14 areas the step first = 14 makes a user
  // without a single landing key, who is expected on change_password.
  for (size_t first = 0; first <= landing.size(); ++first) {
    // Holds this area's key and every later one, plus keys that open no landing page.
    std::vector<std::string> keys = {"orders.create", "users.manage"};
    // With first = 2 the user holds clients.view and all keys after it, and must land on clients.
    // Since the later areas are open as well, two areas swapped in the code would show up as a
    // wrong landing.
    for (size_t i = first; i < landing.size(); ++i) keys.push_back(landing[i].first);
    const int64_t id = user_with("area" + std::to_string(first), keys);
    const auto user = store::query_row(db, "SELECT * FROM users WHERE id = ?", id);
    ASSERT_TRUE(user);
    const std::string expected = first < landing.size() ? landing[first].second : "change_password";
    EXPECT_EQ(first_allowed_endpoint(*user), expected);
  }
}

// Uses two users for a row with a key. One holds that key alone, which shows it is enough; the
// other holds all keys but that one, which shows no other key can replace it.
TEST_F(EndpointTable, EachRowNeedsExactlyItsKey) {
  int n = 0;
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.method + " " + row.path);
    const std::string reached_body = "reached " + row.endpoint;
    if (row.key.empty()) {
      // The counter keeps user names apart across rows: the first row makes sem0, the second com1
      // and sem2.
      const int64_t nobody = user_with("sem" + std::to_string(n++), {});
      const test::Outcome outcome = dispatch(row.method, row.path, nobody);
      EXPECT_EQ(outcome.response.body, reached_body);
      EXPECT_FALSE(outcome.has_notice(DENIED_NOTICE));
      continue;
    }

    const int64_t holder = user_with("com" + std::to_string(n++), {row.key});
    const test::Outcome allowed = dispatch(row.method, row.path, holder);
    EXPECT_EQ(allowed.response.body, reached_body);
    EXPECT_FALSE(allowed.has_notice(DENIED_NOTICE));

    std::vector<std::string> all_but_one;
    for (const std::string& key : ALL_PERMISSION_KEYS)
      if (key != row.key) all_but_one.push_back(key);
    const int64_t lacking = user_with("sem" + std::to_string(n++), all_but_one);
    const test::Outcome refused = dispatch(row.method, row.path, lacking);
    EXPECT_NE(refused.response.body, reached_body);
    EXPECT_EQ(refused.response.status, 302);
    // A refusal leads to the first area the user may view. This user lacks a single key, so that
    // is the dashboard, unless dashboard.view is the missing one; then orders comes next.
    EXPECT_EQ(refused.location(), row.key == "dashboard.view" ? "/os" : "/dashboard");
    // Stops the test on a wrong count, because the next line reads element 0.
    ASSERT_EQ(refused.notices().size(), 1u);
    // Two plain strings in braces make a JSON array, not an object: the category first, then the
    // text.
    EXPECT_EQ(refused.notices()[0], nlohmann::json({"error", DENIED_NOTICE}));
  }
}

// The list page and the create form share the endpoint clients, which is also the first area this
// user may view. Sending the refused POST there would redirect to the endpoint that has just
// refused it, so the answer is a 403.
TEST_F(EndpointTable, RefusalOfTheFirstAllowedPageItselfIsA403WithTheNoticeKept) {
  const int64_t clerk = user_with("clara", {"clients.view"});
  const test::Outcome post = dispatch("POST", "/clientes", clerk, {{"name", "Ana"}});
  EXPECT_EQ(post.response.status, 403);
  EXPECT_TRUE(post.has_notice(DENIED_NOTICE));

  // Any other refusal of the same user goes to that page instead.
  const test::Outcome other = dispatch("GET", "/estoque", clerk);
  EXPECT_EQ(other.response.status, 302);
  EXPECT_EQ(other.location(), "/clientes");
}

TEST_F(EndpointTable, UsersWithoutAnyAreaLandOnTheirOwnPasswordPage) {
  // "Técnico" with no stored keys holds nothing, not even the dashboard.
  const int64_t technician = user_with("tecnico", {}, "Técnico");
  const test::Outcome dashboard = dispatch("GET", "/dashboard", technician);
  // The password page needs no key, so this redirect cannot end in another refusal.
  EXPECT_EQ(dashboard.response.status, 302);
  EXPECT_EQ(dashboard.location(), "/minha-senha");
  EXPECT_TRUE(dashboard.has_notice(DENIED_NOTICE));
  EXPECT_EQ(dispatch("GET", "/minha-senha", technician).response.body, "reached change_password");

  // Holding orders.create opens the form at /os/nova but is no landing key, so a refusal at /os
  // still ends on the password page.
  const int64_t creator = user_with("criador", {"orders.create"});
  EXPECT_EQ(dispatch("GET", "/os", creator).location(), "/minha-senha");
  EXPECT_EQ(dispatch("GET", "/os/nova", creator).response.body, "reached new_order");
}

// Two separate grounds let a user pass: the role "Administrador", or the is_owner flag whatever
// the role says. The owner here has a seller's role to show that the flag is enough.
TEST_F(EndpointTable, AdministratorsPassEveryCheckWithoutStoredKeys) {
  const int64_t manager = user_with("gerente", {}, "Administrador");
  const int64_t owner = user_with("dono", {}, "Vendedor/Caixa");
  {
    SQLite::Database db = app.db();
    store::execute(db, "UPDATE users SET is_owner = 1 WHERE id = ?", owner);
  }
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.method + " " + row.path);
    EXPECT_EQ(dispatch(row.method, row.path, manager).response.body, "reached " + row.endpoint);
    EXPECT_EQ(dispatch(row.method, row.path, owner).response.body, "reached " + row.endpoint);
  }
}

TEST_F(EndpointTable, VisitorsAndSkippedEndpointsAreLeftToTheSignInGuard) {
  // Without a session the check stays out of the way: the guard sends the visitor to sign in.
  const test::Outcome visitor = dispatch("GET", "/usuarios", std::nullopt);
  EXPECT_EQ(visitor.location(), "/login");
  EXPECT_TRUE(visitor.notices().empty());
  EXPECT_EQ(dispatch("GET", "/identidade/logotipo", std::nullopt).response.body, "reached company_logo");
  EXPECT_EQ(dispatch("GET", "/health", std::nullopt).response.body, "reached health");

  const int64_t nobody = user_with("ninguem", {});
  // rfind with position 0 looks at the start of the body alone, so it works as a starts-with test.
  // The stub's answer proves that a user without keys got through.
  for (const std::string path : {"/login", "/logout", "/health", "/static/css/app.css"})
    EXPECT_EQ(dispatch("GET", path, nobody).response.body.rfind("reached ", 0), 0u) << path;

  // A switched-off account is signed out at its next request, not refused.
  const int64_t former = user_with("ex", {"orders.view"});
  {
    SQLite::Database db = app.db();
    store::execute(db, "UPDATE users SET active = 0 WHERE id = ?", former);
  }
  // The account still holds orders.view, so the redirect to sign-in can come from nothing but the
  // active flag.
  const test::Outcome stale = dispatch("GET", "/os", former);
  EXPECT_EQ(stale.location(), "/login");
  EXPECT_FALSE(stale.has_notice(DENIED_NOTICE));
}

// Changes the stored rights between requests of the same user, which fails if keys or role were
// remembered from an earlier request.
TEST_F(EndpointTable, RevokingAKeyBitesOnTheVeryNextRequest) {
  // dashboard.view stays with the user throughout, which is why the refusal below leads to
  // /dashboard.
  const int64_t clerk = user_with("clara", {"dashboard.view", "orders.view"});
  EXPECT_EQ(dispatch("GET", "/os", clerk).response.body, "reached orders");
  {
    SQLite::Database db = app.db();
    store::execute(db, "DELETE FROM user_permissions WHERE user_id = ? AND permission_key = 'orders.view'", clerk);
  }
  const test::Outcome after = dispatch("GET", "/os", clerk);
  EXPECT_EQ(after.location(), "/dashboard");
  EXPECT_TRUE(after.has_notice(DENIED_NOTICE));
  {
    SQLite::Database db = app.db();
    store::execute(db, "UPDATE users SET role = 'Administrador' WHERE id = ?", clerk);
  }
  // The deleted key has not been put back; the new role alone opens the page again.
  EXPECT_EQ(dispatch("GET", "/os", clerk).response.body, "reached orders");
}

}  // namespace
}  // namespace zv::access
