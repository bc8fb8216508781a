#include "app/settings/company.h"

#include "app/core/money.h"
#include "app/web/parsers.h"

#include <algorithm>
#include <cmath>

namespace zv::settings {
namespace {

enum class Field { Text, Whole, Real, Switch };

struct FieldRule {
  const char* key;
  Field kind;
  int64_t fallback = 0;      // whole numbers: the value for empty or unreadable text
  int64_t minimum = 0;       // whole numbers and reals: the lower bound
  double maximum = -1;       // reals: the upper bound, negative for none
  const char* absent = "";   // reals: the text parsed when the field is missing from the form
};

const std::vector<FieldRule> FIELDS = {
    {"company_name", Field::Text},
    {"company_legal_name", Field::Text},
    {"company_cnpj", Field::Text},
    {"company_phone", Field::Text},
    {"company_email", Field::Text},
    {"company_address", Field::Text},
    {"company_document_footer", Field::Text},
    {"default_warranty_days", Field::Whole, 90, 0},
    {"warranty_covered_text", Field::Text},
    {"warranty_not_covered_text", Field::Text},
    {"default_delivery_days", Field::Whole, 2, 0},
    {"default_minimum_stock", Field::Whole, 2, 0},
    {"default_sale_discount_percent", Field::Real, 0, 0, 100, "5"},
    {"max_sale_discount_percent", Field::Real, 0, 0, 100, "0"},
    {"storage_fee_enabled", Field::Switch},
    {"storage_grace_days", Field::Whole, 30, 1},
    {"storage_fee_percent", Field::Real, 0, 0, -1, "0"},
    {"storage_fee_text", Field::Text},
    {"google_review_url", Field::Text},
    {"review_delay_days", Field::Whole, 3, 0},
    {"ready_message_template", Field::Text},
    {"review_message_template", Field::Text},
};

std::string read_field(const web::FieldList& form, const FieldRule& rule) {
  const std::optional<std::string> posted = form.find(rule.key);
  switch (rule.kind) {
    case Field::Text:
      return web::trim(posted.value_or(""));
    case Field::Switch:
      return posted && *posted == "1" ? "1" : "0";
    case Field::Whole:
      return std::to_string(std::max(web::parse_int(posted, rule.fallback), rule.minimum));
    case Field::Real: {
      double value = web::parse_decimal(posted ? posted : std::optional<std::string>(rule.absent));
      if (!std::isfinite(value)) value = 0.0;
      value = std::max(static_cast<double>(rule.minimum), value);
      if (rule.maximum >= 0) value = std::min(rule.maximum, value);
      return core::real_text(value);
    }
  }
  return "";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_settings_form(const web::FieldList& form) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const FieldRule& rule : FIELDS) values.emplace_back(rule.key, read_field(form, rule));
  return values;
}

std::optional<std::string> logo_extension(const std::string& uploaded_name) {
  const std::string reduced = web::secure_filename(uploaded_name);
  const size_t dot = reduced.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  const std::string extension = web::lower_ascii(reduced.substr(dot));
  if (extension == ".png" || extension == ".jpg" || extension == ".jpeg" || extension == ".webp") return extension;
  return std::nullopt;
}

std::optional<std::filesystem::path> uploaded_logo_path(const std::filesystem::path& upload_dir,
                                                        const std::string& setting_value) {
  const std::string name = web::trim(setting_value);
  // The setting is only ever written as a plain file name; anything else is not followed.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos)
    return std::nullopt;
  const std::filesystem::path path = upload_dir / name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return std::nullopt;
  return path;
}

}  // namespace zv::settings
