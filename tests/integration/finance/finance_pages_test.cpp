// The cash book and reports pages over HTTP: form readings, notices, voiding, the profit's
// permission and the CSV exports.
#include "app/core/clock.h"
#include "app/store/db.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace zv::finance {
namespace {

using json = nlohmann::json;
constexpr const char* PASSWORD = "senha-do-teste";

// The tests rely on a database that starts empty, because they address rows by the ids 1 and 2
// that the first inserts receive. The two users differ in rights: the cashier gets exactly the
// four listed permissions, so whatever else a page demands is refused to that client.
class FinancePagesTest : public ::testing::Test {
 protected:
  FinancePagesTest() {
    server.app().create_user("gerente", PASSWORD, "Administrador");
    server.app().create_user("caixa", PASSWORD, "Personalizado",
                             {"dashboard.view", "finance.view", "finance.create", "reports.view"});
    EXPECT_EQ(manager.login("gerente", PASSWORD)->status, 302);
    EXPECT_EQ(cashier.login("caixa", PASSWORD)->status, 302);
  }

  json last_notice(test::TestClient& client) { return test::last_notice(client, server.app().paths()); }
  json rows(const std::string& sql) {
    // The connection closes when the call returns, so no read stays open while later requests
    // write.
    SQLite::Database db = server.app().db();
    return store::query_rows(db, sql);
  }

  // Must stay declared before the two clients: members are built in order of declaration, and both
  // clients ask the server for its port. Destruction runs the other way, so the clients go first.
  test::TestServer server;
  test::TestClient manager{server.port()};
  test::TestClient cashier{server.port()};
};

TEST_F(FinancePagesTest, ManualEntriesReadTheFormByTheirRules) {
  const json refused = {"error", "Informe um valor maior que zero."};
  const json recorded = {"success", "Movimentação financeira registrada."};
  // The accepted rows show how the form is read. Spaces around the description are cut, an unknown
  // kind is stored as "saida", and "1.234,56" becomes 1234.56. A missing description gets the
  // default text, while one sent empty stays empty. Refused rows leave the last three fields blank
  // because the loop never reads them.
  const struct {
    test::Fields form;
    json notice;
    std::string kind, description;
    double amount;
  } cases[] = {
      {{{"kind", "entrada"}, {"amount", "150"}, {"description", " Troco inicial "}}, recorded, "entrada", "Troco inicial", 150},
      {{{"kind", "outro"}, {"amount", "1.234,56"}}, recorded, "saida", "Movimentação manual", 1234.56},
      {{{"amount", "R$ 10,00"}, {"description", ""}}, recorded, "saida", "", 10},
      {{{"kind", "entrada"}, {"amount", "0"}}, refused, "", "", 0},
      {{{"kind", "entrada"}, {"amount", "-5"}}, refused, "", "", 0},
      {{{"kind", "entrada"}, {"amount", "dez reais"}}, refused, "", "", 0},
      {{{"kind", "entrada"}}, refused, "", "", 0},
  };
  // Counts the entries accepted so far, ending at 3. A refused form must leave the table at this
  // size.
  size_t written = 0;
  for (const auto& c : cases) {
    // Names the failing case by its last field, such as "dez reais". Calling back() on an empty
    // form would be undefined, hence the check.
    SCOPED_TRACE(c.form.empty() ? "" : c.form.back().second);
    auto result = cashier.post("/financeiro", c.form);
    // Accepted and refused forms both redirect to the same page, so the notice and the row count
    // are what tell them apart.
    ASSERT_EQ(result->status, 302);
    EXPECT_EQ(result->get_header_value("Location"), "/financeiro");
    EXPECT_EQ(last_notice(cashier), c.notice);
    // Ordered by id so that back() is the row just written.
    const json all = rows("SELECT * FROM cash_movements ORDER BY id");
    if (c.notice != recorded) {
      EXPECT_EQ(all.size(), written);
      continue;
    }
    ASSERT_EQ(all.size(), ++written);
    EXPECT_EQ(all.back()["kind"], c.kind);
    EXPECT_EQ(all.back()["description"], c.description);
    EXPECT_DOUBLE_EQ(all.back()["amount"].get<double>(), c.amount);
  }
  // Voiding needs finance.delete, which the cashier lacks.
  cashier.post("/financeiro/1/excluir", {{"deletion_reason", "erro"}});
  // Row 1 exists since the first case, so an empty result means the request was refused and not
  // that there was nothing to void.
  EXPECT_TRUE(rows("SELECT * FROM cash_movements WHERE deleted_at IS NOT NULL").empty());
}

TEST_F(FinancePagesTest, VoidingAsksForAReasonAndHappensOnce) {
  manager.post("/financeiro", {{"kind", "entrada"}, {"amount", "100"}, {"description", "Troco"}});
  manager.post("/financeiro", {{"kind", "saida"}, {"amount", "30"}, {"description", "Cola; fita \"dupla\""}});
  // A reason made of spaces counts as none. The entry must stay live, or the next request could
  // not void it.
  manager.post("/financeiro/2/excluir", {{"deletion_reason", "  "}});
  EXPECT_EQ(last_notice(manager), json({"error", "Informe o motivo da exclusão da movimentação."}));
  manager.post("/financeiro/2/excluir", {{"deletion_reason", "Em dobro"}});
  EXPECT_EQ(last_notice(manager),
            json({"success", "Movimentação excluída dos totais financeiros. O registro foi mantido na auditoria."}));
  // A second voiding gets the same answer as the unknown id 99 below.
  manager.post("/financeiro/2/excluir", {{"deletion_reason", "Em dobro"}});
  EXPECT_EQ(last_notice(manager), json({"error", "Movimentação não encontrada ou já excluída."}));
  manager.post("/financeiro/99/excluir", {{"deletion_reason", "x"}});
  EXPECT_EQ(last_notice(manager), json({"error", "Movimentação não encontrada ou já excluída."}));

  auto page = manager.get("/financeiro");
  ASSERT_EQ(page->status, 200);
  // The voided 30 no longer counts; with it the balance would read R$ 70,00.
  EXPECT_NE(page->body.find("data-total=\"balance\">R$ 100,00"), std::string::npos);
  EXPECT_NE(page->body.find("Em dobro"), std::string::npos);

  auto csv = manager.get("/financeiro/exportar.csv");
  ASSERT_EQ(csv->status, 200);
  EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(csv->get_header_value("Content-Disposition").find("attachment; filename=\"financeiro-"), std::string::npos);
  const std::string& body = csv->body;
  // rfind with position 0 matches at the very start only, so the byte-order mark has to come
  // first. The literal is split after the mark so that no letter following it can be taken as part
  // of the hex escape.
  ASSERT_EQ(body.rfind("\xEF\xBB\xBF" "Situação;Data;Tipo;Descrição;Origem;Valor;", 0), 0u);
  const std::string today = core::today();
  // Turns 2026-03-09 into 09/03/2026, the form the export uses.
  const std::string date = today.substr(8, 2) + "/" + today.substr(5, 2) + "/" + today.substr(0, 4);
  EXPECT_NE(body.find("\r\nAtiva;" + date), std::string::npos);
  // A live entry ends in three empty cells, the ones that carry date, user and reason on a voided
  // entry.
  EXPECT_NE(body.find(";Entrada;Troco;Manual;100,00;gerente;;;\r\n"), std::string::npos);
  // The description holds a semicolon and quotes, so the cell is wrapped in quotes and each inner
  // quote is doubled. The voiding date follows the empty cell after the amount.
  EXPECT_NE(body.find(";Saída;\"Cola; fita \"\"dupla\"\"\";Manual;30,00;;" + date), std::string::npos);
  EXPECT_NE(body.find(";gerente;Em dobro\r\n"), std::string::npos);
}

TEST_F(FinancePagesTest, ReportsShowTheProfitOnlyToThoseWhoMaySeeIt) {
  SQLite::Database db = server.app().db();
  // The sale and the stock item are inserted first because the sale item below refers to both by
  // id 1. The current timestamp puts the sale into the current month, which the reports page shows
  // when no month is given.
  store::execute(db,
                 "INSERT INTO sales (sale_number, payment_method, subtotal, discount, total, status, created_at)"
                 " VALUES (1, 'Pix', 100, 0, 100, 'Concluída', ?)",
                 core::now_timestamp());
  store::execute(db,
                 "INSERT INTO stock_items (name, quantity, minimum_quantity, created_at) VALUES ('Capa; \"luxo\"', 1, 1, ?)",
                 core::now_timestamp());
  // Price 100 less cost 37.5 gives the profit of R$ 62,50 looked for below.
  store::execute(db,
                 "INSERT INTO sale_items (sale_id, stock_item_id, description, quantity, unit_price, cost_price,"
                 " total_price) VALUES (1, 1, 'Capa; \"luxo\"', 1, 100, 37.5, 100)");
  auto with = manager.get("/relatorios");
  ASSERT_EQ(with->status, 200);
  EXPECT_NE(with->body.find("Lucro das vendas"), std::string::npos);
  EXPECT_NE(with->body.find("R$ 62,50"), std::string::npos);
  auto without = cashier.get("/relatorios");
  ASSERT_EQ(without->status, 200);
  EXPECT_EQ(without->body.find("Lucro das vendas"), std::string::npos);
  // The figure is checked as well as its label, so hiding the label alone would not pass.
  EXPECT_EQ(without->body.find("R$ 62,50"), std::string::npos);

  const std::string month = core::today().substr(0, 7);
  auto csv = manager.get("/relatorios/exportar.csv?month=" + month);
  ASSERT_EQ(csv->status, 200);
  EXPECT_EQ(csv->body.rfind("\xEF\xBB\xBF" "Relatório de ", 0), 0u);
  EXPECT_NE(csv->body.find("Vendas concluídas;1;100,00\r\n"), std::string::npos);
  // The count cell of the profit line is empty, unlike that of the sales line above it.
  EXPECT_NE(csv->body.find("Lucro das vendas;;62,50\r\n"), std::string::npos);
  EXPECT_NE(csv->body.find("\"Capa; \"\"luxo\"\"\";1;100,00\r\n"), std::string::npos);
  EXPECT_EQ(cashier.get("/relatorios/exportar.csv")->body.find("Lucro"), std::string::npos);

  // A month in another form falls back to the current one; month 13 is taken as it is.
  EXPECT_NE(manager.get("/relatorios?month=13-2026")->body.find("value=\"" + month + "\""), std::string::npos);
  // No sale can fall in month 13, so the chart is a single colour from 0 to 100%.
  auto thirteen = manager.get("/relatorios?month=2026-13");
  EXPECT_NE(thirteen->body.find("value=\"2026-13\""), std::string::npos);
  EXPECT_NE(thirteen->body.find("conic-gradient(#e7ebef 0 100%)"), std::string::npos);
}

}  // namespace
}  // namespace zv::finance
