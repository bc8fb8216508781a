#include "app/messages/render.h"

#include "app/core/text.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace zv::messages {
namespace {

std::string text_of(const store::json& order, const char* key) {
  const auto it = order.find(key);
  if (it == order.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// "000042": at least six digits, as every text writes order numbers.
std::string padded_order_number(const store::json& order) {
  const auto it = order.find("os_number");
  long long number = 0;
  if (it != order.end() && it->is_number()) number = it->get<long long>();
  else if (it != order.end() && it->is_string()) number = core::parse_int(it->get<std::string>(), 0);
  char text[32];
  std::snprintf(text, sizeof text, "%06lld", number);
  return text;
}

std::string device_name(const std::string& brand, const std::string& model) {
  const std::string b = core::trim(brand);
  const std::string m = core::trim(model);
  if (b.empty() && m.empty()) return "aparelho";
  if (b.empty()) return m;
  if (m.empty()) return b;
  return b + " " + m;
}

void replace_all(std::string& text, const std::string& placeholder, const std::string& value) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, from)) {
    out.append(text, from, at - from);
    out += value;
    from = at + placeholder.size();
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string render_customer_message(const std::string& template_text, const store::json& order,
                                    const store::Settings& settings) {
  const std::string name = text_of(order, "client_name");
  const std::string brand = text_of(order, "brand");
  const std::string model = text_of(order, "model");
  // In this order: each replacement runs over the text the earlier ones left.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"{nome}", name.empty() ? "cliente" : name},
      {"{os}", padded_order_number(order)},
      {"{aparelho}", device_name(brand, model)},
      {"{marca}", brand},
      {"{modelo}", model},
      {"{link_avaliacao}", store::setting_or(settings, "google_review_url")},
      {"{telefone_loja}", store::setting_or(settings, "company_phone")},
      {"{empresa}", store::setting_or(settings, "company_name", DEFAULT_COMPANY_NAME)},
  };
  std::string text = template_text;
  for (const auto& [placeholder, value] : values) replace_all(text, placeholder, value);
  return core::trim(text);
}

}  // namespace zv::messages
