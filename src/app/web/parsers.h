// The display filters for money and dates; the text readers come from core.
#pragma once
#include "app/core/text.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace zv::web {

// The number and text readers live in core, beside the rest of the shared vocabulary.
using core::lower_ascii;
using core::parse_decimal;
using core::parse_int;
using core::percent_decode;
using core::percent_encode;
using core::secure_filename;
using core::trim;

// "R$ 1.234,56" for numbers and plain-decimal texts; anything else counts as 0.
std::string brl_filter(const nlohmann::json& value);
// The value of a money field: a number as "1.234,56" (no currency), text as it was typed (a form
// shown again after a refusal), nothing as empty.
std::string money_field_filter(const nlohmann::json& value);
// A count as people read it: 3996 -> "3.996"; anything but a whole number as it is.
std::string thousands_filter(const nlohmann::json& value);
// "05/01/2026" (with " 09:12" when include_time) for ISO dates; "-" for empty; other text unchanged.
std::string brdate_filter(const nlohmann::json& value, bool include_time = false);

}  // namespace zv::web
