#include "app/web/form.h"

#include <algorithm>

namespace zv::web {

std::string read_text(const FieldList& fields, std::string_view name, const TextRule& rule,
                      const std::string& current) {
  const std::optional<std::string> posted = fields.find(std::string(name));
  if (!posted) return rule.if_absent == Keep::Default || rule.if_blank == Keep::Default ? current : "";
  std::string text = rule.clean ? rule.clean(*posted) : *posted;
  if (text.empty() && rule.if_blank == Keep::Default) return current;
  return text;
}

int64_t read_whole(const FieldList& fields, std::string_view name, const WholeRule& rule, int64_t current) {
  const int64_t value = core::parse_int(fields.find(std::string(name)), rule.fallback.value_or(current));
  return std::clamp(value, rule.min, rule.max);
}

double read_decimal(const FieldList& fields, std::string_view name, const DecimalRule& rule) {
  std::optional<std::string> posted = fields.find(std::string(name));
  if (!posted && rule.if_absent) posted = rule.if_absent;
  return std::clamp(core::parse_decimal(posted), rule.min, rule.max);
}

bool read_switch(const FieldList& fields, std::string_view name) {
  const std::optional<std::string> posted = fields.find(std::string(name));
  return posted && *posted == "1";
}

}  // namespace zv::web
