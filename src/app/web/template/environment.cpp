// The environment: registered filters, functions and globals, and the cache of parsed template
// files (one entry per file, replaced when the file's modification time or size changes).
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/web/template/internal.h"

namespace zv::tmpl {

namespace {

// Turns a template name, or a string of template text, into rendered output. Loading by name
// reduces the name to a relative path, stamps the file, and then either returns the cached parse
// or reads, parses and stores a new one; text passed as a string is parsed anew on every call.
// Both ways end in a Renderer that gets this environment by reference. The cache is shared between
// threads under a reader/writer lock, while the registration maps have none, so registration must
// be finished before rendering starts on other threads.
std::string format_what(const std::string& file, int line, int column, const std::string& message) {
  if (line <= 0) return file + ": " + message;
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

// Reduces a template name to its '/'-separated parts; refuses anything that could leave the
// templates folder (parent references, absolute paths, drive letters, backslashes).
std::string normalise_name(std::string_view name) {
  // Always throws, so each check below may rely on the earlier ones; front() needs the name to be
  // non-empty.
  auto refuse = [&](const char* why) {
    throw TemplateError(ErrorKind::invalid_name, std::string(name), 0, 0,
                        std::string("invalid template name: ") + why);
  };
  if (name.empty()) refuse("empty");
  if (name.front() == '/') refuse("absolute path");
  if (name.find('\\') != std::string_view::npos) refuse("backslash");
  if (name.find(':') != std::string_view::npos) refuse("':'");
  if (name.find('\0') != std::string_view::npos) refuse("NUL character");
  std::string out;
  std::size_t start = 0;
  // Equality is allowed because a trailing slash leaves start at size(), where substr still yields
  // an empty part. "a//./b/" becomes "a/b".
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") refuse("'..' leaves the templates folder");
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (out.empty()) refuse("no file name");
  return out;
}

}  // namespace

// The base is initialised first, so format_what reads f and m before they are moved into the
// members.
TemplateError::TemplateError(ErrorKind k, std::string f, int l, int c, std::string m)
    : std::runtime_error(format_what(f, l, c, m)), kind(k), file(std::move(f)), line(l), column(c), message(std::move(m)) {}

struct Environment::CacheEntry {
  std::filesystem::file_time_type mtime;
  std::uintmax_t size = 0;
  std::shared_ptr<const detail::Template> tmpl;
};

Environment::Environment(std::filesystem::path templates_dir) : dir_(std::move(templates_dir)) {}
Environment::~Environment() = default;

// Registering a name again replaces its value. Filters must be present before a template using
// them is parsed, since parsing checks their names.
void Environment::add_filter(std::string name, Function f) { filters_[std::move(name)] = std::move(f); }
void Environment::add_global(std::string name, Value v) { globals_[std::move(name)] = std::move(v); }
void Environment::add_function(std::string name, Function f) { functions_[std::move(name)] = std::move(f); }

// Returns a pointer into the map, or null when the name is not registered.
const Function* Environment::find_filter(std::string_view name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : &it->second;
}
const Function* Environment::find_function(std::string_view name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : &it->second;
}
const Value* Environment::find_global(std::string_view name) const {
  auto it = globals_.find(name);
  return it == globals_.end() ? nullptr : &it->second;
}

std::shared_ptr<const detail::Template> Environment::load(std::string_view raw_name) const {
  // The reduced name is also the cache key, so "a//b" and "a/b" share one entry.
  std::string name = normalise_name(raw_name);
  std::filesystem::path path = dir_ / std::filesystem::path(name);
  std::error_code ec;
  auto not_found = [&]() {
    return TemplateError(ErrorKind::not_found, name, 0, 0, "template not found");
  };
  // The stamp is taken before the file is read: if the file changes in between, the cached text
  // is newer than its stamp and the next render parses it once more, never the other way round.
  if (!std::filesystem::is_regular_file(path, ec)) throw not_found();
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) throw not_found();
  auto size = std::filesystem::file_size(path, ec);
  if (ec) throw not_found();
  {
    // Scoped so that the shared lock is released before the slow read and before the exclusive
    // lock below, which would otherwise deadlock.
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(name);
    if (it != cache_.end() && it->second->mtime == mtime && it->second->size == size) return it->second->tmpl;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw not_found();
  std::ostringstream buf;
  buf << in.rdbuf();
  auto src = std::make_shared<detail::Source>();
  src->name = name;
  // Must be set before parsing, because the nodes keep views into this string.
  src->text = detail::normalise_source(buf.str());
  auto entry = std::make_shared<CacheEntry>();
  entry->mtime = mtime;
  entry->size = size;
  // Runs without the lock; if it throws, the cache is left unchanged. Two threads may parse the
  // same file at once, and the later store wins.
  entry->tmpl = detail::parse(std::move(src), *this);
  std::unique_lock lock(cache_mutex_);
  cache_[name] = entry;
  return entry->tmpl;
}

std::string Environment::render(const std::string& name, const Value& data,
                                const std::map<std::string, Function>& functions, const RowStreams& streams) const {
  auto t = load(name);
  detail::Renderer r(*this, data, functions, streams);
  // The shared pointer keeps the template alive during the render even if another thread replaces
  // its cache entry.
  return r.render_root(std::move(t));
}

std::string Environment::render_string(std::string_view source, const Value& data,
                                       const std::map<std::string, Function>& functions) const {
  auto src = std::make_shared<detail::Source>();
  src->name = "<string>";
  src->text = detail::normalise_source(source);
  auto t = detail::parse(std::move(src), *this);
  // The renderer stores a reference to the streams, so this empty set has to outlive it.
  static const RowStreams no_streams;
  detail::Renderer r(*this, data, functions, no_streams);
  return r.render_root(std::move(t));
}

}  // namespace zv::tmpl
