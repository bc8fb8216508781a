// The client directory over an in-memory database: normalisations, grouping, ordering, the three
// lookups, the two search rules, the order statistics and the WhatsApp link of a client.
#include "app/clients/directory.h"
#include "app/core/text.h"
#include "app/messages/whatsapp.h"
#include "app/store/db.h"
#include "app/store/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::clients {
namespace {

// One client row as typed. The e-mail has a default so that most cases can be written with three
// values.
struct Row {
  std::string name;
  std::string phone;
  std::string cpf;
  std::string email = "";
};

// GoogleTest builds a new fixture for each test, and with it a new in-memory database. Row ids
// therefore start at 1 every time, which is why the tests can expect literal ids that follow the
// order of the add() calls.
class DirectoryTest : public ::testing::Test {
 protected:
  DirectoryTest() : db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
    // SQLite leaves foreign key checks off unless the connection asks for them.
    db.exec("PRAGMA foreign_keys = ON");
    store::create_missing_tables(db);
  }

  // Stores the fields untouched, blanks and punctuation included, and returns the new row id.
  // created_at is the same for each row, so it cannot explain a difference in order.
  int64_t add(const Row& row) {
    store::execute(db,
                   "INSERT INTO clients (name, phone, cpf, email, created_at) VALUES (?, ?, ?, ?, '2026-01-01T08:00:00')",
                   row.name, row.phone, row.cpf, row.email);
    return db.getLastInsertRowid();
  }

  void add_all(const std::vector<Row>& rows) {
    for (const Row& row : rows) add(row);
  }

  int64_t add_device(int64_t client_id) {
    store::execute(db, "INSERT INTO devices (client_id, brand, model, created_at) VALUES (?, 'Moto', 'G8', '2026-01-01T08:00:00')",
                   client_id);
    return db.getLastInsertRowid();
  }

  // Takes the creation time from the caller because the history and last-order tests depend on it;
  // the same value fills updated_at. The order number comes from next_os, so no two orders of a
  // test share one.
  int64_t add_order(int64_t client_id, int64_t device_id, const std::string& created_at,
                    const std::string& status = "Recebido", double quote = 0.0) {
    store::execute(db,
                   "INSERT INTO service_orders (os_number, client_id, device_id, status, quote_value, created_at, updated_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)",
                   next_os++, client_id, device_id, status, quote, created_at, created_at);
    return db.getLastInsertRowid();
  }

  // Lists the row ids of each entry in directory order, so a comparison checks both who is grouped
  // and how the entries are sorted.
  std::vector<std::vector<int64_t>> groups() {
    std::vector<std::vector<int64_t>> result;
    for (const ClientEntry& entry : build_client_directory(db)) result.push_back(entry.ids);
    return result;
  }

  std::vector<std::string> names() {
    std::vector<std::string> result;
    for (const ClientEntry& entry : build_client_directory(db)) result.push_back(entry.name);
    return result;
  }

  SQLite::Database db;
  // Number for the next order; add_order raises it after each use.
  int64_t next_os = 125;
};

using Groups = std::vector<std::vector<int64_t>>;

// Only ASCII digits survive, and nothing is added or removed beyond that: a typed country code
// stays, so "+55 11 ..." gives 13 digits and a different key from the same number without it.
TEST(ClientNormalisation, Digits) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(11) 98765-4321", "11987654321"},
      {"123.456.789-09", "12345678909"},
      {"12.345.678/0001-95", "12345678000195"},
      {"", ""},
      {"sem telefone", ""},
      {"+55 11 9 8765 4321", "5511987654321"},
      {"\xd9\xa3\xd9\xa4", ""},  // Arabic-Indic digits are not typed phone digits
  };
  for (const auto& [text, digits] : cases) EXPECT_EQ(normalize_client_digits(text), digits) << text;
}

TEST(ClientNormalisation, NameKey) {
  // Accents are kept, so "álvaro" and "alvaro" are different keys. The no-break space literal is
  // split before "Ana" because a hex escape takes as many hex digits as follow, and "A" is one of
  // them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Ana   Maria  ", "ana maria"},
      {"ÁLVARO", "álvaro"},
      {"JOÃO DA CONCEIÇÃO", "joão da conceição"},
      {"Ana\tMaria\n Silva", "ana maria silva"},
      {"\xc2\xa0" "Ana\xe2\x80\x83Maria\xe3\x80\x80", "ana maria"},  // no-break, em and ideographic spaces
      {"", ""},
      {" \t ", ""},
      {"ΟΔΟΣ", "οδος"},                             // full mapping: final sigma in context
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},       // İ lower-cases to i + combining dot
      {"ÉRICA", "érica"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(normalize_client_name(text), key) << text;
}

TEST(ClientNormalisation, TrimAndCount) {
  EXPECT_EQ(unicode_trim("\xc2\xa0 José \n"), "José");
  EXPECT_EQ(unicode_trim("   "), "");
  // "á" takes two bytes in UTF-8 but counts as one character. A byte count would let it pass a
  // two-character minimum such as the one SearchRules expects for queries.
  EXPECT_EQ(core::character_count("á"), 1u);
  EXPECT_EQ(core::character_count("ab"), 2u);
  EXPECT_EQ(unicode_lower("ÁGUA Viva"), "água viva");
}

// Rows are joined by a shared document of at least 11 digits or a shared phone of at least 8,
// directly or through other rows. In the first case rows 1 and 2 share the phone 11988880001 and
// rows 2 and 3 the document 22222222222, so 1 and 3 end up together with nothing in common. The
// rows are all named "X", so the names neither separate them nor affect the order of the groups.
TEST_F(DirectoryTest, GroupingRules) {
  struct Case {
    const char* what;
    std::vector<Row> rows;
    Groups expected;
  };
  const std::vector<Case> cases = {
      {"chain through document and phone",
       {{"X", "(11) 98888-0001", "111.111.111-11"}, {"X", "11988880001", "22222222222"}, {"X", "11977770002", "222.222.222-22"}},
       {{1, 2, 3}}},
      {"same CPF with and without punctuation", {{"X", "", "123.456.789-09"}, {"X", "", "12345678909"}}, {{1, 2}}},
      {"10-digit documents never group", {{"X", "", "1234567890"}, {"X", "", "1234567890"}}, {{1}, {2}}},
      {"8-digit phones differing by a dash", {{"X", "3333-4444", ""}, {"X", "33334444", ""}}, {{1, 2}}},
      {"7-digit phones never group", {{"X", "3334444", ""}, {"X", "3334444", ""}}, {{1}, {2}}},
      {"country code makes another key", {{"X", "5511987654321", ""}, {"X", "(11) 98765-4321", ""}}, {{1}, {2}}},
      {"no keys at all", {{"X", "", ""}, {"X", "", ""}}, {{1}, {2}}},
      {"later rows join an earlier group", {{"X", "11911112222", ""}, {"X", "", "33333333333"}, {"X", "11911112222", "33333333333"}},
       {{1, 2, 3}}},
  };
  for (const Case& c : cases) {
    // An AUTOINCREMENT table remembers its highest id in sqlite_sequence even after its rows are
    // deleted. Clearing that record makes each case start at id 1 again, as the expected groups
    // assume.
    db.exec("DELETE FROM clients; DELETE FROM sqlite_sequence WHERE name = 'clients'");
    add_all(c.rows);
    EXPECT_EQ(groups(), c.expected) << c.what;
  }
}

// Each field is chosen on its own: the oldest row with a non-blank value wins, and the value is
// trimmed but not otherwise reformatted. Row 1 gives the name and phone here; its empty document
// and its e-mail of three spaces are passed over, so row 2 gives those.
TEST_F(DirectoryTest, EntryTakesFirstNonBlankFieldPerField) {
  add({"  Ana Souza ", "11 91234-5678", "", "   "});
  add({"Ana S.", "11912345678", "529.982.247-25", " ana@exemplo.com "});
  const ClientDirectory directory = build_client_directory(db);
  ASSERT_EQ(directory.size(), 1u);
  EXPECT_EQ(directory[0].id, 1);
  EXPECT_EQ(directory[0].name, "Ana Souza");
  EXPECT_EQ(directory[0].phone, "11 91234-5678");
  EXPECT_EQ(directory[0].cpf, "529.982.247-25");
  EXPECT_EQ(directory[0].email, "ana@exemplo.com");
}

TEST_F(DirectoryTest, OrderingByNameKey) {
  add_all({{"zeca", "", ""}, {"Álvaro", "", ""}, {"ana", "", ""}, {"Bruno", "", ""}, {"Ana", "", ""}, {" ", "", ""}, {"Daniel", "", ""}});
  // The sort compares the bytes of the lower-cased name, so "álvaro", whose first byte is above
  // that of "z", comes last. The blank name takes part under its placeholder text, which is why it
  // lands between Bruno and Daniel and not at the front.
  EXPECT_EQ(names(), (std::vector<std::string>{"ana", "Ana", "Bruno", UNNAMED_CLIENT, "Daniel", "zeca", "Álvaro"}));
  const ClientDirectory directory = build_client_directory(db);
  EXPECT_EQ(directory[0].id, 3);  // equal keys keep ascending id
  EXPECT_EQ(directory[1].id, 5);
}

// Row a has 3 devices and 2 orders, row b has 1 device and 3 orders. Joining clients to both
// tables at once would yield 3 x 2 + 1 x 3 = 9 rows, while the right totals are 5 orders and 4
// devices. The latest date belongs to row a and is not the last one inserted, so it must be a true
// maximum over the group.
TEST_F(DirectoryTest, CountsAcrossRowsWithoutJoinInflation) {
  const int64_t a = add({"Carla", "11955554444", ""});
  const int64_t b = add({"Carla", "(11) 95555-4444", ""});
  const int64_t a1 = add_device(a);
  add_device(a);
  add_device(a);
  const int64_t b1 = add_device(b);
  add_order(a, a1, "2026-02-01T10:00:00");
  add_order(a, a1, "2026-03-05T10:00:00");
  add_order(b, b1, "2026-02-20T10:00:00");
  add_order(b, b1, "2026-03-01T09:00:00");
  add_order(b, b1, "2026-01-02T09:00:00");
  add({"Sem ordens", "", ""});
  const ClientDirectory directory = build_client_directory(db);
  ASSERT_EQ(directory.size(), 2u);
  EXPECT_EQ(directory[0].order_count, 5);
  EXPECT_EQ(directory[0].device_count, 4);
  EXPECT_EQ(directory[0].last_order_at, "2026-03-05T10:00:00");
  EXPECT_EQ(directory[1].order_count, 0);
  // A client without orders has no date at all, not an empty text.
  EXPECT_FALSE(directory[1].last_order_at.has_value());
}

TEST_F(DirectoryTest, EmptyDatabaseGivesEmptyDirectory) { EXPECT_TRUE(build_client_directory(db).empty()); }

TEST_F(DirectoryTest, GetClientGroupFromAnyRow) {
  add_all({{"Outro", "", ""}, {"Paula", "11933332222", ""}, {"Paula Lima", "11933332222", "52998224725"}});
  // A newer row id leads to the same entry as the oldest one, and the entry still reports the
  // lowest id as its own.
  for (int64_t id : {2, 3}) {
    auto entry = get_client_group(db, id);
    ASSERT_TRUE(entry) << id;
    EXPECT_EQ(entry->id, 2);
    EXPECT_EQ(entry->ids, (std::vector<int64_t>{2, 3}));
  }
  EXPECT_FALSE(get_client_group(db, 99));
}

// A full document decides alone. Without one, a phone of at least 8 digits matches if the name is
// missing, empty, or equal after normalisation; another name refuses the match. The country code
// is not stripped, so 5511987654321 does not find (11) 98765-4321.
TEST_F(DirectoryTest, FindExistingClient) {
  add({"Maria da Silva", "(11) 98765-4321", "529.982.247-25"});  // 1
  add({"Joana", "3333-4444", ""});                                // 2
  struct Case {
    const char* what;
    std::string cpf, phone;
    std::optional<std::string> name;
    std::optional<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"document alone, whatever name and phone", "52998224725", "1100000000", std::string("Outra Pessoa"), 1},
      {"phone with the same name in another case and spacing", "", "11987654321", std::string("  MARIA   da silva "), 1},
      {"phone with no name", "", "11 98765 4321", std::nullopt, 1},
      {"phone with an empty name", "", "33334444", std::string(""), 2},
      {"phone with another name", "", "11987654321", std::string("Pedro"), std::nullopt},
      {"short document", "5299822", "", std::string("Maria da Silva"), std::nullopt},
      {"short phone", "", "3334444", std::nullopt, std::nullopt},
      {"phone with country code", "", "5511987654321", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The view refers to the text held by the case, which outlives the call. It stays unset when
    // the case has no name, which is a different input from an empty one.
    std::optional<std::string_view> name;
    if (c.name) name = *c.name;
    EXPECT_EQ(find_existing_client_id(db, c.cpf, c.phone, name), c.expected) << c.what;
  }
}

// The lookup and the grouping differ on purpose of this check: a shared phone with another name
// does not count as an existing client, yet once Pedro has his own row the directory joins both by
// phone, under the older row's name.
TEST_F(DirectoryTest, HouseholdPhoneWithAnotherNameGroupsAfterRegistration) {
  add({"Maria", "11987654321", ""});
  EXPECT_FALSE(find_existing_client_id(db, "", "11987654321", std::string_view("Pedro")));
  add({"Pedro", "11987654321", ""});
  const ClientDirectory directory = build_client_directory(db);
  ASSERT_EQ(directory.size(), 1u);
  EXPECT_EQ(directory[0].name, "Maria");
  EXPECT_EQ(directory[0].ids, (std::vector<int64_t>{1, 2}));
}

// The first non-blank document wins even when it is short, so the entry shows "123". The lookup
// then finds nothing for the full number, although the newer row holds it.
TEST_F(DirectoryTest, ShortDocumentOfOldestRowHidesTheFullOne) {
  add({"Rui", "11922223333", "123"});
  add({"Rui", "11922223333", "529.982.247-25"});
  const ClientDirectory directory = build_client_directory(db);
  ASSERT_EQ(directory.size(), 1u);
  EXPECT_EQ(directory[0].cpf, "123");
  EXPECT_FALSE(find_existing_client_id(db, "52998224725", "", std::nullopt));
}

TEST_F(DirectoryTest, EditConflictNeverReportsTheEntryItself) {
  add({"Lia", "11911110000", "11111111111"});   // 1
  add({"Lia", "11911110000", ""});              // 2, same entry as 1
  add({"Caio", "11922220000", "22222222222"});  // 3
  // Own phone and document, also when only a newer row id of the entry is given.
  EXPECT_FALSE(find_client_edit_conflict(db, {1, 2}, "111.111.111-11", "(11) 91111-0000"));
  // Row 1 has this phone too, but it belongs to the same entry as row 2, so the whole entry has to
  // be left out and not just the ids passed in.
  EXPECT_FALSE(find_client_edit_conflict(db, {2}, "", "11911110000"));
  auto by_phone = find_client_edit_conflict(db, {1, 2}, "", "(11) 92222-0000");
  ASSERT_TRUE(by_phone);
  EXPECT_EQ(by_phone->id, 3);
  EXPECT_EQ(by_phone->name, "Caio");
  auto by_document = find_client_edit_conflict(db, {3}, "111.111.111-11", "");
  ASSERT_TRUE(by_document);
  EXPECT_EQ(by_document->id, 1);
  EXPECT_FALSE(find_client_edit_conflict(db, {3}, "1111111111", "1191111"));  // too short to count
}

// A query needs two characters after trimming. It is looked for as lower-case text in the fields,
// and from three digits on its digits are also looked for in the phone or document digits, each
// separately. "7-65" appears in no field as text, but 765 is inside 11987654321.
TEST_F(DirectoryTest, SearchRules) {
  add({"Álvaro Dias", "(11) 98765-4321", "123.456.789-09", "alvaro@exemplo.com"});  // 1
  add({"Beatriz", "1-23", "", "bia@exemplo.com"});                                    // 2
  add({"Carlos Lima", "(21) 91234-5678", "123.456.789-10", ""});                      // 3
  const ClientDirectory directory = build_client_directory(db);
  auto ids_for = [&](const std::string& q) {
    std::vector<int64_t> ids;
    // The results point into the directory, so it must outlive them.
    for (const ClientEntry* entry : search_client_directory(directory, q)) ids.push_back(entry->id);
    return ids;
  };
  struct Case {
    std::string q;
    std::vector<int64_t> expected;
  };
  // Directory order: Beatriz (2), Carlos (3), Álvaro (1) -- accented capitals sort after z.
  const std::vector<Case> cases = {
      {"a", {}},                      // one character
      {" á ", {}},                    // one character after trimming
      {"ÁL", {1}},                    // the query is lower-cased as Unicode
      {"LI", {3}},
      {"EX", {2, 1}},                 // e-mail
      {"12", {3, 1}},                 // two digits: text only, so "1-23" (digits 123) does not match
      {"23", {2, 3, 1}},
      {"13", {}},
      {"7-65", {1}},                  // digit rule: 765 inside 11987654321
      {"91234 5678", {3}},
      {"4321123", {}},                // across phone and document: not in the endpoint
      {"zz", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_for(c.q), c.expected) << c.q;
}

TEST_F(DirectoryTest, SearchStopsAtEightInDirectoryOrder) {
  // Names are added from "Cliente L" down to "Cliente A", the reverse of directory order. Twelve
  // clients match, and getting A to H shows that the limit applies to the sorted list and not to
  // row ids.
  for (int i = 0; i < 12; ++i) add({"Cliente " + std::string(1, static_cast<char>('L' - i)), "", ""});
  const ClientDirectory directory = build_client_directory(db);
  const auto found = search_client_directory(directory, "cliente");
  ASSERT_EQ(found.size(), 8u);
  // Comparing addresses proves that the search returns the directory's own entries and not copies.
  for (size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i], &directory[i]);
  EXPECT_EQ(found[0]->name, "Cliente A");
}

// Unlike the search, this filter runs the phone and document digits together, so 5678123 matches
// across 21912345678 and 12345678910. The digit rule again needs three digits: "19" occurs in the
// phone's digits but not in its written form, so it fails.
TEST_F(DirectoryTest, ListFilterRules) {
  add({"Carlos Lima", "(21) 91234-5678", "123.456.789-10", "carlos@x.com"});
  // This copies the entry, because the directory it comes from is a temporary that ends with the
  // statement.
  const ClientEntry entry = build_client_directory(db).front();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"carlos", true},  {"LIMA", true}, {"x.com", true},
      {"3456", true},     // digit rule: 21912345678
      {"5678123", true},  // phone digits followed directly by document digits
      {"5678 123", true}, {"12", true},   // two digits through the text "123.456"
      {"19", false},      {"99", false},  {"ana", false},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(matches_list_filter(entry, q), expected) << q;
}

// Rows a and b form one client. Its value is 200 + 80.5 = 280.5, as the cancelled 50 is left out,
// and an order counts as active when it is neither delivered nor cancelled. Devices are counted
// once each from the orders, so d2 with two orders adds one.
TEST_F(DirectoryTest, OrderHistoryAndStats) {
  const int64_t a = add({"Rita", "11900001111", ""});
  const int64_t b = add({"Rita", "11900001111", ""});
  const int64_t other = add({"Outro", "", ""});
  const int64_t d1 = add_device(a);
  const int64_t d2 = add_device(b);
  add_device(b);  // a device without orders is not counted in the stats
  add_order(a, d1, "2026-01-10T10:00:00", "Entregue", 200.0);
  add_order(b, d2, "2026-02-10T10:00:00", "Cancelado", 50.0);
  add_order(b, d2, "2026-03-10T10:00:00", "Em Reparo", 80.5);
  // This order is the newest of all, so it would come first in the history below if the query let
  // other clients through.
  add_order(other, add_device(other), "2026-04-01T10:00:00", "Recebido", 10.0);

  // The newest order comes first, across both rows of the client.
  const json orders = client_orders(db, {a, b});
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0]["created_at"], "2026-03-10T10:00:00");
  EXPECT_EQ(orders[0]["brand"], "Moto");
  EXPECT_EQ(orders[2]["status"], "Entregue");

  const json stats = client_order_stats(orders);
  EXPECT_EQ(stats["total_orders"], 3);
  EXPECT_EQ(stats["active_orders"], 1);
  EXPECT_EQ(stats["delivered_orders"], 1);
  EXPECT_EQ(stats["cancelled_orders"], 1);
  EXPECT_EQ(stats["device_count"], 2);
  EXPECT_DOUBLE_EQ(stats["total_value"].get<double>(), 280.5);
  EXPECT_EQ(stats["last_order_at"], "2026-03-10T10:00:00");

  // The statistics need nothing but the list of orders, so they can be checked without a database.
  const json two = client_order_stats(json::array({{{"status", "Entregue"}, {"quote_value", 200.0}, {"device_id", 1}, {"created_at", "2026-01-01T00:00:00"}},
                                                   {{"status", "Cancelado"}, {"quote_value", 50.0}, {"device_id", 2}, {"created_at", "2026-01-02T00:00:00"}}}));
  EXPECT_EQ(two["total_orders"], 2);
  EXPECT_EQ(two["active_orders"], 0);
  EXPECT_DOUBLE_EQ(two["total_value"].get<double>(), 200.0);

  const json none = client_order_stats(json::array());
  EXPECT_EQ(none["total_orders"], 0);
  EXPECT_TRUE(none["last_order_at"].is_null());
}

TEST_F(DirectoryTest, WritesAndDetails) {
  add({"A", "11911112222", ""});
  add({"B", "11911112222", ""});
  add({"C", "", ""});
  // The first four values are name, phone, document and e-mail, as the detail text below shows.
  ClientFields fields{"Ana Nova", "", "52998224725", "", "Rua 1", "obs"};
  // The same fields are written to each given row, so the rows of one entry stay alike; the result
  // is the number of rows changed. Row 3 is not in the list and keeps its name.
  EXPECT_EQ(update_client_rows(db, {1, 2}, fields), 2);
  EXPECT_EQ(store::query_number(db, "SELECT COUNT(*) FROM clients WHERE name = 'Ana Nova' AND cpf = '52998224725'"), 2);
  EXPECT_EQ(store::query_row(db, "SELECT name FROM clients WHERE id = 3")->at("name"), "C");
  // Blank fields appear as "-", and the last two fields are not mentioned in the text.
  EXPECT_EQ(client_update_details(fields), "Dados atualizados: nome=Ana Nova; telefone=-; CPF=52998224725; e-mail=-");
  const int64_t id = insert_client(db, {"Zé", "", "", "", "", ""}, "2026-05-01T10:00:00");
  EXPECT_EQ(id, 4);
  EXPECT_EQ(store::query_row(db, "SELECT is_demo, created_at FROM clients WHERE id = 4")->at("created_at"),
            "2026-05-01T10:00:00");
}

// A leading 00 is dropped, and 55 is put before a number of 10 or 11 digits. "0055 11 98765-4321"
// becomes 5511987654321, already 13 digits, so it gets no second 55, and a 9-digit number without
// area code is left as it is.
TEST(WhatsApp, PhoneNormalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(11) 98765-4321", "5511987654321"},
      {"0055 11 98765-4321", "5511987654321"},
      {"98765-4321", "987654321"},
      {"(11) 3333-4444", "551133334444"},
      {"+55 11 98765-4321", "5511987654321"},
      {"sem número", ""},
      {"", ""},
  };
  for (const auto& [phone, digits] : cases) EXPECT_EQ(messages::normalize_whatsapp_phone(phone), digits) << phone;
}

TEST(WhatsApp, ClientGreetingLink) {
  EXPECT_EQ(client_greeting("Ana", "Loja X"), "Olá, Ana! Aqui é da Loja X.");
  EXPECT_EQ(client_greeting("", "Loja X"), "Olá, cliente! Aqui é da Loja X.");
  ClientEntry entry;
  entry.name = "Ana";
  entry.phone = "(11) 98765-4321";
  EXPECT_EQ(client_whatsapp_url(entry, "Loja"),
            std::string(messages::WHATSAPP_CLICK_TO_CHAT_URL) +
                "/5511987654321?text=Ol%C3%A1%2C%20Ana%21%20Aqui%20%C3%A9%20da%20Loja.");
  // The bare number gets its country code here as well. "/" and "~" stay as they are in the text,
  // while the space and the line break are encoded.
  EXPECT_EQ(messages::whatsapp_url("11987654321", "a b\n/~"), "https://wa.me/5511987654321?text=a%20b%0A/~");
  entry.phone = "não tem";
  // A phone without digits gives an empty text instead of a link that leads nowhere.
  EXPECT_EQ(client_whatsapp_url(entry, "Loja"), "");
}

// The list writes every row's link from parts encoded once: the same text as the link made whole.
TEST(WhatsApp, ListLinksAreTheClientLinks) {
  const struct {
    std::string name, phone;
  } clients[] = {{"Ana", "(11) 98765-4321"},
                 {"", "11 98765-4321"},
                 {"João & Cia / 100% ~ç", "0044 20 7946 0958"},
                 {"Sem telefone", "não tem"},
                 {"Ana", ""}};
  for (const std::string company : {"Loja", "Assistência Técnica & Cia. #1", ""}) {
    const ClientWhatsAppLinks links(company);
    // One string is reused for all rows, so write() has to replace its content. Starting from
    // leftover text catches a version that appends, or one that leaves the previous link in place
    // for a client without a phone.
    std::string url = "leftover text of an earlier row";
    for (const auto& c : clients) {
      ClientEntry entry;
      entry.name = c.name;
      entry.phone = c.phone;
      links.write(entry, url);
      EXPECT_EQ(url, client_whatsapp_url(entry, company)) << c.name << " | " << c.phone << " | " << company;
    }
  }
}

}  // namespace
}  // namespace zv::clients
