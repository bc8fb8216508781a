// What forms and lists share beyond reading fields: a refused form shown again as typed, and the
// way back to a filtered list after a save made from one of its rows.
#pragma once
#include "app/web/app.h"

#include <cstdint>
#include <initializer_list>
#include <string>

namespace zv::web {

// The form's fields as typed, the first value of each name: {"name": "Tela", ...}.
json typed_values(const Request& request);

// Adds to the page values of a refused form `typed` (the fields as typed) and `refused_field`
// (the field the notice belongs beside; empty when it belongs to the whole form). Templates fill
// their fields from `typed` when it is there; static/js/inputs.js puts the notice beside the
// field and focuses it.
void mark_refused(const Request& request, json& values, const std::string& field);

// The page rendered again after a refusal, answered 400 (a redirect would lose what was typed).
Response render_refused(Request& request, const std::string& template_name, json values, const std::string& field);

// Row actions of a list carry the list's filter in the field `back` ("q=tela&category=Peça",
// written by the list from `list_query`). The redirect after the save returns to the list with the
// filter's own fields (`keys`; anything else in `back` is dropped) and `saved=<id>`, which
// highlights the row and brings it into view. Without a `back` field: the plain list.
Response back_to_list(const Request& request, const std::string& endpoint, int64_t saved_id,
                      std::initializer_list<const char*> keys);

// The list page's own filter as a query string for its rows' `back` field (without `saved`).
std::string list_query(const Request& request);

}  // namespace zv::web
