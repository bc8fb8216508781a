// Phone numbers for WhatsApp, the message texts and the chat links.
#include "app/messages/render.h"
#include "app/messages/whatsapp.h"
#include "app/store/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::messages {
namespace {

// 11 digits are an area code and mobile number, 10 an area code and landline, and both gain 55 in
// front; 9 digits are returned as they are. Two leading zeros mean that a country code follows:
// they are dropped and nothing is added, so 00 1 212 555 0100 gives 12125550100 although that has
// 11 digits.
TEST(WhatsAppPhone, NormalisesToDigitsWithTheCountryCode) {
  struct Case {
    std::string phone;
    std::string digits;
  };
  const std::vector<Case> cases = {
      {"(11) 98765-4321", "5511987654321"},
      {"0055 11 98765-4321", "5511987654321"},
      {"98765-4321", "987654321"},            // 9 digits: left as typed
      {"(11) 3333-4444", "551133334444"},     // a landline with area code
      {"+55 11 98765-4321", "5511987654321"},
      {"55 11 98765-4321", "5511987654321"},  // 13 digits: already carries the country code
      {"00 1 212 555 0100", "12125550100"},   // dialled abroad: keeps its own country code
      {"00 351 912 345 678", "351912345678"},
      {"001", "1"},
      {"sem número", ""},
      {"", ""},
      {"123", "123"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_whatsapp_phone(c.phone), c.digits) << c.phone;
}

// Escapes go byte by byte over the UTF-8 text, so á becomes %C3%A1, and a space becomes %20, not a
// plus sign. The slash, tilde, underscore, dot and hyphen pass as they are, but the colon does
// not. A phone without digits gives an empty link whatever the text.
TEST(WhatsAppLink, EncodesTheTextAndKeepsSlashAndTilde) {
  struct Case {
    std::string phone;
    std::string text;
    std::string url;
  };
  const std::string base = std::string(WHATSAPP_CLICK_TO_CHAT_URL) + "/5511987654321?text=";
  const std::vector<Case> cases = {
      {"(11) 98765-4321", "a b", base + "a%20b"},
      {"(11) 98765-4321", "linha 1\nlinha 2", base + "linha%201%0Alinha%202"},
      {"(11) 98765-4321", "Olá, você", base + "Ol%C3%A1%2C%20voc%C3%AA"},
      {"(11) 98765-4321", "https://g.page/r/x~y_z.-", base + "https%3A//g.page/r/x~y_z.-"},
      {"(11) 98765-4321", "100% & #1 +?=", base + "100%25%20%26%20%231%20%2B%3F%3D"},
      {"sem telefone", "Olá", ""},
      {"", "Olá", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(whatsapp_url(c.phone, c.text), c.url) << c.text;
}

// brand and model are JSON values, not strings, so that a case can pass null as well as text.
store::json order(const std::string& name, int64_t number, const store::json& brand, const store::json& model) {
  return {{"client_name", name}, {"os_number", number}, {"brand", brand}, {"model", model}};
}

// Placeholders are replaced one kind after another, each pass running over the text left by the
// one before. {nome} goes before {empresa} and {os}, so a name holding those is filled in as well,
// while a {nome} brought in by the company name comes too late and stays.
TEST(CustomerMessage, RendersThePlaceholdersInOrder) {
  const std::string ready_template =
      "Olá, {nome}! Aqui é da {empresa}. Seu {aparelho}, da OS #{os}, está pronto para retirada. Aguardamos você!";
  const store::Settings shop = {{"company_name", "Minha Assistência Técnica"},
                                {"company_phone", "(11) 3333-4444"},
                                {"google_review_url", "https://g.page/r/loja"}};
  struct Case {
    const char* what;
    std::string template_text;
    store::json order;
    store::Settings settings;
    std::string expected;
  };
  // {marca} keeps the blanks of the stored brand while {aparelho} is trimmed; the bar that ends
  // that template guards the last blank from the trim of the whole text. A missing company name
  // falls back to the default, and a stored empty one does not. Order numbers are padded to six
  // digits and longer ones are kept whole.
  const std::vector<Case> cases = {
      {"the default ready template", ready_template, order("Ana", 42, "Samsung", "A12"),
       {{"company_name", "Minha Assistência Técnica"}},
       "Olá, Ana! Aqui é da Minha Assistência Técnica. Seu Samsung A12, da OS #000042, está pronto para retirada. "
       "Aguardamos você!"},
      {"a placeholder inside an inserted value is replaced too", "{nome}: {os}",
       order("Ana {empresa} {os}", 7, "", ""), shop, "Ana Minha Assistência Técnica 000007: 000007"},
      {"a placeholder inserted by a later one stays", "{empresa}",
       order("Ana", 1, "", ""), {{"company_name", "Loja {nome}"}}, "Loja {nome}"},
      {"unknown braces stay", "{Nome} {cliente} {os} {} {nome", order("Ana", 1, "", ""), shop,
       "{Nome} {cliente} 000001 {} {nome"},
      {"no brand and model", "{aparelho}|{marca}|{modelo}", order("Ana", 1, "", nullptr), shop, "aparelho||"},
      {"brand alone, trimmed", "{aparelho}|{marca}|", order("Ana", 1, "  Motorola ", "  "), shop,
       "Motorola|  Motorola |"},
      {"model alone", "{aparelho}", order("Ana", 1, nullptr, "iPhone 11"), shop, "iPhone 11"},
      {"an empty name", "Olá, {nome}!", order("", 1, "", ""), shop, "Olá, cliente!"},
      {"no name at all", "Olá, {nome}!", store::json{{"os_number", 1}}, shop, "Olá, cliente!"},
      {"long order numbers", "#{os}", order("Ana", 1234567, "", ""), shop, "#1234567"},
      {"every shop setting", "{link_avaliacao} {telefone_loja} {empresa}", order("Ana", 1, "", ""), shop,
       "https://g.page/r/loja (11) 3333-4444 Minha Assistência Técnica"},
      {"a missing company name", "{empresa}", order("Ana", 1, "", ""), {}, "Minha Assistência Técnica"},
      {"a stored empty company name", "[{empresa}]", order("Ana", 1, "", ""), {{"company_name", ""}}, "[]"},
      {"missing settings give empty text", "[{link_avaliacao}{telefone_loja}]", order("Ana", 1, "", ""), {}, "[]"},
      {"every occurrence", "{nome} {nome}", order("Ana", 1, "", ""), shop, "Ana Ana"},
      {"trimmed", "  \n Olá {nome} \t\n", order("Ana", 1, "", ""), shop, "Olá Ana"},
      {"only white space", " \n\t ", order("Ana", 1, "", ""), shop, ""},
      {"an empty template", "", order("Ana", 1, "", ""), shop, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(render_customer_message(c.template_text, c.order, c.settings), c.expected) << c.what;
}

}  // namespace
}  // namespace zv::messages
