/*
 * Drives the stock and phone pages through a running server, as the manager and as the clerk, and
 * compares the answers with the rows left in the database. A test posts a form, reads the status,
 * the redirect target or the notice, then looks up the product and its movements on a separate
 * connection. An accepted form and a refused movement answer with a redirect, and their notice is
 * read with last_notice; a refused registration or edit comes back as a 400 page, read with
 * shown_notice. In the table-driven tests several cases share one product, so the order of the
 * cases matters.
 */
#include "app/store/schema.h"
#include "app/store/settings.h"
#include "stock_http_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zv::stock::testing {
namespace {

using StockPagesTest = StockHttpTest;

// A braced pair of strings becomes a JSON array, not an object, so these compare directly with the
// [category, text] pairs the notice helpers return.
const json SUCCESS_ADDED = {"success", "Produto adicionado ao estoque com sucesso."};
// The same conflict has a different text on each of the three forms, so a test can tell which one
// answered.
const json IMEI_ON_REGISTRATION = {"error", "Não foi possível cadastrar. Verifique se o IMEI já existe."};
const json IMEI_ON_EDIT = {"error", "Não foi possível atualizar. Verifique se o IMEI já pertence a outro produto."};
const json IMEI_ON_PHONE = {"error", "Este IMEI já está cadastrado no sistema."};

// Text is stored trimmed, and a category of spaces only falls back to "Peça". The condition is not
// sent at all and becomes "Novo", and the empty minimum takes the value of the setting. Prices are
// read in Brazilian notation: "1.234,50" is 1234.5, with or without the "R$" in front.
TEST_F(StockPagesTest, RegistrationReadsTheFormByItsRules) {
  {
    // The setting is written straight to the database before the form is posted; the block closes
    // this connection before the server does its work.
    SQLite::Database conn = db();
    store::upsert_setting(conn, "default_minimum_stock", "4");
  }
  auto result = manager.post("/estoque", {{"name", "  Tela Moto G8  "},
                                          {"sku", " TL-G8 "},
                                          {"category", "   "},
                                          {"brand", " Motorola "},
                                          {"imei", "  "},
                                          {"location", " Gaveta 2 "},
                                          {"quantity", "5"},
                                          {"minimum_quantity", ""},
                                          {"cost_price", "1.234,50"},
                                          {"sale_price", "R$ 2.000,00"}});
  ASSERT_EQ(result->status, 302);
  EXPECT_EQ(result->get_header_value("Location"), "/estoque");
  EXPECT_EQ(last_notice(manager), SUCCESS_ADDED);
  const json row = product_named("Tela Moto G8");
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(row["sku"], "TL-G8");
  EXPECT_EQ(row["category"], "Peça");
  EXPECT_EQ(row["brand"], "Motorola");
  EXPECT_EQ(row["imei"], "");
  EXPECT_EQ(row["location"], "Gaveta 2");
  EXPECT_EQ(row["item_condition"], "Novo");
  EXPECT_EQ(row["quantity"], 5);
  EXPECT_EQ(row["minimum_quantity"], 4);
  EXPECT_DOUBLE_EQ(row["cost_price"].get<double>(), 1234.5);
  EXPECT_DOUBLE_EQ(row["sale_price"].get<double>(), 2000.0);
  const json moves = movements_of(row["id"].get<int64_t>());
  // The five units typed at registration are themselves a movement, recorded under the user who
  // sent the form.
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["reason"], "Estoque inicial");
  EXPECT_EQ(moves[0]["user_id"], manager_id);

  // Below zero becomes zero, an empty condition stays empty, and the setting can be unreadable.
  {
    SQLite::Database conn = db();
    store::upsert_setting(conn, "default_minimum_stock", "muitos");
  }
  // No minimum is sent here, so the unreadable setting is consulted and the built-in 2 applies.
  // The condition is sent but empty, which is kept, unlike the missing one above that became
  // "Novo".
  manager.post("/estoque", {{"name", "Parafuso"}, {"quantity", "-3"}, {"item_condition", ""}});
  // A minimum of -1 is a number and is raised to 0; it does not fall back to 2 as a missing one
  // does. The quantity "abc" is read as 0 and does not refuse the form.
  manager.post("/estoque", {{"name", "Cola"}, {"minimum_quantity", "-1"}, {"quantity", "abc"}});
  const json screw = product_named("Parafuso");
  EXPECT_EQ(screw["quantity"], 0);
  EXPECT_EQ(screw["minimum_quantity"], 2);
  EXPECT_EQ(screw["item_condition"], "");
  // A product that starts at zero gets no opening movement.
  EXPECT_TRUE(movements_of(screw["id"].get<int64_t>()).empty());
  const json glue = product_named("Cola");
  EXPECT_EQ(glue["minimum_quantity"], 0);
  EXPECT_EQ(glue["quantity"], 0);
}

// The clerk lacks stock.view_cost. A cost in the clerk's form is ignored without an error: a new
// product gets 0 and an edited one keeps the cost it had, while the other fields are saved.
TEST_F(StockPagesTest, CostIsSetAndShownOnlyWithThePermission) {
  clerk.post("/estoque", {{"name", "Bateria J5"}, {"quantity", "1"}, {"cost_price", "10,00"}, {"sale_price", "45"}});
  EXPECT_DOUBLE_EQ(product_named("Bateria J5")["cost_price"].get<double>(), 0.0);

  const int64_t id = add("Tela J7", "2", {{"cost_price", "10,00"}, {"sale_price", "80"}});
  // The form carries cost 99 beside a new name and price; the name and price are stored, and the
  // cost stays at the manager's 10.
  auto edit = clerk.post("/estoque/" + std::to_string(id) + "/editar",
                         {{"name", "Tela J7 Prime"}, {"quantity", "2"}, {"cost_price", "99"}, {"sale_price", "85"}});
  EXPECT_EQ(edit->status, 302);
  json row = product(id);
  EXPECT_EQ(row["name"], "Tela J7 Prime");
  EXPECT_DOUBLE_EQ(row["cost_price"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(row["sale_price"].get<double>(), 85.0);

  // Gives the product the cost of 12.50 that the page checks below look for, so that its absence
  // from the clerk's page means something.
  manager.post("/estoque/" + std::to_string(id) + "/editar",
               {{"name", "Tela J7 Prime"}, {"quantity", "2"}, {"cost_price", "12,5"}, {"sale_price", "85"}});
  EXPECT_DOUBLE_EQ(product(id)["cost_price"].get<double>(), 12.5);

  clerk.post("/celulares", {{"brand", "Xiaomi"}, {"model", "Redmi 13"}, {"cost_price", "700"}, {"sale_price", "999"}});
  // The phone form follows the same rule: the 700 typed by the clerk is not stored.
  EXPECT_DOUBLE_EQ(product_named("Xiaomi Redmi 13")["cost_price"].get<double>(), 0.0);

  // The pages: the clerk never sees a cost figure, the manager sees costs and the invested value.
  const std::string clerk_stock = clerk.get("/estoque")->body;
  EXPECT_EQ(clerk_stock.find("Valor investido"), std::string::npos);
  EXPECT_EQ(clerk_stock.find("R$ 12,50"), std::string::npos);
  EXPECT_EQ(clerk_stock.find("Preço de custo"), std::string::npos);
  const std::string manager_stock = manager.get("/estoque")->body;
  EXPECT_NE(manager_stock.find("Valor investido"), std::string::npos);
  // The clerk's two products were stored with cost 0 and add nothing to the total.
  EXPECT_NE(manager_stock.find("R$ 25,00"), std::string::npos);  // 2 x 12,50
  const std::string clerk_edit = clerk.get("/estoque/" + std::to_string(id) + "/editar")->body;
  // The field itself is missing from the clerk's form, not just its value.
  EXPECT_EQ(clerk_edit.find("cost_price"), std::string::npos);
  EXPECT_EQ(clerk.get("/celulares")->body.find("Custo"), std::string::npos);
  EXPECT_NE(manager.get("/celulares")->body.find("Custo"), std::string::npos);
}

TEST_F(StockPagesTest, RepeatedImeiGivesEachPageItsNotice) {
  const int64_t first = add("Galaxy S21", "1", {{"imei", "351234567890123"}});
  const int64_t other = add("Galaxy S22", "1", {{"imei", "359999999999999"}});
  // Counts taken before the refused forms; equal counts afterwards show that neither a product nor
  // a movement was left behind.
  const int64_t products = count("stock_items");
  const int64_t moves = count("stock_movements");

  // Each form comes back as typed (400), the notice beside the IMEI.
  auto registration = manager.post("/estoque", {{"name", "Cópia"}, {"imei", " 351234567890123 "}, {"quantity", "3"}});
  // The IMEI was sent with a space at each end and still collides, so it is trimmed before it is
  // compared.
  EXPECT_EQ(registration->status, 400);
  EXPECT_EQ(shown_notice(registration), IMEI_ON_REGISTRATION);
  EXPECT_NE(registration->body.find(R"(name="name" value="Cópia")"), std::string::npos);
  EXPECT_NE(registration->body.find(R"(data-refused="imei")"), std::string::npos);

  auto edit = manager.post("/estoque/" + std::to_string(other) + "/editar",
                           {{"name", "Galaxy S22 Ultra"}, {"imei", "351234567890123"}, {"quantity", "4"}});
  EXPECT_EQ(edit->status, 400);
  EXPECT_EQ(shown_notice(edit), IMEI_ON_EDIT);
  EXPECT_NE(edit->body.find(R"(value="Galaxy S22 Ultra")"), std::string::npos);
  EXPECT_NE(edit->body.find(R"(data-refused="imei")"), std::string::npos);
  // The refused edit also carried a new name and quantity 4. The row keeps its own IMEI and its
  // quantity of 1, so the edit is taken as a whole or not at all.
  EXPECT_EQ(product(other)["imei"], "359999999999999");
  EXPECT_EQ(product(other)["quantity"], 1);

  auto phone = manager.post("/celulares", {{"brand", "Samsung"}, {"imei", "351234567890123"}, {"sale_price", "1.299,90"}});
  EXPECT_EQ(phone->status, 400);
  EXPECT_EQ(shown_notice(phone), IMEI_ON_PHONE);
  EXPECT_NE(phone->body.find(R"(name="brand" value="Samsung")"), std::string::npos);
  // The price returns in the notation it was typed in, not as a reformatted number.
  EXPECT_NE(phone->body.find(R"(value="1.299,90")"), std::string::npos);

  EXPECT_EQ(count("stock_items"), products);
  EXPECT_EQ(count("stock_movements"), moves);
  EXPECT_EQ(product(first)["name"], "Galaxy S21");

  // Blank IMEIs never conflict, on either page.
  manager.post("/celulares", {{"brand", "Motorola"}, {"imei", ""}});
  // Spaces only are trimmed to a blank IMEI, so this one does not conflict with the empty one
  // before it either.
  manager.post("/celulares", {{"brand", "Motorola"}, {"imei", "  "}});
  add("Capa 1", "1", {{"imei", ""}});
  add("Capa 2", "1", {{"imei", ""}});
  // Two phones and two covers: all four blank IMEIs were accepted.
  EXPECT_EQ(count("stock_items"), products + 4);
}

// Uniqueness rests on the index. Where existing rows already repeat an IMEI the index is not put
// back, and both registration pages then accept another repeat.
TEST_F(StockPagesTest, RepeatedImeiIsAcceptedWhenStartUpFoundDuplicates) {
  {
    SQLite::Database conn = db();
    // Without this the second of the two rows below could not be inserted.
    conn.exec("DROP INDEX idx_stock_imei_unique");
    // The two values differ only by a leading space and must count as duplicates. If they counted
    // as different, the unique index could be built again and the "111" posted below would be
    // refused.
    store::execute(conn, "INSERT INTO stock_items (name, imei, created_at) VALUES ('A', ' 111', '2026-01-01T00:00:00')");
    store::execute(conn, "INSERT INTO stock_items (name, imei, created_at) VALUES ('B', '111', '2026-01-01T00:00:00')");
    store::ensure_imei_index(conn);
  }
  manager.post("/estoque", {{"name", "C"}, {"imei", "111"}});
  EXPECT_EQ(last_notice(manager), SUCCESS_ADDED);
  manager.post("/celulares", {{"brand", "D"}, {"imei", "111"}});
  EXPECT_EQ(last_notice(manager), json({"success", "Celular cadastrado e disponibilizado para venda."}));
  // The two rows inserted directly plus the two registered through the pages.
  EXPECT_EQ(count("stock_items"), 4);
}

TEST_F(StockPagesTest, EditFollowsItsRules) {
  // The opening quantity of 4 writes the first movement, so the counts of movements below start
  // from one.
  const int64_t id = add("Conector", "4", {{"minimum_quantity", "5"}, {"cost_price", "3"}});
  const std::string path = "/estoque/" + std::to_string(id) + "/editar";

  // The page passes return_to on as a field of its form, which is how the later post knows which
  // list to go back to.
  auto page = manager.get(path + "?return_to=cellphones");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("name=\"return_to\" value=\"cellphones\""), std::string::npos);
  EXPECT_NE(page->body.find("value=\"Conector\""), std::string::npos);

  // Quantity field missing: the quantity stays and no movement is written; minimum empty gives 2.
  auto saved = manager.post(path, {{"name", "Conector V8"}, {"minimum_quantity", ""}, {"return_to", "stock"}});
  // return_to "stock" leads to the stock list; the next edit sends "cellphones" and lands on the
  // phone list.
  EXPECT_EQ(saved->get_header_value("Location"), "/estoque");
  EXPECT_EQ(last_notice(manager), json({"success", "Produto atualizado com sucesso."}));
  json row = product(id);
  EXPECT_EQ(row["quantity"], 4);
  EXPECT_EQ(row["minimum_quantity"], 2);
  // Still the registration's movement only.
  EXPECT_EQ(movements_of(id).size(), 1u);

  saved = manager.post(path, {{"name", "Conector V8"}, {"quantity", "9"}, {"minimum_quantity", "1"},
                              {"return_to", "cellphones"}});
  EXPECT_EQ(saved->get_header_value("Location"), "/celulares");
  const json moves = movements_of(id);
  ASSERT_EQ(moves.size(), 2u);
  // An edit that changes the quantity is logged as an adjustment whose quantity is the size of the
  // change: from 4 to 9 it records 5, not 9.
  EXPECT_EQ(moves[1]["movement_type"], "ajuste");
  EXPECT_EQ(moves[1]["quantity"], 5);
  EXPECT_EQ(moves[1]["previous_quantity"], 4);
  EXPECT_EQ(moves[1]["new_quantity"], 9);
  EXPECT_EQ(moves[1]["user_id"], manager_id);

  // A negative quantity in an edit is raised to 0, as at registration, where a manual movement
  // would refuse it.
  manager.post(path, {{"name", "Conector V8"}, {"quantity", "-2"}});
  EXPECT_EQ(product(id)["quantity"], 0);

  // A database error other than a constraint: its own text in the notice, nothing kept.
  {
    SQLite::Database conn = db();
    conn.exec("CREATE TABLE edit_probe (x)");
    // The trigger outlives the table it writes to. Once the table is dropped, an UPDATE of
    // stock_items fails in SQLite with an error naming edit_probe, which is not a constraint error
    // and so cannot be mistaken for a repeated IMEI.
    conn.exec("CREATE TRIGGER stock_probe AFTER UPDATE ON stock_items BEGIN INSERT INTO edit_probe VALUES (1); END");
    conn.exec("DROP TABLE edit_probe");
  }
  saved = manager.post(path, {{"name", "Outro nome"}, {"quantity", "3"}, {"return_to", "cellphones"}});
  EXPECT_EQ(saved->status, 400);
  // The refused form keeps its return_to, so a corrected second attempt still goes back to the
  // phone list.
  EXPECT_NE(saved->body.find(R"(name="return_to" value="cellphones")"), std::string::npos);
  const json notice = shown_notice(saved);
  EXPECT_EQ(notice[0], "error");
  // rfind with position 0 tests only the start of the text: the page's own words come first and
  // the database's message follows.
  EXPECT_EQ(notice[1].get<std::string>().rfind("Não foi possível atualizar o produto: ", 0), 0u) << notice;
  EXPECT_NE(notice[1].get<std::string>().find("edit_probe"), std::string::npos) << notice;
  EXPECT_EQ(product(id)["name"], "Conector V8");

  // The same trigger stands in the way of a removal.
  auto removal = manager.post("/estoque/" + std::to_string(id) + "/excluir", {});
  // A removal marks the row inactive with an UPDATE, so it meets the same failing trigger. There
  // is no form to hand back here, so the error arrives as a notice after a redirect, and the
  // product stays active.
  EXPECT_EQ(removal->get_header_value("Location"), "/estoque");
  EXPECT_EQ(last_notice(manager)[1].get<std::string>().rfind("Não foi possível excluir o produto: ", 0), 0u);
  EXPECT_EQ(product(id)["active"], 1);
}

// Row actions carry the list's filter in `back`: the list comes back with the filter's own fields
// and the saved row named, anything else dropped.
TEST_F(StockPagesTest, RowActionsReturnToTheFilteredList) {
  const int64_t id = add("Tela A01", "2");
  const std::string item = "/estoque/" + std::to_string(id);
  const std::string saved = "saved=" + std::to_string(id);
  // The list's whole query travels as the single parameter `back`, so its own = and & must be
  // percent-encoded or they would read as separate parameters of the edit link.
  EXPECT_NE(manager.get("/estoque?q=tela&situation=baixo")->body.find("/editar?back=q%3Dtela%26situation%3Dbaixo"),
            std::string::npos);

  // The cases run in order on one product, and the removal must stay last because a removed
  // product can no longer be edited. "outro" is dropped for the stock list, and "category" is
  // dropped for the phone list. An empty `back` still names the saved row, while a form without
  // `back` leads to the bare list.
  const struct {
    std::string path;
    test::Fields form;
    std::string location;
  } cases[] = {
      {item + "/movimentar", {{"quantity", "1"}, {"back", "q=tela&situation=baixo&outro=x"}},
       "/estoque?q=tela&" + saved + "&situation=baixo"},
      {item + "/movimentar", {{"movement_type", "saida"}, {"quantity", "99"}, {"back", "q=tela"}},
       "/estoque?q=tela&" + saved},  // refused: back to the same list
      {item + "/editar", {{"name", "Tela A01"}, {"return_to", "cellphones"}, {"back", "q=a01&category=x"}},
       "/celulares?q=a01&" + saved},
      {item + "/editar", {{"name", "Tela A01"}, {"back", ""}}, "/estoque?" + saved},
      {item + "/movimentar", {{"quantity", "1"}}, "/estoque"},  // not sent from a list
      {item + "/excluir", {{"back", "category=Pe%C3%A7a"}}, "/estoque?category=Peça&" + saved},
  };
  for (const auto& c : cases) {
    auto result = manager.post(c.path, c.form);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 302) << c.path;
    EXPECT_EQ(result->get_header_value("Location"), c.location) << c.path;
  }
}

// A removal keeps the row and its history and only clears `active`. Editing or removing it again
// then answers 404, just like an id that never existed, yet a manual movement is still accepted.
TEST_F(StockPagesTest, MissingAndRemovedProductsAnswerNotFound) {
  const int64_t id = add("Alto-falante", "3");
  const std::string base = "/estoque/" + std::to_string(id);
  auto removal = manager.post(base + "/excluir", {{"return_to", "cellphones"}});
  EXPECT_EQ(removal->get_header_value("Location"), "/celulares");
  EXPECT_EQ(last_notice(manager),
            json({"success", "Alto-falante foi excluído do catálogo. O histórico de vendas foi preservado."}));
  const json row = product(id);
  EXPECT_EQ(row["active"], 0);
  // The stock is not emptied and no movement is written, so the history ends as it was before the
  // removal.
  EXPECT_EQ(row["quantity"], 3);
  EXPECT_EQ(movements_of(id).size(), 1u);

  EXPECT_EQ(manager.get(base + "/editar")->status, 404);
  // The name "X" must not reach the removed row, which the name check below confirms.
  EXPECT_EQ(manager.post(base + "/editar", {{"name", "X"}})->status, 404);
  EXPECT_EQ(manager.post(base + "/excluir", {})->status, 404);
  EXPECT_EQ(manager.get("/estoque/9999/editar")->status, 404);
  EXPECT_EQ(manager.post("/estoque/9999/excluir", {})->status, 404);
  EXPECT_EQ(product(id)["name"], "Alto-falante");

  // The list leaves it out; the recent movements still name it.
  const std::string page = manager.get("/estoque")->body;
  // The name appears in different markup in the list and in the movements table, so the two
  // searches can tell them apart on one page.
  EXPECT_EQ(page.find("class=\"item-name\">Alto-falante<"), std::string::npos);
  EXPECT_NE(page.find("<td>Alto-falante</td>"), std::string::npos);

  // A manual movement still reaches it.
  manager.post(base + "/movimentar", {{"movement_type", "saida"}, {"quantity", "1"}});
  // The 3 units survived the removal, so an exit of 1 leaves 2.
  EXPECT_EQ(last_notice(manager), json({"success", "Estoque atualizado: Alto-falante agora possui 2 unidade(s)."}));
}

// The cases share one product and each starts from the quantity the last one left: refusals hold
// it at 2, an entry of 3 makes 5, an exit of 5 makes 0, and adjustments set 0 and then 7. A
// missing type counts as an entry. Zero is refused for an entry but valid for an adjustment, which
// sets the quantity and does not add to it.
TEST_F(StockPagesTest, ManualMovementNotices) {
  const int64_t id = add("Tela A01", "2");
  const std::string path = "/estoque/" + std::to_string(id) + "/movimentar";
  const struct {
    test::Fields form;
    json notice;
    int64_t quantity_after;
  } cases[] = {
      {{{"movement_type", "saida"}, {"quantity", "3"}}, {"error", "A saída é maior que o estoque disponível."}, 2},
      {{{"movement_type", "entrada"}, {"quantity", "0"}}, {"error", "Informe uma quantidade válida para a movimentação."}, 2},
      {{{"movement_type", "saida"}, {"quantity", "-1"}}, {"error", "Informe uma quantidade válida para a movimentação."}, 2},
      {{{"movement_type", "ajuste"}, {"quantity", "-1"}}, {"error", "Informe uma quantidade válida para a movimentação."}, 2},
      {{{"quantity", "x"}}, {"error", "Informe uma quantidade válida para a movimentação."}, 2},
      {{{"movement_type", "troca"}, {"quantity", "1"}}, {"error", "Tipo de movimentação inválido."}, 2},
      {{{"quantity", "3"}, {"reason", " compra "}}, {"success", "Estoque atualizado: Tela A01 agora possui 5 unidade(s)."}, 5},
      {{{"movement_type", "saida"}, {"quantity", "5"}}, {"success", "Estoque atualizado: Tela A01 agora possui 0 unidade(s)."}, 0},
      {{{"movement_type", "ajuste"}, {"quantity", "0"}}, {"success", "Estoque atualizado: Tela A01 agora possui 0 unidade(s)."}, 0},
      {{{"movement_type", "ajuste"}, {"quantity", "7"}}, {"success", "Estoque atualizado: Tela A01 agora possui 7 unidade(s)."}, 7},
  };
  for (const auto& c : cases) {
    auto result = manager.post(path, c.form);
    EXPECT_EQ(result->get_header_value("Location"), "/estoque");
    EXPECT_EQ(last_notice(manager), c.notice);
    EXPECT_EQ(product(id)["quantity"], c.quantity_after) << c.notice;
  }
  const json moves = movements_of(id);
  ASSERT_EQ(moves.size(), 5u);  // registration plus the four accepted movements
  // Row 0 is the registration, so row 1 is the entry of 3, whose reason was trimmed, and row 3 is
  // the adjustment from 0 to 0. The refused movements left no rows.
  EXPECT_EQ(moves[1]["reason"], "compra");
  EXPECT_EQ(moves[1]["user_id"], manager_id);
  EXPECT_EQ(moves[3]["quantity"], 0);  // "ajuste" to the quantity already there

  // An unknown product gives a notice here, where the edit and removal pages answer 404.
  manager.post("/estoque/9999/movimentar", {{"movement_type", "entrada"}, {"quantity", "1"}});
  EXPECT_EQ(last_notice(manager), json({"error", "Produto não encontrado."}));
}

// "baixo" takes in a quantity equal to the minimum: 2 of 2 and 0 of 0 are listed, 9 of 2 is not.
// "zerado" needs a quantity of 0. The search text is trimmed and matched inside the name whatever
// its case, so " bat " finds "Bateria".
TEST_F(StockPagesTest, StockPageListsWithFilters) {
  add("Tela Z", "2", {{"minimum_quantity", "2"}, {"category", "Telas"}});
  add("Película", "0", {{"minimum_quantity", "0"}, {"category", "Acessórios"}});
  add("Bateria", "9", {{"minimum_quantity", "2"}});
  const struct {
    std::string query;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"", {"Tela Z", "Película", "Bateria"}, {}},
      {"?situation=baixo", {"Tela Z", "Película"}, {"Bateria"}},
      {"?situation=zerado", {"Película"}, {"Tela Z", "Bateria"}},
      {"?q=%20bat%20", {"Bateria"}, {"Tela Z", "Película"}},
      {"?category=Telas", {"Tela Z"}, {"Película", "Bateria"}},
  };
  for (const auto& c : cases) {
    auto page = manager.get("/estoque" + c.query);
    ASSERT_EQ(page->status, 200);
    // The name is matched together with its list markup, because the recent movements on the same
    // page name every product too.
    for (const auto& name : c.shown)
      EXPECT_NE(page->body.find("class=\"item-name\">" + name + "<"), std::string::npos) << c.query << " " << name;
    for (const auto& name : c.hidden)
      EXPECT_EQ(page->body.find("class=\"item-name\">" + name + "<"), std::string::npos) << c.query << " " << name;
  }
  // The filters combine: "bat" matches only Bateria, whose 9 units are above its minimum, so
  // nothing is left. The form still shows the trimmed text and the chosen option.
  const std::string page = manager.get("/estoque?q=%20bat%20&situation=baixo")->body;
  EXPECT_NE(page.find("name=\"q\" value=\"bat\""), std::string::npos);
  EXPECT_NE(page.find("<option value=\"baixo\" selected>"), std::string::npos);
  EXPECT_NE(page.find("Nenhum produto encontrado"), std::string::npos);
}

// The probe's hostile numbers: each is refused with a notice naming the bound, and nothing is written.
TEST_F(StockPagesTest, HostileNumbersAreRefusedAndWriteNothing) {
  // Its 5 units matter to the cases: an entry of 999996 is within the limit by itself, but would
  // bring the stock to 1,000,001.
  const int64_t id = add("Tela G8", "5");
  const std::string item = "/estoque/" + std::to_string(id);
  // Far beyond the 64 characters allowed, so it is refused for its length and not for its value.
  const std::string digits_26000(26'000, '1');
  const json too_long = {"error", "Número longo demais: use no máximo 64 caracteres."};
  const json quantity_limit = {"error", "Quantidade acima do limite de 1.000.000 unidades."};
  const json amount_limit = {"error", "Valor acima do limite de R$ 1.000.000.000,00."};
  // A refused form comes back as typed (400) with the notice beside `field`; a refused movement
  // goes back to the list (302).
  const struct {
    std::string path;
    test::Fields form;
    json notice;
    // Empty for a movement; the loop uses that to expect a redirect and not the returned form.
    std::string field;
  } cases[] = {
      {"/estoque", {{"name", "Longa"}, {"sale_price", digits_26000}}, too_long, "sale_price"},
      {"/estoque", {{"name", "Longa"}, {"cost_price", digits_26000}}, too_long, "cost_price"},
      {"/estoque", {{"name", "Enorme"}, {"quantity", "9223372036854775807"}}, quantity_limit, "quantity"},
      {"/estoque", {{"name", "Enorme"}, {"minimum_quantity", "1000001"}}, quantity_limit, "minimum_quantity"},
      {"/estoque", {{"name", "Cara"}, {"sale_price", "1.000.000.000,01"}}, amount_limit, "sale_price"},
      {"/celulares", {{"brand", "Longa"}, {"sale_price", digits_26000}}, too_long, "sale_price"},
      {"/celulares", {{"brand", "Cara"}, {"cost_price", "2e9"}}, amount_limit, "cost_price"},
      {item + "/movimentar", {{"movement_type", "entrada"}, {"quantity", "9223372036854775807"}}, quantity_limit, ""},
      {item + "/movimentar", {{"movement_type", "ajuste"}, {"quantity", "1000001"}}, quantity_limit, ""},
      {item + "/movimentar", {{"movement_type", "entrada"}, {"quantity", "999996"}},
       {"error", "O estoque ficaria acima do limite de 1.000.000 unidades."}, ""},
      {item + "/editar", {{"name", "Tela G8"}, {"quantity", "9223372036854775807"}},
       {"error", "Não foi possível atualizar o produto: Quantidade acima do limite de 1.000.000 unidades."}, "quantity"},
      {item + "/editar", {{"name", "Tela G8"}, {"sale_price", digits_26000}},
       {"error", "Não foi possível atualizar o produto: Número longo demais: use no máximo 64 caracteres."}, "sale_price"},
  };
  for (const auto& c : cases) {
    // In each case the offending value is the last field of the form, so the trace names the field
    // at fault.
    SCOPED_TRACE(c.path + " " + c.form.back().first);
    auto result = manager.post(c.path, c.form);
    ASSERT_TRUE(result);
    if (c.field.empty()) {
      EXPECT_EQ(result->status, 302);
      EXPECT_EQ(last_notice(manager), c.notice);
    } else {
      EXPECT_EQ(result->status, 400);
      EXPECT_EQ(shown_notice(result), c.notice);
      EXPECT_NE(result->body.find("data-refused=\"" + c.field + "\""), std::string::npos);
    }
  }
  // Only the product made at the start exists: no refused registration left a row.
  EXPECT_EQ(count("stock_items"), 1);
  EXPECT_EQ(product(id)["quantity"], 5);
  EXPECT_EQ(product(id)["sale_price"], 0.0);
  EXPECT_EQ(movements_of(id).size(), 1u);  // the registration's entry only

  // The largest figures a shop may type are taken as they are.
  manager.post(item + "/movimentar", {{"movement_type", "entrada"}, {"quantity", "999995"}});
  // 5 + 999995 is exactly 1,000,000, so the limit itself is still allowed.
  EXPECT_EQ(product(id)["quantity"], 1'000'000);
  manager.post("/estoque", {{"name", "Limite"}, {"quantity", "1000000"}, {"sale_price", "R$ 1.000.000.000,00"}});
  // The price limit is inclusive too.
  EXPECT_EQ(product_named("Limite")["sale_price"], 1e9);
  EXPECT_EQ(manager.get("/estoque")->status, 200);
}

// A quantity stored before the limits (the probe wrote 2^63 - 1 through an entry) no longer breaks
// the stock page's totals, and an adjustment away from it records the true size of the change.
TEST_F(StockPagesTest, QuantitiesStoredBeforeTheLimitsKeepThePageWorking) {
  const int64_t huge = add("Antiga", "1");
  // The second product is needed: INT64_MAX plus its 3 units does not fit a signed 64-bit total.
  add("Outra", "3");
  {
    SQLite::Database conn = db();
    // Written directly to the row, since the forms refuse such a number.
    store::execute(conn, "UPDATE stock_items SET quantity = ? WHERE id = ?", INT64_MAX, huge);
  }
  auto page = manager.get("/estoque");
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Antiga"), std::string::npos);

  manager.post("/estoque/" + std::to_string(huge) + "/movimentar", {{"movement_type", "entrada"}, {"quantity", "1"}});
  // The bound applies to the resulting stock, not just to the 1 that was typed; INT64_MAX + 1
  // would not even fit the type.
  EXPECT_EQ(last_notice(manager), json({"error", "O estoque ficaria acima do limite de 1.000.000 unidades."}));
  manager.post("/estoque/" + std::to_string(huge) + "/movimentar", {{"movement_type", "ajuste"}, {"quantity", "5"}});
  EXPECT_EQ(product(huge)["quantity"], 5);
  // The adjustment records the size of the change, INT64_MAX down to 5, although that is far above
  // what a form may type.
  EXPECT_EQ(movements_of(huge).back()["quantity"], INT64_MAX - 5);
  EXPECT_EQ(manager.get("/estoque")->status, 200);
}

// Invalid UTF-8 in a form value is repaired where the request is read: the movement is stored with
// U+FFFD, its notice fits the session, and the answer is the usual redirect.
TEST_F(StockPagesTest, InvalidUtf8IsRepairedBeforeAnythingReadsIt) {
  // The byte FF never occurs in UTF-8. A C++ hex escape takes in every hex digit that follows it,
  // so the next letter must not be one; the q ends the escape here.
  auto added = manager.post("/estoque", {{"name", "Tela\xFFquebrada"}, {"quantity", "2"}});
  EXPECT_EQ(added->status, 302);
  EXPECT_EQ(last_notice(manager), SUCCESS_ADDED);
  // EF BF BD is U+FFFD in UTF-8: one replacement for the one invalid byte.
  const std::string repaired = "Tela\xEF\xBF\xBDquebrada";
  const json stored = product_named(repaired);
  ASSERT_TRUE(stored.is_object());
  const int64_t id = stored["id"].get<int64_t>();

  auto result = manager.post("/estoque/" + std::to_string(id) + "/movimentar",
                             {{"movement_type", "entrada"}, {"quantity", "1"}, {"reason", "Tela\xFFquebrada\xC3"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 302);
  // The reason also ended in C3, which opens a two-byte character that never comes, so it becomes
  // a second U+FFFD at the end.
  EXPECT_EQ(movements_of(id).back()["reason"], repaired + "\xEF\xBF\xBD");
  EXPECT_EQ(last_notice(manager), json({"success", "Estoque atualizado: " + repaired + " agora possui 3 unidade(s)."}));

  auto search = manager.get("/estoque?q=Tela%FFquebrada");
  ASSERT_EQ(search->status, 200);
  // The query string is repaired like a form: the byte sent as %FF shows up as U+FFFD in the
  // search box.
  EXPECT_NE(search->body.find("value=\"" + repaired + "\""), std::string::npos);

  auto removal = manager.post("/estoque/" + std::to_string(id) + "/excluir", {});
  EXPECT_EQ(removal->status, 302);
}

// The name is built from brand, model and storage, each trimmed and joined by one space. The form
// sends no quantity: a phone is one unit with a minimum of 0, and its category is fixed as
// "Celular".
TEST_F(StockPagesTest, PhoneRegistrationBuildsTheProduct) {
  auto result = clerk.post("/celulares", {{"brand", "  Samsung "},
                                          {"model", "Galaxy A15 "},
                                          {"storage", " 128 GB"},
                                          {"color", " Azul "},
                                          {"imei", " 354444444444444 "},
                                          {"sale_price", "1.299,90"}});
  EXPECT_EQ(result->get_header_value("Location"), "/celulares");
  EXPECT_EQ(last_notice(clerk), json({"success", "Celular cadastrado e disponibilizado para venda."}));
  const json phone = product_named("Samsung Galaxy A15 128 GB");
  ASSERT_FALSE(phone.is_null());
  EXPECT_EQ(phone["category"], "Celular");
  EXPECT_EQ(phone["quantity"], 1);
  EXPECT_EQ(phone["minimum_quantity"], 0);
  // Location and condition were not sent, so they take their defaults.
  EXPECT_EQ(phone["location"], "Vitrine");
  EXPECT_EQ(phone["item_condition"], "Novo");
  EXPECT_EQ(phone["imei"], "354444444444444");
  EXPECT_EQ(phone["color"], "Azul");
  EXPECT_DOUBLE_EQ(phone["sale_price"].get<double>(), 1299.9);
  const json moves = movements_of(phone["id"].get<int64_t>());
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["movement_type"], "entrada");
  EXPECT_EQ(moves[0]["quantity"], 1);
  EXPECT_EQ(moves[0]["previous_quantity"], 0);
  EXPECT_EQ(moves[0]["new_quantity"], 1);
  EXPECT_EQ(moves[0]["reason"], "Cadastro de celular para venda");
  // The movement belongs to the user who sent the form, here the clerk and not the manager.
  EXPECT_EQ(moves[0]["user_id"], clerk_id);

  // Without a model the name is "Apple 64GB", with no double space left in its place. The location
  // is sent but empty and stays so, where a missing one becomes "Vitrine".
  clerk.post("/celulares", {{"brand", "Apple"}, {"storage", "64GB"}, {"location", ""}, {"item_condition", "Seminovo"}});
  const json apple = product_named("Apple 64GB");
  EXPECT_EQ(apple["location"], "");
  EXPECT_EQ(apple["item_condition"], "Seminovo");

  // Lower-case "galaxy" must find the name written with a capital.
  auto list = clerk.get("/celulares?q=galaxy");
  ASSERT_EQ(list->status, 200);
  EXPECT_NE(list->body.find("Samsung Galaxy A15 128 GB"), std::string::npos);
  EXPECT_EQ(list->body.find("Apple 64GB"), std::string::npos);
  EXPECT_NE(clerk.get("/celulares")->body.find("Apple 64GB"), std::string::npos);

  // Each row's edit link carries the list's filter back, as url_for writes it.
  const std::string galaxy_id = std::to_string(product_named("Samsung Galaxy A15 128 GB")["id"].get<int64_t>());
  // The filter's = is percent-encoded inside `back`, and the & between the parameters is written
  // as &amp; because the link stands in an HTML attribute.
  EXPECT_NE(list->body.find("href=\"/estoque/" + galaxy_id + "/editar?back=q%3Dgalaxy&amp;return_to=cellphones\""),
            std::string::npos);
  const std::string apple_id = std::to_string(apple["id"].get<int64_t>());
  // On the unfiltered list `back` is left out of the link altogether, not sent empty.
  EXPECT_NE(clerk.get("/celulares")->body.find("href=\"/estoque/" + apple_id + "/editar?return_to=cellphones\""),
            std::string::npos);
}

}  // namespace
}  // namespace zv::stock::testing
