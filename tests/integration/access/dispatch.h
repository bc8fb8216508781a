// Runs one request through the application's router and keeps the request, so that a test can
// read the notices the pipeline left in the session.
#pragma once
#include "support/test_support.h"

#include <optional>
#include <string>

namespace zv::test {

struct Outcome {
  web::Response response;
  web::Request request;

  std::string location() const {
    for (const auto& [name, value] : response.headers)
      if (name == "Location") return value;
    return "";
  }
  // The notices still queued (not yet shown on a page), as [category, text] pairs.
  nlohmann::json notices() const {
    auto it = request.session.data.find("_flashes");
    return it == request.session.data.end() ? nlohmann::json::array() : *it;
  }
  bool has_notice(const std::string& text) const {
    for (const auto& notice : notices())
      if (notice.size() == 2 && notice[1] == text) return true;
    return false;
  }
};

inline Outcome dispatch(const std::string& method, const std::string& path, std::optional<int64_t> user_id,
                        const Fields& form = {}) {
  Outcome outcome;
  outcome.request.method = method;
  outcome.request.path = path;
  for (const auto& [name, value] : form) outcome.request.form.add(name, value);
  if (user_id) outcome.request.session.set_user_id(*user_id);
  outcome.response = web::app().dispatch(outcome.request);
  return outcome;
}

}  // namespace zv::test
