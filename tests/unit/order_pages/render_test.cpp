// The customer message text: placeholders filled one after another, other braces kept, trimmed.
#include "app/messages/render.h"

#include <gtest/gtest.h>

namespace zv::messages {
namespace {

using store::json;

// Runs a table of templates through render_customer_message and compares the whole text. The rows
// show that placeholders are filled in a fixed order: a client named "Loja {empresa}" still gets
// its {empresa} filled, while a company named "{nome}" keeps it, since {nome} has had its turn by
// then. Order numbers are padded to six digits (42 gives 000042) and longer ones are kept whole.
TEST(RenderCustomerMessage, FillsThePlaceholdersInOrder) {
  const std::string ready =
      "Olá, {nome}! Aqui é da {empresa}. Seu {aparelho}, da OS #{os}, está pronto para retirada. Aguardamos você!";
  // {aparelho} joins brand and model and trims the result, while {marca} and {modelo} keep stored
  // spaces; with neither value the word "aparelho" stands in.
  const json ana = {{"client_name", "Ana"}, {"os_number", 42}, {"brand", "Samsung"}, {"model", "A12"}};
  // A missing company_name falls back to the default name, but a stored empty one stays empty.
  const store::Settings shop = {{"company_name", "Minha Assistência Técnica"}, {"company_phone", "(11) 3333-4444"},
                                {"google_review_url", "https://g.page/r/x"}};
  const struct {
    const char* name;
    std::string text;
    json order;
    store::Settings settings;
    std::string expected;
  } cases[] = {
      {"the default ready message", ready, ana, shop,
       "Olá, Ana! Aqui é da Minha Assistência Técnica. Seu Samsung A12, da OS #000042, está pronto para retirada. "
       "Aguardamos você!"},
      {"long numbers are not cut", "{os}", {{"os_number", 1234567}}, shop, "1234567"},
      {"blank template", " \n\t ", ana, shop, ""},
      {"empty name, no device", "{nome} {aparelho}", {{"client_name", ""}, {"os_number", 1}}, shop, "cliente aparelho"},
      {"brand and model as stored", "[{marca}|{modelo}|{aparelho}]",
       {{"brand", " Apple "}, {"model", nullptr}, {"os_number", 1}}, shop, "[ Apple ||Apple]"},
      {"model alone", "{aparelho}", {{"brand", ""}, {"model", " G8 "}}, shop, "G8"},
      {"a placeholder inside a value is filled later", "{nome}", {{"client_name", "Loja {empresa}"}}, shop,
       "Loja Minha Assistência Técnica"},
      {"a placeholder inside a later value stays", "{empresa}", ana, {{"company_name", "{nome}"}}, "{nome}"},
      {"unknown braces stay", "{x} {nome} {NOME}", ana, shop, "{x} Ana {NOME}"},
      {"shop values", "{telefone_loja} {link_avaliacao}", ana, shop, "(11) 3333-4444 https://g.page/r/x"},
      {"stored empty company name", "[{empresa}]", ana, {{"company_name", ""}}, "[]"},
      {"missing company name", "[{empresa}]", ana, {}, "[Minha Assistência Técnica]"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_customer_message(c.text, c.order, c.settings), c.expected);
  }
}

}  // namespace
}  // namespace zv::messages
