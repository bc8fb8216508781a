// The one rule by which the quick-find compares names: case and accents do not count.
#pragma once
#include <string>
#include <string_view>

namespace zv::search {

// Lower case without accents or other combining marks: "João" -> "joao", "AÇÚCAR" -> "acucar",
// "Ângela" -> "angela". Letters that are not a base letter with marks ("ß", "ø") stay as they are
// lower-cased. Invalid UTF-8 bytes become U+FFFD.
std::string fold_for_search(std::string_view text);

}  // namespace zv::search
