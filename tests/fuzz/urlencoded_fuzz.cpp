// Fuzzes the reader of query strings and url-encoded forms: any bytes give fields whose names and
// values are valid UTF-8, and never more fields than the text has pairs.
#include "app/core/text.h"
#include "app/web/http.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  zv::web::FieldList fields;
  zv::web::parse_urlencoded(text, fields);
  const size_t pairs = static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1;
  if (fields.items().size() > pairs) std::abort();
  for (const auto& [name, value] : fields.items())
    if (!zv::core::valid_utf8(name) || !zv::core::valid_utf8(value)) std::abort();
  return 0;
}
