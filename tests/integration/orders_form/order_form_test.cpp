// The order form's two saves through the router: numbers, clients, status moments, warranty,
// checklist, cart, totals and payment, the unlock data a user may not see, and the rollback of
// every table when a save fails.
#include "order_form_fixture.h"

#include "app/store/paths.h"

#include <filesystem>

namespace zv::orders::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* PNG_DATA_URL =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(OrderFormTest, NumbersStartAt125AndAFailedSaveUsesNoneUp) {
  const web::Response form = get("/os/nova");
  ASSERT_EQ(form.status, 200);
  EXPECT_TRUE(contains(form.body, "#000125"));

  EXPECT_EQ(order(create())["os_number"], 125);
  const web::Response failed = post_new(intake({{"order_items_json", cart(999, 1, 10)}}));
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(contains(failed.body, "Não foi possível salvar a OS: Um produto selecionado não foi encontrado no estoque."));
  EXPECT_TRUE(contains(failed.body, "#000126"));  // the number the failed attempt had reserved
  EXPECT_EQ(order(create())["os_number"], 126);
}

TEST_F(OrderFormTest, NewOrderWritesEveryColumnAndRedirectsToItsPage) {
  const web::Response response = post_new(intake({{"accessories", "Carregador"},
                                                   {"accessories", "Capinha rosa, com glitter"},
                                                   {"seal_number", "  L-77  "},
                                                   {"expected_date", "2026-03-05"},
                                                   {"save_action", "print"}}));
  ASSERT_EQ(response.status, 302);
  const int64_t id = saved_id(response);
  EXPECT_EQ(location(response), "/os/" + std::to_string(id) + "?notify_ready=0&print=1");
  const json saved = order(id);
  EXPECT_EQ(saved["accessories"], "Carregador, Capinha rosa, com glitter");
  EXPECT_EQ(saved["seal_number"], "L-77");
  EXPECT_EQ(saved["expected_date"], "2026-03-05");
  EXPECT_EQ(saved["technician_name"], "gerente");  // the signed-in user's name when none is typed
  EXPECT_EQ(saved["created_at"], T1);
  EXPECT_EQ(saved["updated_at"], T1);
  EXPECT_TRUE(saved["ready_at"].is_null());
  EXPECT_EQ(saved["is_demo"], 0);
  EXPECT_NE(saved["warranty_covered_text"], "");  // the setting's text
  EXPECT_EQ(row("SELECT unlock_type, device_password FROM devices WHERE id = ?", saved["device_id"].get<int64_t>()),
            (json{{"unlock_type", "Senha/PIN"}, {"device_password", "1234"}}));
  EXPECT_EQ(row("SELECT action, entity_type, details FROM audit_log WHERE entity_id = ? ORDER BY id DESC", id),
            (json{{"action", "order_create"}, {"entity_type", "service_order"}, {"details", "OS #000125 criada"}}));
  EXPECT_TRUE(fs::is_directory(store::paths().upload_dir / ("os_" + std::to_string(id))));

  // The accessory with a comma comes back as two values on the edit form.
  const web::Response edit = get("/os/" + std::to_string(id) + "/editar");
  ASSERT_EQ(edit.status, 200);
  EXPECT_TRUE(contains(edit.body, R"(value="Capinha rosa">)"));
  EXPECT_TRUE(contains(edit.body, R"(value="com glitter">)"));
}

TEST_F(OrderFormTest, StatusMomentsOnNewOrdersAndEdits) {
  const int64_t ready = create({{"status", "Pronto p/ Retirada"}});
  EXPECT_EQ(order(ready)["ready_at"], T1);
  const int64_t delivered = create({{"status", "Entregue"}});
  EXPECT_EQ(order(delivered)["delivered_at"], T1);
  EXPECT_TRUE(order(delivered)["ready_at"].is_null());

  const struct {
    const char* status;
    const char* clock;
    const char* ready_at;
    const char* notify_ready;
  } steps[] = {
      {"Em Reparo", T2, T1, "0"},
      {"Pronto p/ Retirada", T3, T3, "1"},  // entering the status again moves the moment
      {"Pronto p/ Retirada", T2, T3, "0"},  // staying in it keeps it
      {"Entregue", T2, T3, "0"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.status) + " " + step.clock);
    core::pin_clock(std::string(step.clock));
    const web::Response response = post_edit(ready, intake({{"status", step.status}}));
    ASSERT_EQ(response.status, 302);
    EXPECT_TRUE(contains(location(response), std::string("notify_ready=") + step.notify_ready));
    EXPECT_EQ(order(ready)["ready_at"], step.ready_at);
  }
  EXPECT_EQ(order(ready)["delivered_at"], T2);

  const web::Response new_ready = post_new(intake({{"status", "Pronto p/ Retirada"}}));
  EXPECT_TRUE(contains(location(new_ready), "notify_ready=1"));
}

TEST_F(OrderFormTest, ClientsAreFoundChosenOrCreated) {
  {
    SQLite::Database conn = db();
    store::execute(conn, "INSERT INTO clients (name, phone, cpf, email, created_at) VALUES"
                         " ('Maria Souza', '11988887777', '', 'antigo@example.com', '2025-01-01T00:00:00'),"
                         " ('Maria Souza', '(11) 98888-7777', '', 'outro@example.com', '2025-02-01T00:00:00')");
  }
  // Phone and name match the entry: filed under its lowest row id, whose fields are overwritten.
  const int64_t found = create({{"email", ""}});
  EXPECT_EQ(order(found)["client_id"], 1);
  EXPECT_EQ(row("SELECT name, phone, email FROM clients WHERE id = ?", 1),
            (json{{"name", "Maria Souza"}, {"phone", "(11) 98888-7777"}, {"email", ""}}));
  EXPECT_EQ(row("SELECT email FROM clients WHERE id = ?", 2)["email"], "outro@example.com");

  // Same phone, another name: a new client.
  const int64_t other = create({{"client_name", "João Lima"}});
  EXPECT_EQ(order(other)["client_id"], 3);

  // A chosen client, whatever the phone says.
  const int64_t chosen = create({{"existing_client_id", "2"}, {"phone", "2133334444"}});
  EXPECT_EQ(order(chosen)["client_id"], 2);
  EXPECT_EQ(row("SELECT phone FROM clients WHERE id = ?", 2)["phone"], "2133334444");

  // An edit changes only the order's own client row.
  ASSERT_EQ(post_edit(chosen, intake({{"client_name", "Maria S. Souza"}, {"phone", "2133334444"}})).status, 302);
  EXPECT_EQ(row("SELECT name FROM clients WHERE id = ?", 2)["name"], "Maria S. Souza");
  EXPECT_EQ(row("SELECT name FROM clients WHERE id = ?", 1)["name"], "Maria Souza");
  EXPECT_EQ(count("clients"), 3);
}

TEST_F(OrderFormTest, FailedNewSaveRollsBackEveryTableAndKeepsWhatWasTyped) {
  const int64_t screen = add_product("Tela Z10", 1, 150);
  const int64_t paid_before = create({{"amount_paid", "20"}});
  ASSERT_NE(paid_before, 0);
  const char* tables[] = {"clients", "devices", "service_orders", "order_items", "order_photos", "stock_movements",
                          "cash_movements", "audit_log", "number_sequences"};
  const struct {
    Fields fields;
    int64_t user;
    std::string message;
  } cases[] = {
      {{{"existing_client_id", "999"}}, 0, "O cliente selecionado não foi encontrado."},
      {{{"unlock_type", "Padrão de desenho"}, {"device_pattern", "1-2-3"}}, 0,
       "O padrão de desenho precisa ligar pelo menos 4 pontos."},
      {{{"order_items_json", cart(screen, 2, 150)}}, 0, "Estoque insuficiente para Tela Z10."},
      {{{"order_items_json", cart(screen, 1, 150)}, {"order_discount_percent", "0,5"}}, 1,
       "Seu usuário não pode aplicar descontos."},
      {{{"warranty_days", "abc"}}, 0, "Os dias de garantia precisam ser um número inteiro."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::map<std::string, int64_t> before;
    for (const char* table : tables) before[table] = count(table);
    const int64_t last_number = last_order_number();
    Fields fields = intake(c.fields);
    fields.push_back({"amount_paid", "30"});
    fields.push_back({"accessories", "Chip"});
    fields.push_back({"check_tela", "Com defeito"});
    const web::Response response = post_new(fields, c.user ? attendant : manager);
    EXPECT_EQ(response.status, 400);
    EXPECT_TRUE(contains(response.body, "Não foi possível salvar a OS: " + c.message));
    for (const char* table : tables) EXPECT_EQ(count(table), before[table]) << table;
    EXPECT_EQ(last_order_number(), last_number);
    EXPECT_EQ(free_stock(screen), 1);
    // Every typed value comes back.
    for (const char* shown : {R"(value="Maria Souza")", R"(value="(11) 98888-7777")", R"(value="Z10")",
                              R"(value="356789012345678")", ">Tela trincada</textarea>", R"(value="30")",
                              R"(value="Chip" checked)", R"(value="100")"}) {
      EXPECT_TRUE(contains(response.body, shown)) << shown;
    }
    EXPECT_TRUE(contains(response.body, R"(name="check_tela" value="Com defeito" aria-label="Tela: Com defeito" checked)"));
  }
  EXPECT_EQ(row("SELECT quantity FROM stock_items WHERE id = ?", screen)["quantity"], 1);
}

TEST_F(OrderFormTest, FailureAfterTheFilesWereStagedLeavesNoFolderBehind) {
  {
    SQLite::Database conn = db();
    store::execute(conn, "CREATE TRIGGER refuse_log BEFORE INSERT ON audit_log WHEN NEW.action = 'order_create'"
                         " BEGIN SELECT RAISE(ABORT, 'registro recusado'); END");
  }
  const web::Response response = post_new(intake({{"client_signature", PNG_DATA_URL}}));
  EXPECT_EQ(response.status, 400);
  EXPECT_TRUE(contains(response.body, "Não foi possível salvar a OS: registro recusado"));
  EXPECT_EQ(count("service_orders"), 0);
  EXPECT_TRUE(fs::is_empty(store::paths().upload_dir));
}

TEST_F(OrderFormTest, WarrantyDaysAndTextsOnNewOrdersAndEdits) {
  const struct {
    const char* posted;
    std::optional<int64_t> on_new;  // nothing: the new order fails
    int64_t on_edit;
  } cases[] = {{"-5", -5, 0}, {"abc", std::nullopt, 90}, {"", 90, 90}, {"30", 30, 30}, {" 7 ", 7, 7}};
  const int64_t edited = create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    const web::Response response = post_new(intake({{"warranty_days", c.posted}}));
    if (c.on_new) {
      EXPECT_EQ(order(saved_id(response))["warranty_days"], *c.on_new);
    } else {
      EXPECT_EQ(response.status, 400);
    }
    ASSERT_EQ(post_edit(edited, intake({{"warranty_days", c.posted}})).status, 302);
    EXPECT_EQ(order(edited)["warranty_days"], c.on_edit);
  }
  SQLite::Database conn = db();
  const std::string setting =
      store::query_row(conn, "SELECT setting_value FROM app_settings WHERE setting_key = 'warranty_covered_text'")
          .value()["setting_value"].get<std::string>();
  // A new order takes the setting's text for an empty one; an edit stores what is posted, empty too.
  const int64_t texts = create({{"warranty_not_covered_text", "  Tela quebrada depois da entrega. "}});
  EXPECT_EQ(order(texts)["warranty_covered_text"], setting);
  EXPECT_EQ(order(texts)["warranty_not_covered_text"], "Tela quebrada depois da entrega.");
  ASSERT_EQ(post_edit(texts, intake({{"warranty_covered_text", ""}})).status, 302);
  EXPECT_EQ(order(texts)["warranty_covered_text"], "");
}

TEST_F(OrderFormTest, ChecklistInBothModes) {
  const int64_t skipped = create({{"checklist_mode", "not_performed"}, {"checklist_reason_details", " caiu na água "}});
  EXPECT_EQ(order(skipped)["checklist_json"],
            R"({"_performed": false, "_reason": "Motivo não informado", "_details": "caiu na água"})");
  const web::Response edit = get("/os/" + std::to_string(skipped) + "/editar");
  EXPECT_TRUE(contains(edit.body, R"(value="not_performed" checked)"));

  const int64_t performed = create({{"check_tela", "Com defeito"}, {"check_bateria", "OK"}});
  const std::string text = order(performed)["checklist_json"];
  EXPECT_EQ(text.rfind(R"({"_performed": true, "carcaca": "Não testado", "tela": "Com defeito", )", 0), 0u) << text;
  EXPECT_TRUE(contains(text, R"("bateria": "OK"})"));
}

TEST_F(OrderFormTest, TotalsDiscountAndPayment) {
  const int64_t part = add_product("Bateria", 5, 50);
  const int64_t id = create({{"order_items_json", cart(part, 1, 50)}, {"order_discount_percent", "10"},
                             {"amount_paid", "200"}});
  const json saved = order(id);
  EXPECT_DOUBLE_EQ(saved["service_value"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(saved["product_subtotal"].get<double>(), 50);
  EXPECT_DOUBLE_EQ(saved["order_discount"].get<double>(), 15);
  EXPECT_DOUBLE_EQ(saved["quote_value"].get<double>(), 135);
  EXPECT_DOUBLE_EQ(saved["amount_paid"].get<double>(), 135);
  EXPECT_EQ(row("SELECT description, amount FROM cash_movements WHERE source_id = ?", id),
            (json{{"description", "Pagamento da OS #000125 · Pix"}, {"amount", 135.0}}));

  // Discounts by someone without the permission: 0 passes, anything above fails; 150 % is 100 %.
  EXPECT_NE(saved_id(post_new(intake({{"order_discount_percent", "0"}}), attendant)), 0);
  EXPECT_EQ(post_new(intake({{"order_discount_percent", "150"}}), attendant).status, 400);
  const int64_t free_order = create({{"order_discount_percent", "150"}});
  EXPECT_DOUBLE_EQ(order(free_order)["order_discount_percent"].get<double>(), 100);
  EXPECT_DOUBLE_EQ(order(free_order)["quote_value"].get<double>(), 0);

  // An edit that fails keeps the typed values on the form and changes nothing.
  const web::Response refused =
      post_edit(id, intake({{"order_items_json", cart(part, 1, 50)}, {"order_discount_percent", "5"},
                            {"reported_issue", "Não carrega"}}),
                attendant);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(contains(refused.body, "Não foi possível atualizar a OS: Seu usuário não pode aplicar descontos."));
  EXPECT_TRUE(contains(refused.body, ">Não carrega</textarea>"));
  EXPECT_DOUBLE_EQ(order(id)["quote_value"].get<double>(), 135);
  EXPECT_EQ(free_stock(part), 4);
}

TEST_F(OrderFormTest, PaymentRowKeepsItsIdAndDateThroughEdits) {
  const int64_t id = create({{"amount_paid", "50"}});
  const json first = row("SELECT * FROM cash_movements WHERE source_id = ?", id);
  const struct {
    const char* paid;
    const char* method;
    double amount;
    bool voided;
    const char* description;
  } steps[] = {
      {"80", "Pix", 80, false, "Pagamento da OS #000125 · Pix"},
      {"0", "Pix", 80, true, "Pagamento da OS #000125 · Pix"},
      {"30", "", 30, false, "Pagamento da OS #000125 · Não informado"},
  };
  core::pin_clock(std::string(T2));
  for (const auto& step : steps) {
    SCOPED_TRACE(step.paid);
    ASSERT_EQ(post_edit(id, intake({{"amount_paid", step.paid}, {"payment_method", step.method}})).status, 302);
    const json now = rows("SELECT * FROM cash_movements WHERE source_id = ?", id);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0]["id"], first["id"]);
    EXPECT_EQ(now[0]["created_at"], T1);
    EXPECT_DOUBLE_EQ(now[0]["amount"].get<double>(), step.amount);
    EXPECT_EQ(now[0]["description"], step.description);
    EXPECT_EQ(now[0]["deleted_at"].is_null(), !step.voided);
    if (step.voided) {
      EXPECT_EQ(now[0]["deletion_reason"], "Pagamento removido ou OS cancelada");
    }
  }
}

TEST_F(OrderFormTest, CancelSaveAgainAndReopen) {
  const int64_t part = add_product("Conector", 4, 40);
  const int64_t id = create({{"order_items_json", cart(part, 2, 40)}, {"amount_paid", "10"}});
  EXPECT_EQ(free_stock(part), 2);
  const Fields cancelled = {{"status", "Cancelado"}, {"order_items_json", cart(part, 3, 40)}, {"amount_paid", "10"}};
  ASSERT_EQ(post_edit(id, intake(cancelled)).status, 302);
  EXPECT_EQ(free_stock(part), 4);
  EXPECT_DOUBLE_EQ(order(id)["product_subtotal"].get<double>(), 80);
  EXPECT_EQ(rows("SELECT status FROM order_items WHERE order_id = ?", id), json::parse(R"([{"status": "liberado"}])"));
  EXPECT_FALSE(row("SELECT deleted_at FROM cash_movements WHERE source_id = ?", id)["deleted_at"].is_null());

  ASSERT_EQ(post_edit(id, intake(cancelled)).status, 302);
  EXPECT_DOUBLE_EQ(order(id)["product_subtotal"].get<double>(), 0);

  ASSERT_EQ(post_edit(id, intake({{"status", "Em Reparo"}, {"order_items_json", cart(part, 1, 40)}, {"amount_paid", "10"}}))
                .status,
            302);
  EXPECT_EQ(free_stock(part), 3);
  EXPECT_EQ(rows("SELECT status, quantity FROM order_items WHERE order_id = ?", id),
            json::parse(R"([{"status": "reservado", "quantity": 1}])"));
  EXPECT_TRUE(row("SELECT deleted_at FROM cash_movements WHERE source_id = ?", id)["deleted_at"].is_null());

  // A new order saved directly as cancelled keeps no lines.
  const int64_t straight = create({{"status", "Cancelado"}, {"order_items_json", cart(part, 1, 40)}});
  EXPECT_TRUE(rows("SELECT * FROM order_items WHERE order_id = ?", straight).empty());
  EXPECT_DOUBLE_EQ(order(straight)["product_subtotal"].get<double>(), 0);
  EXPECT_EQ(free_stock(part), 3);
}

TEST_F(OrderFormTest, UnlockDataStaysHiddenAndKeptForThoseWhoMayNotSeeIt) {
  const int64_t id = create({{"device_password", "segredo-4321"}});
  const int64_t device = order(id)["device_id"];
  const std::string path = "/os/" + std::to_string(id) + "/editar";
  const web::Response page = get(path, attendant);
  ASSERT_EQ(page.status, 200);
  EXPECT_FALSE(contains(page.body, "segredo-4321"));
  EXPECT_TRUE(contains(get(path).body, "segredo-4321"));

  const struct {
    int64_t user;
    Fields fields;
    json stored;
  } cases[] = {
      {attendant, {{"device_password", ""}}, {{"unlock_type", "Senha/PIN"}, {"device_password", "segredo-4321"}, {"device_pattern", ""}}},
      {attendant, {{"device_password", "nova-1"}}, {{"unlock_type", "Senha/PIN"}, {"device_password", "nova-1"}, {"device_pattern", ""}}},
      {attendant, {{"unlock_type", "Padrão de desenho"}, {"device_pattern", "1-2-3-6"}},
       {{"unlock_type", "Padrão de desenho"}, {"device_password", ""}, {"device_pattern", "1-2-3-6"}}},
      {attendant, {{"unlock_type", "Padrão de desenho"}, {"device_pattern", ""}},
       {{"unlock_type", "Padrão de desenho"}, {"device_password", ""}, {"device_pattern", "1-2-3-6"}}},
      {manager, {{"unlock_type", "Senha/PIN"}, {"device_password", ""}},
       {{"unlock_type", "Senha/PIN"}, {"device_password", ""}, {"device_pattern", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields.back().second);
    ASSERT_EQ(post_edit(id, intake(c.fields), c.user).status, 302);
    EXPECT_EQ(row("SELECT unlock_type, device_password, device_pattern FROM devices WHERE id = ?", device), c.stored);
  }
}

TEST_F(OrderFormTest, LineCostsOnlyForThoseWhoMaySeeCosts) {
  const int64_t part = add_product("Alto-falante", 3, 35, 12.34);
  const int64_t id = create({{"order_items_json", cart(part, 1, 35)}});
  const std::string path = "/os/" + std::to_string(id) + "/editar";
  EXPECT_TRUE(contains(get(path).body, "R$ 12,34"));
  const web::Response page = get(path, attendant);
  ASSERT_EQ(page.status, 200);
  EXPECT_FALSE(contains(page.body, "12,34"));
  EXPECT_FALSE(contains(page.body, "12.34"));
  EXPECT_FALSE(contains(page.body, "cost_price"));
}

TEST_F(OrderFormTest, SignaturesKeptUnlessSignedAgain) {
  const int64_t id = create({{"client_signature", PNG_DATA_URL}, {"technician_signature", PNG_DATA_URL}});
  const json first = order(id);
  const std::string client = first["client_signature"];
  EXPECT_EQ(client.rfind("assinatura_cliente_", 0), 0u);
  const fs::path folder = store::paths().upload_dir / ("os_" + std::to_string(id));
  EXPECT_TRUE(fs::exists(folder / client));
  ASSERT_EQ(post_edit(id, intake()).status, 302);
  EXPECT_EQ(order(id)["client_signature"], client);
  EXPECT_EQ(order(id)["technician_signature"], first["technician_signature"]);
}

TEST_F(OrderFormTest, UnknownOrderAnswersNotFound) {
  EXPECT_EQ(get("/os/999/editar").status, 404);
  EXPECT_EQ(post_edit(999, intake()).status, 404);
  EXPECT_FALSE(fs::exists(store::paths().upload_dir / "os_999"));
}

TEST_F(OrderFormTest, NewFormTakesAClientFromTheDirectory) {
  {
    SQLite::Database conn = db();
    store::execute(conn, "INSERT INTO clients (name, phone, email, created_at) VALUES ('Ana Prado', '1133445566',"
                         " 'ana@example.com', '2025-01-01T00:00:00')");
  }
  const web::Response page = get("/os/nova?cliente=1");
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, R"(value="Ana Prado")"));
  EXPECT_TRUE(contains(page.body, R"(name="existing_client_id" id="existing_client_id" value="1")"));
  EXPECT_TRUE(contains(page.body, R"(value="2026-03-04")"));  // today plus the two default delivery days
  EXPECT_FALSE(contains(get("/os/nova?cliente=77").body, R"(value="Ana Prado")"));
}

}  // namespace
}  // namespace zv::orders::testing
