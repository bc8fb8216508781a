// The text of a customer message: a template from the settings with the order's placeholders filled.
#pragma once
#include "app/store/db.h"
#include "app/store/settings.h"

#include <string>

namespace zv::messages {

// Replaces {nome}, {os}, {aparelho}, {marca}, {modelo}, {link_avaliacao}, {telefone_loja} and
// {empresa} one after another, each everywhere in the text so far (so a placeholder inside a value
// inserted earlier is replaced too), keeps any other text in braces, and trims the result. The order
// row needs client_name, os_number, brand and model; the settings give the shop's values.
std::string render_customer_message(const std::string& template_text, const store::json& order,
                                    const store::Settings& settings);

}  // namespace zv::messages
