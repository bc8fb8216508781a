// Page template engine: a Jinja-style language rendering HTML from JSON data and registered
// functions. Output is HTML-escaped unless a value is marked safe.
//
// Language: {{ }}, {% if/elif/else %}, {% for [if] %}...{% else %} with loop.index/index0/revindex/
// revindex0/first/last/length/previtem/nextitem/cycle(), {% set %} (also as a block),
// {% extends %}/{% block [scoped] %}/super(), {% include [ignore missing] [with|without context] %},
// {% macro %}, {% import %}/{% from ... import %}, {% with %}, {% raw %}, {# #}, '-' whitespace
// control, and the globals range(), dict() and namespace() (with {% set ns.attr = ... %}).
// Expressions, built-in filters and tests, number printing and scoping follow Jinja.
// Where it differs, on purpose:
// - an attribute or item of an undefined value is undefined again (no error);
// - JSON objects keep their keys sorted, so dicts (also dict literals) iterate in key order;
// - tuples are lists; integers are 64-bit;
// - a data key wins over a method of the same name (d.items is the key "items" when there is one);
//   methods exist for dicts (items, keys, values, get) and strings (upper, lower, strip, lstrip,
//   rstrip, startswith, endswith, split, replace, title, capitalize);
// - upper/lower/title know ASCII, Latin-1 and Latin Extended-A letters;
// - per-render functions are visible inside imported macros too;
// - not supported: {% call %}, {% filter %}, recursive loops, *args/**kwargs in calls.
//
// Row streams: a page that lists thousands of rows can hand them over one at a time (RowStream)
// instead of as one JSON array, so only the row being written is held in memory. A template loops
// over a stream once, in a for loop; there loop.length, loop.revindex, loop.revindex0,
// loop.previtem and loop.nextitem are undefined (loop.last works). A second loop over the same
// stream is an error; elsewhere a stream is an opaque object (printed as <RowStream>, refused by
// filters that need a list).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zv::tmpl {

using Value = nlohmann::json;

// Positional arguments of a call, read in place: the values stay where the template holds them for
// the length of the call, since a list calls its filters for every cell of tens of thousands of rows.
class PositionalArgs {
 public:
  class const_iterator {
   public:
    explicit const_iterator(const Value* const* at) : at_(at) {}
    const Value& operator*() const { return **at_; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

   private:
    const Value* const* at_;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Value& operator[](std::size_t i) const { return *data()[i]; }
  // Throws std::out_of_range past the last argument.
  const Value& at(std::size_t i) const;
  const_iterator begin() const { return const_iterator(data()); }
  const_iterator end() const { return const_iterator(data() + size_); }
  // `value` must outlive the call.
  void push_back(const Value& value);

 private:
  static constexpr std::size_t kInline = 4;
  const Value* const* data() const { return size_ <= kInline ? inline_ : spilled_.data(); }
  const Value* inline_[kInline] = {};
  std::vector<const Value*> spilled_;  // all of them, once there are more than kInline
  std::size_t size_ = 0;
};

// Arguments of a call from a template. Keyword arguments keep the order they were written in.
// Safe text arrives as a plain string, an undefined value as null.
struct CallArgs {
  PositionalArgs positional;
  std::vector<std::pair<std::string, Value>> keyword;

  // The keyword argument called `name`, or nullptr.
  const Value* find(std::string_view name) const;
};

// A callable registered by the program. Filters get the filtered value as the first positional
// argument. A function may throw; the error reaches the caller of render() as a TemplateError
// (naming the template position) with the original exception nested in it.
using Function = std::function<Value(const CallArgs&)>;

// Fills `row` with the next row and answers true, or answers false after the last row.
using RowStream = std::function<bool(Value& row)>;
using RowStreams = std::map<std::string, RowStream, std::less<>>;

// One cell of a row, read where the row is held. Text stays valid until the next step.
struct Cell {
  enum class Type : std::uint8_t { null, integer, real, text };
  Type type = Type::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view text;
};

// Rows that can also be read cell by cell (the program's SQL row reader). A loop whose body takes
// cells of the row and does not look ahead (no loop.last) reads them in place, and builds a row's
// JSON only where the template needs the whole row.
class ColumnRows {
 public:
  virtual ~ColumnRows() = default;
  // Moves to the next row; false after the last.
  virtual bool step() = 0;
  // The index of the cell the row's JSON holds under `key`, or -1 when it has no such key.
  virtual int column(std::string_view key) const = 0;
  virtual Cell cell(int index) const = 0;
  // The current row as JSON: an object of every cell by its key.
  virtual void read_into(Value& row) const = 0;
};

// A RowStream over ColumnRows: as a RowStream it steps and reads each row into JSON; a loop that
// finds one behind a RowStream reads the cells instead.
class ColumnRowStream {
 public:
  explicit ColumnRowStream(std::shared_ptr<ColumnRows> rows) : rows_(std::move(rows)) {}
  bool operator()(Value& row) const {
    if (!rows_->step()) return false;
    rows_->read_into(row);
    return true;
  }
  ColumnRows& rows() const { return *rows_; }

 private:
  std::shared_ptr<ColumnRows> rows_;
};

// Safe HTML travels inside JSON values as an object with the single key "__html__" holding the
// markup, e.g. {"__html__": "<b>x</b>"}. Such a value is written out as is wherever it appears:
// returned from a function or filter, or placed in the render data.
Value safe(std::string html);
bool is_safe(const Value& v);

// HTML-escapes & < > " ' the way the template output does.
std::string escape_html(std::string_view text);

enum class ErrorKind {
  syntax,        // the template text is malformed, or names an unknown filter or test
  not_found,     // a template file does not exist
  invalid_name,  // a template name would leave the templates folder
  runtime,       // an error while rendering (not callable, bad operand types, a function threw)
};

// Every error raised by the engine. what() reads "file:line:column: message".
struct TemplateError : std::runtime_error {
  TemplateError(ErrorKind kind, std::string file, int line, int column, std::string message);
  ErrorKind kind;
  std::string file;
  int line;    // 1-based; 0 when the error has no position in a template
  int column;  // 1-based; 0 when unknown
  std::string message;
};

namespace detail {
struct Template;
}

// One environment serves the whole program. Configure it (add_filter, add_global, add_function)
// before the first render; after that, render() and render_string() may run from any number of
// threads at once. Parsed templates are cached per file and parsed again when the file's
// modification time or size changes.
class Environment {
 public:
  explicit Environment(std::filesystem::path templates_dir);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  void add_filter(std::string name, Function f);
  void add_global(std::string name, Value v);
  void add_function(std::string name, Function f);

  // Renders the template file `name` (a '/'-separated path inside the templates folder).
  // `functions` are visible to this render only (e.g. url_for, has_permission); so are `streams`,
  // each under its name, after the names of `data`.
  std::string render(const std::string& name, const Value& data,
                     const std::map<std::string, Function>& functions = {}, const RowStreams& streams = {}) const;
  // Renders template text that is not a file; it may still extend and include files.
  std::string render_string(std::string_view source, const Value& data,
                            const std::map<std::string, Function>& functions = {}) const;

  // Parses (or takes from the cache) the template `name`. Throws TemplateError.
  std::shared_ptr<const detail::Template> load(std::string_view name) const;

  const std::filesystem::path& templates_dir() const { return dir_; }

  // Used by the renderer.
  const Function* find_filter(std::string_view name) const;
  const Function* find_function(std::string_view name) const;
  const Value* find_global(std::string_view name) const;

 private:
  struct CacheEntry;
  std::filesystem::path dir_;
  std::map<std::string, Function, std::less<>> filters_;
  std::map<std::string, Function, std::less<>> functions_;
  std::map<std::string, Value, std::less<>> globals_;
  mutable std::shared_mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<CacheEntry>> cache_;
};

}  // namespace zv::tmpl
