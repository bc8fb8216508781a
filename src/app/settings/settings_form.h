// The company settings form: every field read and bounded by its rule.
#pragma once
#include "app/web/http.h"

#include <string>
#include <utility>
#include <vector>

namespace zv::settings {

// (key, value) for every field of the settings form, in form order, read and bounded. A field
// refused (UserError) leaves its key in `refused_key` when one is given.
std::vector<std::pair<std::string, std::string>> read_settings_form(const web::FieldList& form,
                                                                    std::string* refused_key = nullptr);

}  // namespace zv::settings
