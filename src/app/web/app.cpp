#include "app/web/app.h"

#include "app/core/clock.h"
#include "app/core/constants.h"
#include "app/core/errors.h"
#include "app/store/data_version.h"
#include "app/store/db.h"
#include "app/store/errors.h"
#include "app/store/settings.h"
#include "app/web/parsers.h"

#include <spdlog/spdlog.h>

#include <sstream>

namespace zv::web {
namespace {

// See set_app() in app.h for who sets it and when.
const App* instance = nullptr;
// Each serving thread's own request, for the length of a dispatch.
thread_local Request* active_request = nullptr;

struct Segment {
  enum Kind { Literal, Text, Integer, Path } kind;
  std::string value;  // literal text, or the parameter name
};

// "/os/12" -> "", "os", "12"; a path ending in "/" ends in an empty part; an empty path has none.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  size_t start = 0;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    parts.emplace_back(path, start, slash - start);
    start = slash + 1;
  }
  parts.emplace_back(path, start);
  return parts;
}

std::string param_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

// Sets the thread's current request for the length of a dispatch.
struct ActiveRequest {
  explicit ActiveRequest(Request& r) : previous(active_request) { active_request = &r; }
  ~ActiveRequest() { active_request = previous; }
  Request* previous;
};

const tmpl::Value& first_arg(const tmpl::CallArgs& args) {
  static const tmpl::Value none;
  return args.positional.empty() ? none : args.positional[0];
}

// A keyword argument, or the positional one at `index`.
const tmpl::Value* argument(const tmpl::CallArgs& args, const std::string& name, size_t index) {
  for (const auto& [key, value] : args.keyword)
    if (key == name) return &value;
  return index < args.positional.size() ? &args.positional[index] : nullptr;
}

// Where a refusal that escaped its handler sends the person back to: the page the form was on
// when it is one of the program's own, else the start page.
Response back_to_referring_page(const App& app, const Request& request) {
  const std::string referer = request.header("Referer");
  const std::string own = std::string("http://") + request.header("Host") + "/";
  const Response start_page = Response::redirect(app.url_for("index"));
  if (request.header("Host").empty() || referer.rfind(own, 0) != 0) return start_page;
  const std::string path = referer.substr(own.size() - 1);
  if (path.rfind("//", 0) == 0) return start_page;  // another host, not a path of ours
  return Response::redirect(path);
}

// Every failure that leaves a handler is answered by its kind, the same way on every page.
Response answer_failure(const App& app, Request& request, const Error& failure) {
  switch (failure.kind) {
    case ErrorKind::NotFound:
      return Response::error(404);
    case ErrorKind::Forbidden:
      return Response::error(403);
    case ErrorKind::UserInput:
    case ErrorKind::Conflict:
      flash(request, failure.what(), "error");
      return back_to_referring_page(app, request);
    case ErrorKind::Storage:
    case ErrorKind::Internal:
      break;
  }
  spdlog::error("Erro em {} {}: {}", request.method, request.path, failure.what());
  return Response::error(500);
}

// The desktop window has no back button: a page that is missing or refused is answered with the
// program's own page and its menu, not a bare status line. Anything but a page read keeps the
// plain answer, and so does a failure to render the page or an application that is not the one
// pages render with (a router on its own, in tests).
Response with_error_page(const App& self, Request& request, Response answer) {
  if (!answer.plain_error || request.method != "GET" || (answer.status != 404 && answer.status != 403) ||
      instance != &self)
    return answer;
  try {
    return render(request, "error.html", {{"status", answer.status}}, answer.status);
  } catch (...) {
    return answer;
  }
}

}  // namespace

struct App::CompiledRoute {
  std::vector<Segment> segments;
};

App::App(std::filesystem::path resource_dir)
    : resource_dir_(std::move(resource_dir)),
      templates_(std::make_unique<tmpl::Environment>(resource_dir_ / "templates")) {
  templates_->add_filter("brl", [](const tmpl::CallArgs& args) { return tmpl::Value(brl_filter(first_arg(args))); });
  templates_->add_filter("money_field",
                         [](const tmpl::CallArgs& args) { return tmpl::Value(money_field_filter(first_arg(args))); });
  templates_->add_filter("thousands",
                         [](const tmpl::CallArgs& args) { return tmpl::Value(thousands_filter(first_arg(args))); });
  templates_->add_filter("brdate", [](const tmpl::CallArgs& args) {
    const tmpl::Value* include_time = argument(args, "include_time", 1);
    const bool with_time = include_time && include_time->is_boolean() && include_time->get<bool>();
    return tmpl::Value(brdate_filter(first_arg(args), with_time));
  });
}

void App::route(const std::string& endpoint, const std::string& methods, const std::string& pattern, Handler handler,
                Access access) {
  Route r{endpoint, {}, pattern, std::move(handler), access};
  std::stringstream list(methods);
  for (std::string method; std::getline(list, method, ',');) r.methods.push_back(trim(method));
  auto compiled = std::make_shared<CompiledRoute>();
  for (const std::string& part : split_path(pattern)) {
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      std::string inner = part.substr(1, part.size() - 2);
      const size_t colon = inner.find(':');
      std::string converter = colon == std::string::npos ? "" : inner.substr(0, colon);
      std::string name = colon == std::string::npos ? inner : inner.substr(colon + 1);
      Segment::Kind kind = converter == "int" ? Segment::Integer : converter == "path" ? Segment::Path : Segment::Text;
      compiled->segments.push_back({kind, name});
    } else {
      compiled->segments.push_back({Segment::Literal, part});
    }
  }
  routes_.push_back(std::move(r));
  compiled_.push_back(std::move(compiled));
}

bool App::has_endpoint(const std::string& endpoint) const {
  for (const Route& r : routes_)
    if (r.endpoint == endpoint) return true;
  return false;
}

bool App::has_permission(const std::string& key, const json* user) const {
  if (permission_check_) return permission_check_(key, user);
  if (user) return true;
  return current_user().has_value();
}

namespace {

bool match_route(const std::vector<Segment>& segments, const std::vector<std::string>& parts,
                 std::map<std::string, std::string>& params) {
  size_t i = 0;
  for (size_t s = 0; s < segments.size(); ++s) {
    const Segment& seg = segments[s];
    if (seg.kind == Segment::Path) {
      if (i >= parts.size()) return false;
      std::string rest;
      for (size_t j = i; j < parts.size(); ++j) rest += (j > i ? "/" : "") + parts[j];
      if (rest.empty()) return false;
      params[seg.value] = rest;
      return s + 1 == segments.size();
    }
    if (i >= parts.size()) return false;
    const std::string& part = parts[i++];
    switch (seg.kind) {
      case Segment::Literal:
        if (part != seg.value) return false;
        break;
      case Segment::Integer:
        if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        params[seg.value] = part;
        break;
      default:
        if (part.empty()) return false;
        params[seg.value] = part;
    }
  }
  return i == parts.size();
}

}  // namespace

Response App::dispatch(Request& request) const {
  ActiveRequest active(request);
  const std::vector<std::string> parts = split_path(request.path);
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  const Route* found = nullptr;
  bool path_known = false;
  for (size_t i = 0; i < routes_.size() && !found; ++i) {
    std::map<std::string, std::string> params;
    if (!match_route(compiled_[i]->segments, parts, params)) continue;
    path_known = true;
    for (const std::string& m : routes_[i].methods) {
      if (m != method) continue;
      found = &routes_[i];
      request.path_params = std::move(params);
      break;
    }
  }
  if (!found) return with_error_page(*this, request, Response::error(path_known ? 405 : 404));
  request.endpoint = found->endpoint;
  try {
    if (before_hook_) {
      if (auto refusal = before_hook_(request)) return with_error_page(*this, request, std::move(*refusal));
    }
    if (found->access == Access::SignInRequired && !current_user(request)) return redirect_to("login");
    return with_error_page(*this, request, found->handler(request));
  } catch (...) {
    return with_error_page(*this, request, answer_failure(*this, request, store::classify_current_exception()));
  }
}

std::string App::url_for(const std::string& endpoint, const json& params) const {
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (routes_[i].endpoint != endpoint) continue;
    json rest = params.is_object() ? params : json::object();
    std::string path;
    for (const Segment& seg : compiled_[i]->segments) {
      if (&seg != &compiled_[i]->segments.front()) path += "/";
      if (seg.kind == Segment::Literal) {
        path += seg.value;
        continue;
      }
      auto it = rest.find(seg.value);
      if (it == rest.end()) throw std::invalid_argument("url_for(" + endpoint + "): missing " + seg.value);
      path += percent_encode(param_text(*it), seg.kind == Segment::Path ? "_.-~/" : "_.-~");
      rest.erase(it);
    }
    if (path.empty()) path = "/";
    std::string query;
    for (const auto& [key, value] : rest.items()) {
      if (value.is_null()) continue;
      query += (query.empty() ? "?" : "&") + percent_encode(key) + "=" + percent_encode(param_text(value));
    }
    return path + query;
  }
  throw std::invalid_argument("url_for: unknown endpoint " + endpoint);
}

void App::add_page_value(const std::string& name, PageValueProvider provider) {
  page_values_[name] = std::move(provider);
}

json App::page_values(const std::map<std::string, std::string>& settings) const {
  json values = json::object();
  for (const auto& [name, provider] : page_values_) values[name] = provider(settings);
  return values;
}

const App& app() { return *instance; }
void set_app(const App* a) { instance = a; }
Request* current_request() { return active_request; }

namespace {

// The signed-in user's row as this thread last read it. A page asks who is signed in many times (every
// permission its menu checks), and each reading would open a connection; the row is read again when
// the database has changed since (a commit from anywhere) or another user is asked for.
struct UserReading {
  int64_t user_id = 0;
  store::DataVersion version;
  std::optional<json> row;
};
thread_local UserReading last_user_reading;

}  // namespace

std::optional<json> current_user(Request& request) {
  const auto id = request.session.user_id();
  if (!id) return std::nullopt;
  // Read before the row: a commit in between can only cause another reading, never a stale row.
  const store::DataVersion version = store::data_version();
  UserReading& last = last_user_reading;
  if (last.row && last.user_id == *id && version.same_as(last.version)) return last.row;
  store::Connection db = store::get_db();
  auto row = store::query_row(db, "SELECT * FROM users WHERE id = ? AND active = 1", *id);
  if (!row) {
    request.session.clear();
    last.row.reset();
    return row;
  }
  last = UserReading{*id, version, row};
  return row;
}

std::optional<json> current_user() {
  if (!active_request) return std::nullopt;
  return current_user(*active_request);
}

std::optional<int64_t> signed_in_user_id(Request& request) {
  const auto user = current_user(request);
  if (!user) return std::nullopt;
  return (*user)["id"].get<int64_t>();
}

void require_permission(const std::string& key) {
  if (!app().has_permission(key)) throw Forbidden();
}

void flash(Request& request, const std::string& message, const std::string& category) {
  request.session.add_flash(category, message);
}

std::string url_for(const std::string& endpoint, const json& params) { return app().url_for(endpoint, params); }

Response redirect_to(const std::string& endpoint, const json& params) {
  return Response::redirect(url_for(endpoint, params));
}

namespace {

// The settings every page's frame shows, read once and shared until the next commit from anywhere.
store::Settings read_settings_quietly() {
  static store::SharedFigure<store::Settings> shared;
  try {
    return *shared.get("", core::now_timestamp(), [] {
      store::Connection db = store::get_db();
      return store::SharedFigure<store::Settings>::Computed{store::get_settings(db), ""};
    });
  } catch (const std::exception&) {
    return {};  // a page still renders when the settings cannot be read
  }
}

json values_for_every_page(Request& request) {
  const store::Settings settings = read_settings_quietly();
  json values = json::object();
  values["app_name"] = APP_NAME;
  values["developer_name"] = DEVELOPER_NAME;
  values["app_version"] = APP_VERSION;
  auto user = current_user(request);
  // Pages need who is signed in, never the password hash.
  if (user) user->erase("password_hash");
  values["current_user"] = user ? std::move(*user) : json();
  values["now"] = core::now_timestamp();
  json provided = app().page_values(settings);
  for (auto& [name, value] : provided.items()) values[name] = std::move(value);
  values["app_settings"] = settings;
  values["request_endpoint"] = request.endpoint;
  values["request_path"] = request.path;
  return values;
}

Response render_page(Request& request, const std::string& template_name, json values,
                     const tmpl::RowStreams& streams, int status) {
  json data = values_for_every_page(request);
  for (auto& [key, value] : values.items()) data[key] = std::move(value);
  std::map<std::string, tmpl::Function> functions;
  functions["url_for"] = [](const tmpl::CallArgs& args) {
    json params = json::object();
    for (const auto& [key, value] : args.keyword) params[key] = value;
    return tmpl::Value(url_for(first_arg(args).get<std::string>(), params));
  };
  functions["has_permission"] = [](const tmpl::CallArgs& args) {
    const tmpl::Value& key = first_arg(args);
    const tmpl::Value* user = argument(args, "user", 1);
    const json* user_row = user && user->is_object() ? user : nullptr;
    return tmpl::Value(key.is_string() && app().has_permission(key.get<std::string>(), user_row));
  };
  functions["page_exists"] = [](const tmpl::CallArgs& args) {
    const tmpl::Value& endpoint = first_arg(args);
    return tmpl::Value(endpoint.is_string() && app().page_exists(endpoint.get<std::string>()));
  };
  functions["get_flashed_messages"] = [&request](const tmpl::CallArgs&) {
    return tmpl::Value(request.session.pop_flashes());
  };
  return Response::html(app().templates().render(template_name, data, functions, streams), status);
}

}  // namespace

Response render(Request& request, const std::string& template_name, json values, int status) {
  return render_page(request, template_name, std::move(values), {}, status);
}

Response render(Request& request, const std::string& template_name, json values, const tmpl::RowStreams& streams) {
  return render_page(request, template_name, std::move(values), streams, 200);
}

}  // namespace zv::web
