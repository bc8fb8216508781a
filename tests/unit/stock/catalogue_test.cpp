/*
 * Runs the product catalogue against a fresh SQLite database: registering and editing products,
 * filtering and ordering the lists, totals, recent movements and the phone list. Most tests write
 * through register_product or update_product, then read rows back as json and compare them with
 * the stock movements those writes left behind. Times are passed in as text, so results do not
 * depend on the clock. List tests compare whole vectors, which checks the row order as well as the
 * choice of rows.
 */
#include "app/stock/catalogue.h"
#include "app/store/errors.h"
#include "app/store/schema.h"
#include "app/store/settings.h"
#include "stock_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zv::stock::testing {
namespace {

// Row order is kept, so comparing the result with a vector also checks sorting. A row whose name
// is null or missing throws here instead of passing as an empty string.
std::vector<std::string> names_of(const json& rows) {
  std::vector<std::string> names;
  for (const json& row : rows) names.push_back(row["name"].get<std::string>());
  return names;
}

// The query builder only prepares the statement; rows_of runs it. Cost is included unless a test
// asks otherwise, so the ordering and search tests need not mention it.
json list_phones(SQLite::Database& db, const std::string& query, bool with_cost = true) {
  SQLite::Statement stmt = phone_list_query(db, query, with_cost);
  return store::rows_of(stmt);
}

// The keys come out in alphabetical order, because the json object keeps them sorted, not in the
// order of the SELECT. Expected lists must therefore be written alphabetically.
std::vector<std::string> keys_of(const json& row) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  return keys;
}

using CatalogueTest = StockDbTest;

TEST_F(CatalogueTest, RegistrationWritesInitialEntryOnlyForPositiveQuantity) {
  // A product registered with no units has nothing to explain in its history, so its movement list
  // stays empty. With 5 units the history starts with one entry going from 0 to 5.
  const int64_t empty = add_product("Tela A10", 0);
  EXPECT_EQ(movements_of(empty).size(), 0u);

  const int64_t stocked = add_product("Bateria G7", 5);
  const json moves = movements_of(stocked);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0]["movement_type"], "entrada");
  EXPECT_EQ(moves[0]["quantity"], 5);
  EXPECT_EQ(moves[0]["previous_quantity"], 0);
  EXPECT_EQ(moves[0]["new_quantity"], 5);
  EXPECT_EQ(moves[0]["reason"], "Estoque inicial");
  // The first entry comes from the registration itself and not from an order or sale, so both
  // halves of the reference stay null.
  EXPECT_TRUE(moves[0]["reference_type"].is_null());
  EXPECT_TRUE(moves[0]["reference_id"].is_null());

  const json row = product(stocked);
  EXPECT_EQ(row["quantity"], 5);
  EXPECT_EQ(row["active"], 1);
  EXPECT_EQ(row["is_demo"], 0);
  // Both times equal the one handed in by add_product; a new product counts as updated at the
  // moment it was created.
  EXPECT_EQ(row["created_at"], "2026-03-01T10:00:00");
  EXPECT_EQ(row["updated_at"], "2026-03-01T10:00:00");
}

TEST_F(CatalogueTest, DefaultMinimumComesFromTheSetting) {
  // Surrounding spaces are accepted, so " 7 " gives 7. Text that is not a whole number, including
  // "3,5" and the empty string, falls back to 2, as does a missing key. A negative number is
  // readable but is raised to 0, so "-4" gives 0 and not the fallback.
  const struct {
    std::optional<std::string> setting;  // nullopt: key missing
    int64_t expected;
  } cases[] = {{"5", 5}, {" 7 ", 7}, {"0", 0}, {"", 2}, {"abc", 2}, {"3,5", 2}, {"-4", 0}, {std::nullopt, 2}};
  for (const auto& c : cases) {
    // A missing row and a row with empty text are different inputs, so the last case deletes the
    // key instead of storing an empty value.
    if (c.setting)
      store::upsert_setting(db, "default_minimum_stock", *c.setting);
    else
      store::execute(db, "DELETE FROM app_settings WHERE setting_key = 'default_minimum_stock'");
    EXPECT_EQ(default_minimum_stock(db), c.expected) << (c.setting ? *c.setting : "(missing)");
  }
}

TEST_F(CatalogueTest, RepeatedImeiIsRefusedWhileTheUniqueIndexExists) {
  // The second product has another name and category but the same IMEI, so uniqueness holds across
  // the whole stock and not within a category.
  add_product("iPhone 11", 1, 0, "Celular", "356789012345678");
  try {
    add_product("Outro", 1, 0, "Peça", "356789012345678");
    FAIL() << "a repeated IMEI was stored";
  } catch (const SQLite::Exception& error) {
    // classify_current_exception takes no argument and looks at the exception being handled, so it
    // has to be called inside a catch block. The bare throw raises the same exception again with
    // its type intact.
    try {
      throw;
    } catch (...) {
      EXPECT_EQ(store::classify_current_exception().kind, ErrorKind::Conflict) << error.what();
    }
  }
  // Blank IMEIs never conflict.
  add_product("Capa 1", 1, 0, "Peça", "");
  // Two empty IMEIs and two made of spaces follow, because blank has to be judged after trimming:
  // with a plain unique index the second of either pair would be refused.
  add_product("Capa 2", 1, 0, "Peça", "");
  add_product("Capa 3", 1, 0, "Peça", "   ");
  add_product("Capa 4", 1, 0, "Peça", "   ");
  // Five rows are the iPhone and the four covers; the refused product left no row behind.
  EXPECT_EQ(count("stock_items"), 5);
}

TEST_F(CatalogueTest, RepeatedImeiIsAcceptedWhenStartUpFoundDuplicates) {
  // A database that already held " 123" and "123" keeps the plain index.
  db.exec("DROP INDEX idx_stock_imei_unique");
  // These two differ only by a leading space and count as the same IMEI, so the unique index has
  // to be gone before the second is added.
  add_product("A", 1, 0, "Celular", " 123");
  add_product("B", 1, 0, "Celular", "123");
  // With duplicates present the unique index cannot be built, so this call has to settle for one
  // that allows repeats. The third "123" below shows that new repeats are then accepted too.
  store::ensure_imei_index(db);
  EXPECT_NO_THROW(add_product("C", 1, 0, "Celular", "123"));
  EXPECT_EQ(count("stock_items"), 3);
}

TEST_F(CatalogueTest, EditWritesAnAdjustmentOnlyWhenTheQuantityChanges) {
  // The quantity goes 4, 9, 2, 2 through the edits below. The registration writes the first
  // movement, so the first edit's adjustment is at index 1.
  const int64_t id = add_product("Conector", 4);
  ProductFields fields;
  fields.name = "Conector tipo C";
  fields.quantity = 9;
  fields.minimum_quantity = 1;
  fields.cost_price = 3.5;
  fields.sale_price = 12;
  // The same fields object serves all three edits, so values set once are sent again with the
  // later ones.
  update_product(db, id, fields, std::nullopt, "2026-03-02T08:00:00");
  json moves = movements_of(id);
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[1]["movement_type"], "ajuste");
  EXPECT_EQ(moves[1]["quantity"], 5);
  EXPECT_EQ(moves[1]["previous_quantity"], 4);
  EXPECT_EQ(moves[1]["new_quantity"], 9);
  EXPECT_EQ(moves[1]["reason"], "Quantidade alterada na edição do produto");
  // The movement carries the time of the edit, not that of the registration.
  EXPECT_EQ(moves[1]["created_at"], "2026-03-02T08:00:00");

  fields.quantity = 2;  // downwards records the size of the change
  update_product(db, id, fields, std::nullopt, "2026-03-02T09:00:00");
  moves = movements_of(id);
  ASSERT_EQ(moves.size(), 3u);
  // From 9 down to 2 is recorded as 7, without a sign. The direction has to be read from
  // previous_quantity and new_quantity.
  EXPECT_EQ(moves[2]["quantity"], 7);

  // Only the name differs now; quantity is still 2, as stored, so the history stays at three rows
  // while the product itself is updated.
  fields.name = "Conector USB-C";
  update_product(db, id, fields, std::nullopt, "2026-03-02T10:00:00");
  EXPECT_EQ(movements_of(id).size(), 3u);
  const json row = product(id);
  EXPECT_EQ(row["name"], "Conector USB-C");
  EXPECT_EQ(row["quantity"], 2);
  EXPECT_EQ(row["minimum_quantity"], 1);
  EXPECT_DOUBLE_EQ(row["cost_price"].get<double>(), 3.5);
  EXPECT_EQ(row["updated_at"], "2026-03-02T10:00:00");
}

TEST_F(CatalogueTest, ListingOrdersByCategoryThenNameByteWise) {
  // Names are compared by their bytes within a category: "Z" (0x5A) sorts before "a" (0x61), and
  // "Á" begins with 0xC3 in UTF-8, so it lands after all the plain letters. A collation that
  // ignores case or accents would break the expected order.
  add_product("banana", 1, 0, "Peça");
  add_product("Zeta", 1, 0, "Peça");
  add_product("Ágata", 1, 0, "Peça");
  add_product("apple", 1, 0, "Peça");
  add_product("Moto G", 1, 0, "Celular");
  add_product("Cabo", 1, 0, "Acessório");
  EXPECT_EQ(names_of(list_products({})),
            (std::vector<std::string>{"Cabo", "Moto G", "Zeta", "apple", "banana", "Ágata"}));
  // The four products in "Peça" give one row, and the categories follow the same order as the
  // product list.
  json categories = active_categories(db);
  ASSERT_EQ(categories.size(), 3u);
  // Comparing the whole object also proves that a category row has no other column.
  EXPECT_EQ(categories[0], json({{"category", "Acessório"}}));
  EXPECT_EQ(categories[1]["category"], "Celular");
  EXPECT_EQ(categories[2]["category"], "Peça");
}

TEST_F(CatalogueTest, FiltersSelectTheRightProducts) {
  ProductFields screen;
  screen.name = "Tela Galaxy A10";
  screen.sku = "TL-A10";
  screen.brand = "Samsung";
  screen.model = "A105";
  screen.quantity = 2;
  // The quantity equals the minimum, which makes this product both low and available in the
  // situation filters below.
  screen.minimum_quantity = 2;
  register_product(db, screen, "Estoque inicial", std::nullopt, "2026-03-01T10:00:00");
  add_product("Película 100%", 0, 0, "Acessório");
  add_product("Bateria", 8, 2, "Peça", "3550001");
  // This product would match "tela", "antiga", "baixo" and "zerado", so it would turn up in
  // several cases if inactive rows were not left out.
  const int64_t removed = add_product("Tela antiga", 0, 0);
  deactivate_product(db, removed, "2026-03-01T11:00:00");

  // Filters are given as query, category and situation, and they combine: a row must pass all that
  // are set. The query is a case-insensitive part of the name, SKU, brand, model or IMEI, and "_"
  // and "%" in it act as LIKE wildcards, so "pel_cula" finds "Película". The category must match
  // exactly, so "peça" finds nothing. "baixo" means quantity at or below the minimum: 2 of 2 and 0
  // of 0 qualify, 8 of 2 does not. An unknown situation filters nothing.
  const struct {
    StockFilters filters;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {"Película 100%", "Bateria", "Tela Galaxy A10"}},
      {{"tela", "", ""}, {"Tela Galaxy A10"}},
      {{"tl-a", "", ""}, {"Tela Galaxy A10"}},
      {{"SAMSUNG", "", ""}, {"Tela Galaxy A10"}},
      {{"a105", "", ""}, {"Tela Galaxy A10"}},
      {{"3550", "", ""}, {"Bateria"}},
      {{"100%", "", ""}, {"Película 100%"}},
      {{"pel_cula", "", ""}, {"Película 100%"}},
      {{"tel%a10", "", ""}, {"Tela Galaxy A10"}},
      {{"", "Peça", ""}, {"Bateria", "Tela Galaxy A10"}},
      {{"", "peça", ""}, {}},
      {{"", "", "baixo"}, {"Película 100%", "Tela Galaxy A10"}},
      {{"", "", "disponivel"}, {"Bateria", "Tela Galaxy A10"}},
      {{"", "", "zerado"}, {"Película 100%"}},
      {{"", "", "outro"}, {"Película 100%", "Bateria", "Tela Galaxy A10"}},
      {{"tela", "Peça", "baixo"}, {"Tela Galaxy A10"}},
      {{"antiga", "", ""}, {}},
  };
  // The three filter values are printed on failure, since the table rows have no names of their
  // own.
  for (const auto& c : cases)
    EXPECT_EQ(names_of(list_products(c.filters)), c.expected)
        << c.filters.query << " | " << c.filters.category << " | " << c.filters.situation;
}

TEST_F(CatalogueTest, TotalsCountActiveProductsOnly) {
  // SQL's SUM over no rows is null, but an empty stock must still report plain zeros.
  EXPECT_EQ(stock_totals(db), json({{"products", 0}, {"units", 0}, {"invested", 0.0}, {"low_count", 0}}));

  ProductFields part;
  part.name = "Tela";
  part.quantity = 3;
  part.minimum_quantity = 1;
  part.cost_price = 10.25;
  register_product(db, part, "Estoque inicial", std::nullopt, "2026-03-01T10:00:00");
  add_product("Zerado", 0, 0);
  add_product("No limite", 2, 2);
  // With 50 units and a minimum of 100 this product would change the product, unit and low counts,
  // so a total that forgot the active check would show it.
  const int64_t removed = add_product("Removido", 50, 100);
  deactivate_product(db, removed, "2026-03-01T11:00:00");

  // Worked out by hand: units are 3 + 0 + 2 = 5, and the invested value is 3 x 10.25 = 30.75, as
  // the other products have no cost set. "Zerado" (0 of 0) and "No limite" (2 of 2) are low
  // because being equal to the minimum counts; "Tela" (3 of 1) is not.
  const json totals = stock_totals(db);
  EXPECT_EQ(totals["products"], 3);
  EXPECT_EQ(totals["units"], 5);
  EXPECT_DOUBLE_EQ(totals["invested"].get<double>(), 30.75);
  EXPECT_EQ(totals["low_count"], 2);
}

TEST_F(CatalogueTest, RecentMovementsKeepRemovedProductsAndTheLatestTwelve) {
  const int64_t user = app_->create_user("maria", "x", "Estoquista");
  // The display name differs from the login name, so the check below can tell which of the two the
  // list shows.
  store::execute(db, "UPDATE users SET display_name = 'Maria Souza' WHERE id = ?", user);
  // Starting at zero writes no initial entry, which leaves exactly the 14 movements inserted next.
  const int64_t id = add_product("Alto-falante", 0);
  // Minutes run from 00 to 13, padded to two digits so that the times sort correctly as text. Even
  // rows belong to the user; odd rows pass 0, which NULLIF turns into null.
  for (int i = 0; i < 14; ++i)
    store::execute(db,
                   "INSERT INTO stock_movements (stock_item_id, movement_type, quantity, previous_quantity, "
                   "new_quantity, reason, user_id, created_at) VALUES (?, 'entrada', 1, ?, ?, 'compra', NULLIF(?, 0), ?)",
                   id, static_cast<int64_t>(i), static_cast<int64_t>(i + 1),
                   i % 2 == 0 ? user : int64_t{0},
                   "2026-03-01T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00");
  deactivate_product(db, id, "2026-03-02T00:00:00");

  const json moves = recent_movements(db);
  ASSERT_EQ(moves.size(), 12u);
  // The newest comes first, so the twelve rows are minutes 13 down to 02, and 00 and 01 drop out.
  // Row 0 is minute 13, which is odd and has no user; row 1 is minute 12 and has one.
  EXPECT_EQ(moves[0]["created_at"], "2026-03-01T10:13:00");
  EXPECT_EQ(moves[11]["created_at"], "2026-03-01T10:02:00");
  EXPECT_EQ(moves[0]["item_name"], "Alto-falante");
  EXPECT_TRUE(moves[0]["user_name"].is_null());
  EXPECT_EQ(moves[1]["user_name"], "Maria Souza");
  EXPECT_TRUE(moves[1].contains("previous_quantity"));
  // The product is gone from the stock list although its movements were still returned with its
  // name.
  EXPECT_TRUE(list_products({}).empty());
}

TEST(PhoneName, JoinsTheNonEmptyTrimmedParts) {
  // Each part is trimmed before it is tested for emptiness, and empty parts add no separator, so a
  // missing model leaves a single space between brand and storage. Spaces inside a part stay, as
  // in "128 GB". If all parts are blank the name is empty.
  const struct {
    std::string brand, model, storage, expected;
  } cases[] = {
      {"Samsung", "Galaxy A15", "128 GB", "Samsung Galaxy A15 128 GB"},
      {"  Apple ", "", " 64GB  ", "Apple 64GB"},
      {"", "Moto G84", "", "Moto G84"},
      {"  ", " ", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(phone_name(c.brand, c.model, c.storage), c.expected);
}

TEST_F(CatalogueTest, PhonesInStockComeFirstThenTheNewest) {
  ProductFields phone;
  phone.category = PHONE_CATEGORY;
  phone.quantity = 1;
  phone.minimum_quantity = 0;
  // The sold phones are placed between the others by date, so sorting by date alone would give a
  // different order from the one expected.
  const struct {
    std::string name, created_at;
    int64_t quantity;
  } phones[] = {{"Antigo vendido", "2026-01-01T10:00:00", 0},
                {"Antigo", "2026-01-02T10:00:00", 1},
                {"Novo vendido", "2026-02-01T10:00:00", 0},
                {"Novo", "2026-02-02T10:00:00", 1}};
  for (const auto& p : phones) {
    phone.name = p.name;
    phone.quantity = p.quantity;
    register_product(db, phone, "Cadastro de celular para venda", std::nullopt, p.created_at);
  }
  // With 10 units and a recent date this accessory would rank among the first if the category were
  // not checked. Searching for it by name must not bring it in either.
  add_product("Capinha", 10, 0, "Acessório");
  // Having stock is the first sort key and creation time, newest first, the second: "Antigo" from
  // January comes before "Novo vendido" from February.
  EXPECT_EQ(names_of(list_phones(db, "")), (std::vector<std::string>{"Novo", "Antigo", "Novo vendido", "Antigo vendido"}));
  EXPECT_EQ(names_of(list_phones(db, "vendido")), (std::vector<std::string>{"Novo vendido", "Antigo vendido"}));
  EXPECT_TRUE(list_phones(db, "Capinha").empty());
}

// The lists read what their rows show; the cost only for those who may see it.
TEST_F(CatalogueTest, ListRowsHoldTheShownColumnsAndTheCostOnlyWhenAllowed) {
  ProductFields phone;
  phone.name = "Moto G";
  phone.category = PHONE_CATEGORY;
  phone.quantity = 1;
  phone.cost_price = 500;
  register_product(db, phone, "Cadastro de celular para venda", std::nullopt, "2026-03-01T10:00:00");
  // These are complete key lists in alphabetical order. A column added to either query has to be
  // added here as well.
  const std::vector<std::string> product_keys = {"brand",    "category", "id",       "imei",       "location",
                                                 "minimum_quantity",     "model",    "name",       "quantity",
                                                 "sale_price",           "sku"};
  const std::vector<std::string> phone_keys = {"color",    "created_at", "id",         "imei", "item_condition",
                                               "location", "name",       "quantity",   "sale_price", "sku"};
  // Appending puts the new key last, so the list is sorted again to match keys_of; in the product
  // list "cost_price" moves between "category" and "id".
  auto with_cost = [](std::vector<std::string> keys) {
    keys.push_back("cost_price");
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  // The statement needs a name because rows_of works on an existing one; the lambda limits it to
  // this block and lets the result be const.
  const json products_with = [&] {
    SQLite::Statement stmt = product_list_query(db, {}, true);
    return store::rows_of(stmt);
  }();
  const json products_without = [&] {
    SQLite::Statement stmt = product_list_query(db, {}, false);
    return store::rows_of(stmt);
  }();
  const struct {
    const char* list;
    json rows;
    std::vector<std::string> expected;
  } cases[] = {{"stock, cost allowed", products_with, with_cost(product_keys)},
               {"stock, no cost", products_without, product_keys},
               {"phones, cost allowed", list_phones(db, "", true), with_cost(phone_keys)},
               {"phones, no cost", list_phones(db, "", false), phone_keys}};
  for (const auto& c : cases) {
    // ASSERT leaves the test here when the list is empty, before rows[0] is read.
    ASSERT_EQ(c.rows.size(), 1u) << c.list;
    EXPECT_EQ(keys_of(c.rows[0]), c.expected) << c.list;
    // The value is checked where the column exists; that it is absent elsewhere follows from the
    // key comparison above.
    if (c.rows[0].contains("cost_price")) {
      EXPECT_EQ(c.rows[0]["cost_price"], 500.0) << c.list;
    }
  }
}

}  // namespace
}  // namespace zv::stock::testing
