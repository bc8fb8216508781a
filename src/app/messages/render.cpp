/*
 * Gathers one value per placeholder from the order row and the settings. It then substitutes them
 * in list order and trims the outcome. The row helpers turn absent or null fields into empty text,
 * which the name and device fallbacks test for.
 */
#include "app/messages/render.h"

#include "app/core/text.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace zv::messages {
namespace {

std::string text_of(const store::json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return it->dump();
}

// Pads to six digits, so 42 becomes 000042, while 1234567 keeps its seven digits; a value that is
// not a number goes through text_of unpadded.
std::string padded_number(const store::json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return text_of(row, key);
  char text[32];
  std::snprintf(text, sizeof text, "%06lld", static_cast<long long>(it->get<int64_t>()));
  return text;
}

void replace_all(std::string& text, const std::string& placeholder, const std::string& value) {
  // The search resumes after the inserted value, so a value containing its own placeholder cannot
  // loop forever.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

}  // namespace

std::string render_customer_message(const std::string& template_text, const store::json& order,
                                    const store::Settings& settings) {
  const std::string brand = text_of(order, "brand");
  const std::string model = text_of(order, "model");
  std::string device = core::trim(brand);
  const std::string trimmed_model = core::trim(model);
  // The space goes in only after a brand: a blank brand with model A10 gives A10.
  if (!trimmed_model.empty()) device += (device.empty() ? "" : " ") + trimmed_model;
  if (device.empty()) device = "aparelho";
  std::string name = text_of(order, "client_name");
  if (name.empty()) name = "cliente";

  // Order matters: {nome} inside the company name stays as it is, because its pass is already
  // over.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"{nome}", name},
      {"{os}", padded_number(order, "os_number")},
      {"{aparelho}", device},
      {"{marca}", brand},
      {"{modelo}", model},
      {"{link_avaliacao}", store::setting_or(settings, "google_review_url")},
      {"{telefone_loja}", store::setting_or(settings, "company_phone")},
      {"{empresa}", store::setting_or(settings, "company_name", "Minha Assistência Técnica")},
  };
  std::string text = template_text;
  for (const auto& [placeholder, value] : values) replace_all(text, placeholder, value);
  return core::trim(text);
}

}  // namespace zv::messages
