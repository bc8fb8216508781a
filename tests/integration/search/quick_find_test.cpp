// The quick-find answers only the areas the user may open, a few hits of each kind, each with the
// page it opens; names match without case or accents, a typed % or _ is itself.
#include "app/core/text.h"
#include "app/search/folding.h"
#include "app/store/db.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <set>

namespace zv::search {
namespace {

using json = nlohmann::json;

// One client with a device and an order, plus many products sharing the word "Galaxy" with that
// device, so a single term can reach several areas at once.
class QuickFind : public ::testing::Test {
 protected:
  // The order has id 7 but number 125, so a test can tell which of the two a search or a link
  // uses.
  QuickFind() {
    SQLite::Database db = app.db();
    db.exec(R"(
      INSERT INTO clients (id, name, phone, cpf, created_at) VALUES (1, 'Silvana Prado', '(19) 98765-4321', '', '2026-01-02T10:00:00');
      INSERT INTO devices (id, client_id, brand, model, imei, created_at)
        VALUES (1, 1, 'Samsung', 'Galaxy A12', '356789012345678', '2026-01-02T10:00:00');
      INSERT INTO service_orders (id, os_number, client_id, device_id, status, quote_value, created_at, updated_at)
        VALUES (7, 125, 1, 1, 'Em Reparo', 100, '2026-01-02T10:00:00', '2026-01-02T10:00:00');)");
    // Twenty products are more than the answer holds, which is what the test of the limit relies
    // on.
    for (int i = 1; i <= 20; ++i) {
      store::execute(db, "INSERT INTO stock_items (name, category, quantity, created_at) VALUES (?, 'Tela', 2, ?)",
                     "Tela Galaxy " + std::to_string(i), std::string("2026-01-02T10:00:00"));
    }
  }

  // The query is put into the address as it stands, so it must be plain letters and digits; the
  // fixture further down encodes its terms.
  json find(const std::string& query, int64_t user_id) {
    const web::Response response = app.call("GET", "/api/busca-rapida?q=" + query, user_id);
    EXPECT_EQ(response.status, 200);
    return json::parse(response.body)["results"];
  }

  // A set drops repeats and order, so a case states only which kinds came up, not how many hits or
  // in what order.
  static std::set<std::string> kinds(const json& hits) {
    std::set<std::string> found;
    for (const json& hit : hits) found.insert(hit["kind"].get<std::string>());
    return found;
  }

  test::TestApp app;
};

// Runs the same words as users with different keys, so a missing kind can be put down to the
// permission and not to the data.
TEST_F(QuickFind, FindsEachAreaTheUserMayOpenAndNothingElse) {
  const int64_t everything = app.create_user("gerente", "senha-123", "Administrador");
  const int64_t stock_only = app.create_user("estoque", "senha-123", "Personalizado", {"stock.view"});
  const int64_t clients_only = app.create_user("recepcao", "senha-123", "Personalizado", {"clients.view"});
  const int64_t nothing = app.create_user("visita", "senha-123", "Personalizado", {"dashboard.view"});
  // An empty set means that the request still answers 200 but with no hits, as find checks the
  // status for every case.
  const struct {
    std::string query;
    int64_t user;
    std::set<std::string> kinds;
  } cases[] = {
      {"galaxy", everything, {"order", "product"}},  // the order's device and the products
      {"galaxy", stock_only, {"product"}},
      {"galaxy", clients_only, {}},
      {"silvana", everything, {"order", "client"}},
      {"silvana", clients_only, {"client"}},
      {"356789012345678", everything, {"order"}},  // the device's IMEI
      {"125", everything, {"order"}},              // the order's number
      {"silvana", nothing, {}},
      {"s", everything, {}},  // too short to search
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(find(c.query, c.user)), c.kinds) << c.query << " as " << c.user;
}

TEST_F(QuickFind, HitsAreFewAndOpenTheirPages) {
  const int64_t user = app.create_user("gerente", "senha-123", "Administrador");
  const json products = find("tela", user);
  EXPECT_EQ(products.size(), 6u);  // 20 products match; the quick-find shows a few
  for (const json& hit : products) {
    EXPECT_EQ(hit["kind"], "product");
    // rfind with position 0 looks only at the start of the text, so a result of 0 means that the
    // link begins with this prefix.
    EXPECT_EQ(hit["url"].get<std::string>().rfind("/estoque?q=", 0), 0u) << hit;
    // The link also carries the product's own id, which ties it to this hit and not just to the
    // search term.
    EXPECT_NE(hit["url"].get<std::string>().find("saved=" + std::to_string(hit["id"].get<int64_t>())), std::string::npos);
  }
  // The IMEI belongs to one device with one order, so there is a single hit to inspect, and its
  // link goes by id 7, not by number 125.
  const json order = find("356789012345678", user);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(order[0]["url"], "/os/7");
  EXPECT_NE(order[0]["label"].get<std::string>().find("Silvana Prado"), std::string::npos);
  // These five digits are only the middle of the client's phone number, and other kinds may match
  // them too, so the loop looks for the client among all the hits.
  const json client = find("98765", user);
  bool client_found = false;
  for (const json& hit : client) client_found = client_found || (hit["kind"] == "client" && hit["url"] == "/clientes/1");
  EXPECT_TRUE(client_found) << client;
}

// A small shop whose names carry accents and capitals both ways, a % and a _ in product names, a
// sale and two orders.
class QuickFindTerms : public ::testing::Test {
 protected:
  // The rows come in pairs that differ in one thing: "100%" against "1000", "Cabo_USB" against
  // "Cabo USB", an active product against an inactive one. A term that is read too loosely brings
  // up the wrong half of its pair.
  QuickFindTerms() {
    SQLite::Database db = app.db();
    db.exec(R"(
      INSERT INTO clients (id, name, phone, cpf, created_at) VALUES
        (1, 'Silvana Prado', '(19) 98765-4321', '', '2026-01-02T10:00:00'),
        (2, 'João Araújo', '(11) 91234-5670', '529.982.247-25', '2026-01-03T10:00:00'),
        (3, 'joão lopes', '11 95555-1212', '', '2026-01-04T10:00:00');
      INSERT INTO devices (id, client_id, brand, model, imei, created_at) VALUES
        (1, 1, 'Samsung', 'Galaxy A12', '356789012345678', '2026-01-02T10:00:00'),
        (2, 2, 'Apple', 'iPhone 11', '', '2026-01-03T10:00:00');
      INSERT INTO service_orders (id, os_number, client_id, device_id, status, quote_value, created_at, updated_at) VALUES
        (7, 125, 1, 1, 'Em Reparo', 100, '2026-01-02T10:00:00', '2026-01-02T10:00:00'),
        (8, 126, 2, 2, 'Recebido', 80, '2026-01-03T10:00:00', '2026-01-03T10:00:00');
      INSERT INTO stock_items (id, name, sku, category, imei, quantity, active, created_at) VALUES
        (10, 'Capa Açúcar Rosa', 'CAPA-77', 'Capa', NULL, 3, 1, '2026-01-02T10:00:00'),
        (11, 'Película 100% vidro', 'PEL-1', 'Película', NULL, 9, 1, '2026-01-02T10:00:00'),
        (12, 'Película 1000 unidades', 'PEL-2', 'Película', NULL, 1, 1, '2026-01-02T10:00:00'),
        (13, 'Cabo_USB', 'CB-1', 'Cabo', NULL, 4, 1, '2026-01-02T10:00:00'),
        (14, 'Cabo USB', 'CB-2', 'Cabo', NULL, 4, 1, '2026-01-02T10:00:00'),
        (15, 'Moto G8 Power', 'CEL-5', 'Celular', '490154203237518', 1, 1, '2026-01-02T10:00:00'),
        (16, 'Capa Açúcar Azul', 'CAPA-78', 'Capa', NULL, 0, 0, '2026-01-02T10:00:00');
      INSERT INTO sales (id, sale_number, client_name, payment_method, total, status, created_at)
        VALUES (30, 340, 'Balcão', 'Pix', 50, 'Concluída', '2026-01-05T10:00:00');)");
  }

  // The hits as "kind:id", in the order they came.
  std::vector<std::string> find(const std::string& query, int64_t user_id) {
    // The terms hold spaces, accents, # and %, which would change or cut the query string if sent
    // raw. "#340", for one, would be taken as a fragment.
    const web::Response response = app.call("GET", "/api/busca-rapida?q=" + core::percent_encode(query), user_id);
    EXPECT_EQ(response.status, 200) << query;
    std::vector<std::string> hits;
    // Kept in a named variable because the loop walks a part of it; a temporary would be gone
    // before the first hit is read.
    const json answer = json::parse(response.body);
    for (const json& hit : answer["results"])
      hits.push_back(hit["kind"].get<std::string>() + ":" + std::to_string(hit["id"].get<int64_t>()));
    return hits;
  }

  test::TestApp app;
};

using Hits = std::vector<std::string>;

// The lists are compared as vectors, so order counts as well: the order comes before the clients,
// and the clients follow by id. A client's name also finds the orders of that client, which is why
// one name gives both kinds.
TEST_F(QuickFindTerms, EachTermFindsItsRecords) {
  const int64_t user = app.create_user("gerente", "senha-123", "Administrador");
  // The number cases accept the bare figure, a leading # and padding zeros: "#000125" finds the
  // same order as "125". "%%" and "__" must find nothing, though as LIKE wildcards they would
  // match nearly every row.
  const struct {
    std::string query;
    Hits hits;
  } cases[] = {
      {"joao", {"order:8", "client:2", "client:3"}},  // "João Araújo" and "joão lopes"
      {"JOÃO", {"order:8", "client:2", "client:3"}},
      {"JOAO", {"order:8", "client:2", "client:3"}},
      {"araújo", {"order:8", "client:2"}},
      {"acucar", {"product:10"}},  // the inactive "Capa Açúcar Azul" is not offered
      {"AÇÚCAR", {"product:10"}},
      {"98765", {"order:7", "client:1"}},       // phone digits
      {"(19) 98765", {"order:7", "client:1"}},  // typed with the area code
      {"529.982.247-25", {"order:8", "client:2"}},
      {"52998224725", {"order:8", "client:2"}},  // the CPF's digits
      {"capa-77", {"product:10"}},               // SKU
      {"356789012345678", {"order:7"}},          // the device's IMEI
      {"45678", {"order:7"}},                    // its last digits
      {"490154203237518", {"product:15"}},       // a phone in stock by its IMEI
      {"125", {"order:7"}},                      // order number
      {"#000125", {"order:7"}},
      {"340", {"sale:30"}},  // sale number
      {"#340", {"sale:30"}},
      {"galaxy", {"order:7"}},     // the device's model
      {"100%", {"product:11"}},    // not "1000 unidades"
      {"o_u", {"product:13"}},     // not "Cabo USB"
      {"%%", {}},
      {"__", {}},
      {"zzz", {}},
      {" j ", {}},  // one character after trimming
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.query, user), c.hits) << c.query;
}

// Uses terms that the test above finds as an administrator, so an empty list here comes from the
// user's keys alone.
TEST_F(QuickFindTerms, AreasTheUserMayNotOpenAreNotSearched) {
  const int64_t clients_only = app.create_user("recepcao", "senha-123", "Personalizado", {"clients.view"});
  const int64_t orders_only = app.create_user("bancada", "senha-123", "Personalizado", {"orders.view"});
  const int64_t sales_only = app.create_user("caixa", "senha-123", "Personalizado", {"sales.view"});
  const int64_t stock_only = app.create_user("estoque", "senha-123", "Personalizado", {"stock.view"});
  // A user with only orders.view still finds order 8 by its client's name, but gets no client hit
  // for it.
  const struct {
    std::string query;
    int64_t user;
    Hits hits;
  } cases[] = {
      {"joao", clients_only, {"client:2", "client:3"}},
      {"125", clients_only, {}},
      {"340", clients_only, {}},
      {"acucar", clients_only, {}},
      {"joao", orders_only, {"order:8"}},
      {"340", orders_only, {}},
      {"acucar", orders_only, {}},
      {"340", sales_only, {"sale:30"}},
      {"joao", sales_only, {}},
      {"125", sales_only, {}},
      {"acucar", stock_only, {"product:10"}},
      {"340", stock_only, {}},
      {"joao", stock_only, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(find(c.query, c.user), c.hits) << c.query << " as " << c.user;
}

// The link is made from the row's id, 30, while the label shows the sale number, 340, padded to
// six digits.
TEST_F(QuickFindTerms, ASaleOpensItsReceipt) {
  const int64_t user = app.create_user("gerente", "senha-123", "Administrador");
  const web::Response response = app.call("GET", "/api/busca-rapida?q=340", user);
  const json hits = json::parse(response.body)["results"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["url"], "/vendas/30");
  EXPECT_EQ(hits[0]["label"], "Venda #000340 · Balcão");
  EXPECT_NE(hits[0]["detail"].get<std::string>().find("R$ 50,00"), std::string::npos) << hits[0];
}

TEST_F(QuickFindTerms, FindingWritesNothing) {
  const int64_t user = app.create_user("gerente", "senha-123", "Administrador");
  // This connection must stay open through the whole test, as values of data_version can only be
  // compared within one connection. The user is created earlier, so that write is not counted.
  SQLite::Database db = app.db();
  const auto changes = [&] { return store::query_number(db, "PRAGMA data_version"); };
  const double before = changes();
  // The hits are thrown away; the calls are made only for what they might write.
  for (const char* query : {"joao", "125", "340", "acucar"}) find(query, user);
  EXPECT_EQ(changes(), before);  // data_version moves with every commit of another connection
}

TEST(FoldForSearch, CaseAndAccentsDoNotCount) {
  // "ß" and "Ø" are not a base letter plus an accent, so they are at most lowered. A byte that is
  // not valid UTF-8 becomes U+FFFD, written as EF BF BD. The literals are split before "b" because
  // it would otherwise be read as one more hex digit of the escape.
  const struct {
    std::string text, folded;
  } cases[] = {
      {"João", "joao"},         {"JOÃO", "joao"},         {"Açúcar", "acucar"}, {"ÂNGELA Érica", "angela erica"},
      {"Conceição", "conceicao"}, {"Simões", "simoes"},   {"ñandú", "nandu"},   {"100% _x", "100% _x"},
      {"Straße", "straße"},     {"Ø", "ø"},               {"a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_for_search(c.text), c.folded) << c.text;
}

// Folds a letter once alone and once behind "Ł"; the two results may differ only by the "ł" in
// front.
TEST(FoldForSearch, LatinLettersFoldAsTheFullRuleFoldsThem) {
  // Text holding "Ł" (outside U+0000 to U+00FF) takes the Unicode library's way; the letters of
  // U+0080 to U+00FF must come out of it as they come out of the shorter way.
  EXPECT_EQ(fold_for_search("Łódź"), "łodz");
  // Covers the whole range U+0080 to U+00FF, which takes exactly two bytes per character in UTF-8.
  for (char32_t c = 0x80; c <= 0xFF; ++c) {
    // Builds the two UTF-8 bytes by hand: the top bits go into the lead byte and the low six into
    // the next. For 0xE3, "ã", that is 0xC0 | 3 = 0xC3 and 0x80 | 0x23 = 0xA3.
    const std::string letter = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    EXPECT_EQ(fold_for_search("Ł" + letter), "ł" + fold_for_search(letter)) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace zv::search
