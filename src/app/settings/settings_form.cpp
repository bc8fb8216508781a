/*
 * Turns the posted settings form into key and text pairs ready to be stored. One table lists each
 * field with its kind and bounds; read_settings_form walks it in order and read_field picks the
 * reader for the kind. Numbers are read, checked and written back as text, so what is stored is
 * the parsed value and not the typed one. The logo is not in the table: its setting is added by
 * the caller.
 */
#include "app/settings/settings_form.h"

#include "app/core/limits.h"
#include "app/core/money.h"
#include "app/web/form.h"

#include <limits>

namespace zv::settings {
namespace {

enum class Field { Text, Whole, Real, Switch };

// Rows are filled by position, so whole numbers spell out -1 and "" just to reach the limit. A new
// member belongs at the end, or the rows below shift.
struct FieldRule {
  const char* key;
  Field kind;
  int64_t fallback = 0;      // whole numbers: the value for empty or unreadable text
  int64_t minimum = 0;       // whole numbers and reals: the lower bound
  double maximum = -1;       // reals: the upper bound, negative for none
  const char* absent = "";   // reals: the text parsed when the field is missing from the form
  const core::Limit* limit = nullptr;  // numbers beyond it are refused; reals without one: money
};

// The order here is the order of reading, and so decides which of several wrong fields is
// reported. For example, default_sale_discount_percent is held to 0 to 100 and is parsed from "5"
// when the form lacks it.
const std::vector<FieldRule> FIELDS = {
    {"company_name", Field::Text},
    {"company_legal_name", Field::Text},
    {"company_cnpj", Field::Text},
    {"company_phone", Field::Text},
    {"company_email", Field::Text},
    {"company_address", Field::Text},
    {"company_document_footer", Field::Text},
    {"default_warranty_days", Field::Whole, 90, 0, -1, "", &core::DAYS_LIMIT},
    {"warranty_covered_text", Field::Text},
    {"warranty_not_covered_text", Field::Text},
    {"default_delivery_days", Field::Whole, 2, 0, -1, "", &core::DAYS_LIMIT},
    {"default_minimum_stock", Field::Whole, 2, 0, -1, "", &core::QUANTITY_LIMIT},
    {"default_sale_discount_percent", Field::Real, 0, 0, 100, "5", &core::PERCENT_LIMIT},
    {"max_sale_discount_percent", Field::Real, 0, 0, 100, "0", &core::PERCENT_LIMIT},
    {"storage_fee_enabled", Field::Switch},
    {"storage_grace_days", Field::Whole, 30, 1, -1, "", &core::DAYS_LIMIT},
    {"storage_fee_percent", Field::Real, 0, 0, -1, "0", &core::PERCENT_LIMIT},
    {"storage_fee_text", Field::Text},
    {"google_review_url", Field::Text},
    {"review_delay_days", Field::Whole, 3, 0, -1, "", &core::DAYS_LIMIT},
    {"ready_message_template", Field::Text},
    {"review_message_template", Field::Text},
};

std::string read_field(const web::FieldList& form, const FieldRule& rule) {
  switch (rule.kind) {
    case Field::Text:
      return web::read_text(form, rule.key);
    case Field::Switch:
      return web::read_switch(form, rule.key) ? "1" : "0";
    case Field::Whole:
      return std::to_string(
          web::read_whole(form, rule.key, {.fallback = rule.fallback, .min = rule.minimum, .limit = rule.limit}));
    case Field::Real: {
      // A negative maximum becomes infinity, so storage_fee_percent has no upper bound of its own
      // here, but PERCENT_LIMIT is still passed for it.
      const double maximum = rule.maximum >= 0 ? rule.maximum : std::numeric_limits<double>::infinity();
      const double minimum = static_cast<double>(rule.minimum);
      return core::real_text(web::read_decimal(form, rule.key, {.if_absent = rule.absent,
                                                           .min = minimum,
                                                           .max = maximum,
                                                           .limit = rule.limit ? rule.limit : &core::AMOUNT_LIMIT}));
    }
  }
  return "";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_settings_form(const web::FieldList& form,
                                                                    std::string* refused_key) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const FieldRule& rule : FIELDS) {
    // Set before the read, because a refusal leaves by exception: the caller then finds the key of
    // the first refused field, and the later ones are not read. After a full pass it is cleared.
    if (refused_key) *refused_key = rule.key;
    values.emplace_back(rule.key, read_field(form, rule));
  }
  if (refused_key) refused_key->clear();
  return values;
}

}  // namespace zv::settings
