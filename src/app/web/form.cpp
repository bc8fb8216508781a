/*
 * Turns posted form fields into text, numbers and switches under rules the caller passes per
 * field. Both number readers take the same path: parse, refuse what cannot be stored, fall back
 * when nothing was read, clamp, then check the optional limit.
 */
#include "app/web/form.h"

#include <algorithm>

namespace zv::web {

std::string read_text(const FieldList& fields, std::string_view name, const TextRule& rule,
                      const std::string& current) {
  const std::optional<std::string> posted = fields.find(std::string(name));
  // An absent field keeps the current text if either rule says Default, so if_blank alone is
  // enough.
  if (!posted) return rule.if_absent == Keep::Default || rule.if_blank == Keep::Default ? current : "";
  std::string text = rule.clean ? rule.clean(*posted) : *posted;
  // Tested after cleaning, so text that cleaning empties counts as blank too.
  if (text.empty() && rule.if_blank == Keep::Default) return current;
  return text;
}

namespace {

// Too long or out of range: refused, naming the limit when the field has one.
void refuse_unstorable(core::NumberText kind, const core::Limit* limit) {
  if (kind == core::NumberText::TooLong) throw UserError(NUMBER_TOO_LONG);
  if (kind == core::NumberText::OutOfRange) throw UserError(limit ? limit->notice : NUMBER_OUT_OF_RANGE);
}

}  // namespace

int64_t read_whole(const FieldList& fields, std::string_view name, const WholeRule& rule, int64_t current) {
  const core::WholeText read = core::read_whole_text(fields.find(std::string(name)));
  refuse_unstorable(read.kind, rule.limit);
  const int64_t value = read.kind == core::NumberText::Read ? read.value : rule.fallback.value_or(current);
  // The fallback is clamped as well: with min 1, a fallback of 0 gives 1. Needs min <= max.
  const int64_t clamped = std::clamp(value, rule.min, rule.max);
  if (rule.limit) core::check_limit(static_cast<double>(clamped), *rule.limit);
  return clamped;
}

double read_decimal(const FieldList& fields, std::string_view name, const DecimalRule& rule) {
  std::optional<std::string> posted = fields.find(std::string(name));
  // Replaces only a missing field; one posted blank still goes to the parser as it is.
  if (!posted && rule.if_absent) posted = rule.if_absent;
  const core::DecimalText read = core::read_decimal_text(posted);
  refuse_unstorable(read.kind, rule.limit);
  const double value = std::clamp(read.kind == core::NumberText::Read ? read.value : 0.0, rule.min, rule.max);
  if (rule.limit) core::check_limit(value, *rule.limit);
  return value;
}

bool read_switch(const FieldList& fields, std::string_view name) {
  const std::optional<std::string> posted = fields.find(std::string(name));
  // Browsers omit unticked checkboxes, so absence means off.
  return posted && *posted == "1";
}

}  // namespace zv::web
