/*
 * Supports both ends of a form post: a refusal renders the page again with the typed fields added
 * to its values, and a save redirects to the list. The text list_query writes from a page's query
 * comes back in the `back` field, where back_to_list parses it as urlencoded fields.
 */
#include "app/web/form_pages.h"

#include "app/core/text.h"

#include <algorithm>

namespace zv::web {

json typed_values(const Request& request) {
  json typed = json::object();
  for (const auto& [name, value] : request.form.items()) {
    // Later repeats are skipped, so a=1&a=2 gives {"a": "1"}, the value FieldList::get would
    // return.
    if (!typed.contains(name)) typed[name] = value;
  }
  return typed;
}

void mark_refused(const Request& request, json& values, const std::string& field) {
  values["typed"] = typed_values(request);
  values["refused_field"] = field;
}

Response render_refused(Request& request, const std::string& template_name, json values, const std::string& field) {
  mark_refused(request, values, field);
  return render(request, template_name, std::move(values), 400);
}

Response back_to_list(const Request& request, const std::string& endpoint, int64_t saved_id,
                      std::initializer_list<const char*> keys) {
  // Not sent from a list page (an older page, a script): the plain list.
  if (!request.form.has("back")) return redirect_to(endpoint);
  FieldList back;
  parse_urlencoded(request.form.get("back"), back);
  json params = json::object();
  for (const char* key : keys) {
    const std::string value = back.get(key);
    if (!value.empty()) params[key] = value;
  }
  // Set after the loop, so the new id wins even if `keys` names `saved`.
  params["saved"] = saved_id;
  return Response::redirect(url_for(endpoint, params));
}

std::string list_query(const Request& request) {
  std::string query;
  for (const auto& [name, value] : request.query.items()) {
    // ?q=tela&category=&saved=7 becomes q=tela.
    if (name == "saved" || value.empty()) continue;
    if (!query.empty()) query += '&';
    query += core::percent_encode(name) + '=' + core::percent_encode(value);
  }
  return query;
}

}  // namespace zv::web
