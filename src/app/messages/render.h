// Customer message texts: a template from the settings with the order's placeholders filled in.
#pragma once
#include "app/store/db.h"
#include "app/store/settings.h"

#include <string>

namespace zv::messages {

// The company name a message uses when the setting is missing altogether (a stored empty name stays empty).
inline constexpr const char* DEFAULT_COMPANY_NAME = "Minha Assistência Técnica";

// Replaces {nome}, {os}, {aparelho}, {marca}, {modelo}, {link_avaliacao}, {telefone_loja} and {empresa},
// one after another over the whole text, so a placeholder inside a value inserted earlier is replaced
// too; other text in braces stays. The result is trimmed. `order` needs client_name, os_number, brand
// and model (absent or null counts as empty); `settings` gives the review link, the shop's phone and
// the company name.
std::string render_customer_message(const std::string& template_text, const store::json& order,
                                    const store::Settings& settings);

}  // namespace zv::messages
