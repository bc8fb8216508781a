// Fuzzes the number readers of forms and settings, and the UTF-8 repair: any bytes must be read
// without a crash, in time linear in their length, and the answers must keep their promises.
#include "app/core/errors.h"
#include "app/core/limits.h"
#include "app/core/text.h"
#include "app/web/form.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Feeds one input text to the number readers, the form readers and the UTF-8 repair, and aborts
// when a result breaks its range or two functions disagree. The form readers may refuse the text
// with a UserError; another exception escapes and ends the run.
void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zv;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const core::DecimalText decimal = core::read_decimal_text(text);
  if (decimal.kind == core::NumberText::Read)
    check(std::isfinite(decimal.value) && std::fabs(decimal.value) <= core::MAX_EXACT_DECIMAL);
  // The short form must agree with the detailed one, giving 0.0 for whatever was not read.
  check(core::parse_decimal(text) == (decimal.kind == core::NumberText::Read ? decimal.value : 0.0));
  if (const auto plain = core::read_plain_decimal(text)) check(std::fabs(*plain) <= core::MAX_EXACT_DECIMAL);

  const core::WholeText whole = core::read_whole_text(text);
  check(core::parse_int(text, 7) == (whole.kind == core::NumberText::Read ? whole.value : 7));
  // Length is judged after trimming, so surrounding blanks alone do not demand TooLong.
  if (core::trim(text).size() > core::MAX_NUMBER_CHARACTERS)
    check(decimal.kind == core::NumberText::TooLong && whole.kind == core::NumberText::TooLong);

  web::FieldList form;
  form.add("n", text);
  try {
    const int64_t quantity = web::read_whole(form, "n", {.min = 0, .limit = &core::QUANTITY_LIMIT});
    check(quantity >= 0 && quantity <= core::QUANTITY_LIMIT.most);
  } catch (const UserError&) {
  }
  try {
    const double amount = web::read_decimal(form, "n");
    check(std::fabs(amount) <= static_cast<double>(core::AMOUNT_LIMIT.most));
  } catch (const UserError&) {
  }

  const std::string repaired = core::repair_utf8(text);
  check(core::valid_utf8(repaired));
  // Repairing twice changes nothing more, and the next check requires text to stay untouched
  // exactly when it was already valid.
  check(core::repair_utf8(repaired) == repaired);
  check(core::valid_utf8(text) == (repaired == text));
  return 0;
}
