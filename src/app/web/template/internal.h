// Internals of the template engine shared by the parser, the renderer and the built-ins:
// the node tree, the runtime value type and the number/string helpers that mimic Jinja's output.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/web/template/template.h"

namespace zv::tmpl::detail {

using json = nlohmann::json;

// The text of one template, newlines normalised to '\n'. Nodes point into `text`.
struct Source {
  std::string name;
  std::string text;
  // Line and column (1-based) of a byte offset.
  std::pair<int, int> position(std::size_t offset) const;
};

struct Loc {
  const Source* src = nullptr;
  std::uint32_t offset = 0;
};

[[noreturn]] void fail(ErrorKind kind, const Loc& loc, const std::string& message);
[[noreturn]] inline void fail(const Loc& loc, const std::string& message) {
  fail(ErrorKind::runtime, loc, message);
}

// ---- Expressions ----

enum class ExprKind : std::uint8_t {
  literal, name, list, dict, getattr, getitem, slice, call, filter, test,
  unary_not, neg, pos, binary, compare, and_, or_, cond, concat,
};

enum class BinOp : std::uint8_t { add, sub, mul, div, floordiv, mod, pow };
enum class CmpOp : std::uint8_t { eq, ne, lt, le, gt, ge, in, not_in };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind;
  Loc loc;
  json literal;                       // literal
  std::string_view name;              // name, getattr attribute, filter/test name
  ExprPtr a, b, c;                    // operands; slice: a[b:c] with step in args[0]
  std::vector<ExprPtr> args;          // call/filter/test arguments, list items, dict keys+values
  std::vector<std::pair<std::string_view, ExprPtr>> kwargs;
  std::vector<CmpOp> ops;             // compare: a ops[0] args[0] ops[1] args[1] ...
  BinOp binop = BinOp::add;
  int builtin = -1;                   // filter/test: index of the built-in, or -1 for registered
  const Function* registered = nullptr;  // filter: the registered one, found once when parsed
  bool negated = false;               // test: "is not"
};

// ---- Statements ----

enum class NodeKind : std::uint8_t {
  text, output, if_, for_, set, set_block, block, extends, include, macro, import, from_import, with,
};

struct Node;
using NodePtr = std::unique_ptr<Node>;
using Body = std::vector<NodePtr>;

struct Node {
  NodeKind kind;
  Loc loc;
  std::string_view text;                      // text; block/macro name; import alias
  ExprPtr expr;                               // output; for: iterable; set: value; extends/include/import: name
  ExprPtr cond;                               // for ... if cond
  std::vector<std::string_view> targets;      // for/set targets; macro parameters; imported names
  std::vector<std::string_view> aliases;      // from-import aliases (parallel to targets); set: attribute
  std::vector<ExprPtr> defaults;              // macro parameter defaults (nullptr = none); with values
  std::vector<std::pair<ExprPtr, Body>> branches;  // if/elif
  Body body;
  Body else_body;
  bool flag = false;                          // include: ignore missing; block: scoped
  bool with_context = true;                   // include/import
};

struct Template {
  std::shared_ptr<Source> source;
  Body root;
  std::vector<std::pair<std::string_view, const Node*>> blocks;  // every block, by name
  // Size of the last page rendered from this template: the next one reserves that much at once
  // instead of growing a large page by copying it again and again.
  mutable std::atomic<std::size_t> last_output_size{0};
  const Node* find_block(std::string_view name) const {
    for (const auto& [n, node] : blocks)
      if (n == name) return node;
    return nullptr;
  }
};

// Parses `text` (already newline-normalised, held by `src`). Checks filter and test names against
// the built-ins and `env`. Throws TemplateError.
std::shared_ptr<Template> parse(std::shared_ptr<Source> src, const Environment& env);
// Normalises newlines and drops one trailing newline, as Jinja does by default.
std::string normalise_source(std::string_view raw);

// ---- Values at render time ----

struct Callable;
struct LoopState;
struct Scope;

// A value during rendering. Data is referenced, not copied, while it is only read. A list writes
// tens of thousands of rows through values made and dropped several times per cell, so the JSON
// payload exists only for the kinds that own one (owned, safe): the others copy and drop as
// plain pointers.
class Val {
 public:
  enum class Kind : std::uint8_t { undefined, ref, owned, safe, callable, loop, module, stream };

  Val() {}
  ~Val() { drop_json(); }
  Val(const Val& other)
      : kind_(other.kind_), namespace_(other.namespace_), hint_(other.hint_), ref_(other.ref_),
        callable_(other.callable_), loop_(other.loop_), module_(other.module_), stream_(other.stream_) {
    if (other.holds_json()) new (&own_) json(other.own_);
  }
  Val(Val&& other) noexcept
      : kind_(other.kind_), namespace_(other.namespace_), hint_(other.hint_), ref_(other.ref_),
        callable_(std::move(other.callable_)), loop_(other.loop_), module_(other.module_), stream_(other.stream_) {
    if (other.holds_json()) new (&own_) json(std::move(other.own_));
  }
  Val& operator=(const Val& other) {
    if (this != &other) *this = Val(other);
    return *this;
  }
  Val& operator=(Val&& other) noexcept {
    if (this == &other) return *this;
    drop_json();
    kind_ = other.kind_;
    namespace_ = other.namespace_;
    hint_ = other.hint_;
    ref_ = other.ref_;
    callable_ = std::move(other.callable_);
    loop_ = other.loop_;
    module_ = other.module_;
    stream_ = other.stream_;
    if (other.holds_json()) new (&own_) json(std::move(other.own_));
    return *this;
  }

  static Val undef(std::string_view hint = {}) {
    Val v;
    v.hint_ = hint;
    return v;
  }
  static Val ref(const json& j) {
    if (j.is_object() && tmpl::is_safe(j)) return safe_text(j.begin().value().get<std::string>());
    Val v;
    v.kind_ = Kind::ref;
    v.ref_ = &j;
    return v;
  }
  static Val own(json j) {
    if (j.is_object() && tmpl::is_safe(j)) return safe_text(j.begin().value().get<std::string>());
    Val v;
    new (&v.own_) json(std::move(j));
    v.kind_ = Kind::owned;
    return v;
  }
  static Val safe_text(std::string s) {
    Val v;
    new (&v.own_) json(std::move(s));
    v.kind_ = Kind::safe;
    return v;
  }
  static Val callable(std::shared_ptr<const Callable> c) {
    Val v;
    v.kind_ = Kind::callable;
    v.callable_ = std::move(c);
    return v;
  }
  static Val loop(const LoopState* l) {
    Val v;
    v.kind_ = Kind::loop;
    v.loop_ = l;
    return v;
  }
  static Val stream(const RowStream* s) {
    Val v;
    v.kind_ = Kind::stream;
    v.stream_ = s;
    return v;
  }
  static Val module(const Scope* s) {
    Val v;
    v.kind_ = Kind::module;
    v.module_ = s;
    return v;
  }
  // An object made by namespace(): the one value whose attributes {% set ns.x = ... %} assigns.
  static Val namespace_object(json obj) {
    Val v = own(std::move(obj));
    v.namespace_ = true;
    return v;
  }
  bool is_namespace() const { return namespace_; }
  json& owned_json() { return own_; }  // kind() == owned
  // A JSON value coming from outside (function result): safe markers become safe text.
  static Val from_json(json j);
  // The same for a value that outlives the render (data, globals): referenced, not copied.
  static Val from_json_ref(const json& j);

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::undefined; }
  bool is_json() const { return kind_ == Kind::ref || kind_ == Kind::owned; }
  bool is_safe() const { return kind_ == Kind::safe; }
  // Text-like: a JSON string or safe text.
  bool is_string() const { return kind_ == Kind::safe || (is_json() && j().is_string()); }
  // The JSON of a ref, owned or safe value; null for the other kinds.
  const json& j() const {
    if (kind_ == Kind::ref) return *ref_;
    return holds_json() ? own_ : no_json();
  }
  const std::string& str() const { return j().get_ref<const std::string&>(); }  // is_string()
  const Callable* callable() const { return callable_.get(); }
  const LoopState* loop() const { return loop_; }
  const Scope* module() const { return module_; }
  const RowStream* stream() const { return stream_; }
  std::string_view hint() const { return hint_; }

  // Converts to JSON: safe text becomes a safe marker, undefined null, a loop an object.
  json to_json() const;
  // The same for arguments of registered functions: safe text becomes a plain string.
  json to_plain_json() const { return kind_ == Kind::safe ? own_ : to_json(); }

 private:
  bool holds_json() const { return kind_ == Kind::owned || kind_ == Kind::safe; }
  static const json& no_json();  // null, for the kinds without JSON
  void drop_json() {
    if (holds_json()) own_.~json();
    kind_ = Kind::undefined;
  }

  Kind kind_ = Kind::undefined;
  bool namespace_ = false;
  std::string_view hint_;  // name of an undefined value, for messages
  const json* ref_ = nullptr;
  union {
    json own_;  // owned and safe only
  };
  std::shared_ptr<const Callable> callable_;
  const LoopState* loop_ = nullptr;
  const Scope* module_ = nullptr;
  const RowStream* stream_ = nullptr;
};

// Something a template can call: a registered function, a macro, super(), a method of a value
// (dict.items, str.startswith, ...) or loop.cycle.
struct Callable {
  enum class Kind : std::uint8_t { function, macro, super, method, cycle };
  Kind kind = Kind::function;
  std::string_view name;          // function, method or block name
  const Function* fn = nullptr;   // function
  const Node* macro = nullptr;    // macro
  const Scope* closure = nullptr; // macro: the scope it was defined in
  std::size_t level = 0;          // super: position of the parent block in the block chain
  Val self;                       // method: the receiver
  const LoopState* loop = nullptr;  // cycle
};

struct LoopState {
  std::size_t index0 = 0;
  std::size_t length = 0;
  std::vector<Val>* items = nullptr;  // for previtem/nextitem
  bool streamed = false;              // over a row stream: the length is not known
  bool last = false;                  // streamed: no row follows this one
};

// Variables of one scope; lookups walk `parent`.
struct Scope {
  std::vector<std::pair<std::string_view, Val>> vars;
  const Scope* parent = nullptr;
  bool isolated = false;   // the chain ends here and does not see the render data
  bool hide_loop = false;  // root of an included template: 'loop' of the includer is hidden
  const Val* find(std::string_view name) const {
    for (const Scope* s = this; s; s = s->parent)
      for (auto it = s->vars.rbegin(); it != s->vars.rend(); ++it)
        if (it->first == name) return &it->second;
    return nullptr;
  }
  void set(std::string_view name, Val v) {
    for (auto& [n, val] : vars)
      if (n == name) {
        val = std::move(v);
        return;
      }
    vars.emplace_back(name, std::move(v));
  }
};

// ---- Helpers shared with the built-ins ----

bool truthy(const Val& v);
// Appends the text of a value as Jinja prints it (str()): None, True, 1.5, [1, 'a'] ...
void append_str(std::string& out, const Val& v);
std::string to_str(const Val& v);
void append_escaped(std::string& out, std::string_view text);
// Python repr of a float ("1.0", "0.1", "1e+16").
void append_float(std::string& out, double d);
void append_repr(std::string& out, const json& j);
bool equals(const Val& a, const Val& b);
bool json_equals(const json& a, const json& b);
// -1, 0, 1; throws (through fail) on types Python cannot order.
int compare(const Val& a, const Val& b, const Loc& loc);
const char* type_name(const Val& v);
// Appends a code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);
std::size_t utf8_length(std::string_view s);
std::vector<std::string_view> utf8_chars(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string tojson(const json& j, int indent);
// Items of an iterable value (list elements, dict keys, string characters); false if not iterable.
bool iterate(const Val& v, std::vector<Val>& out);

// Built-in filters and tests, by name; -1 when not built in.
int builtin_filter_index(std::string_view name);
int builtin_test_index(std::string_view name);

struct Renderer;

// The body of a loop over a row stream with its names resolved before the first row
// (row_program.cpp). Runs one row at a time in the loop's scope, which holds the row as its first
// variable and `loop` as its second.
class RowProgram {
 public:
  // `columns`: the loop's rows when they can be read cell by cell; used if the body allows.
  RowProgram(Renderer& r, const Node& loop, Scope& inner, ColumnRows* columns = nullptr);
  ~RowProgram();
  RowProgram(const RowProgram&) = delete;
  RowProgram& operator=(const RowProgram&) = delete;
  // Whether the rows are read cell by cell: then the loop steps `columns` itself, one row at a time,
  // and the row variable is bound by the program when a node needs the whole row.
  bool reads_cells() const { return columns_ != nullptr; }
  void run(std::string& out);

 private:
  struct Term;
  struct Op;
  Op walk(const Node& n);
  Op compile(const Node& n);
  bool is_fixed(const Expr& e) const;
  std::optional<Term> term(const Expr& e) const;
  void run_ops(std::vector<Op>& ops, std::string& out);
  void run_op(Op& op, std::string& out);
  void walk_node(const Node& n, std::string& out);
  void call_macro(Op& op, std::string& out);
  Val eval(Term& t);
  const Val& fixed_value(Term& t);
  // The row as the loop variable holds it; read from the cells into JSON on first need.
  const Val& row();
  Val cell(Term& t);
  const Cell& row_cell(int column);
  // Writes a text cell straight from the row; false when the cell is not text or not read by cells.
  bool write_text_cell(Term& t, std::string& out);
  Val get_attr_or_item(Term& t);

  Renderer& r_;
  Scope& inner_;
  std::string_view target_;               // the row's name; empty when the loop unpacks
  std::vector<std::string_view> bound_;   // names the body binds
  std::vector<Op> ops_;
  bool walker_failed_ = false;
  ColumnRows* columns_ = nullptr;
  bool row_read_ = false;  // reads_cells(): the current row's JSON is in row_json_
  json row_json_;
  // reads_cells(): the cells read in this row, by column.
  struct CachedCell {
    std::size_t row = 0;  // row_number_ when read; 0: never
    Cell cell;
  };
  std::size_t row_number_ = 0;
  std::vector<CachedCell> cells_;
};

// One render: the data, the functions of this render and the state of nested templates.
struct Renderer {
  friend class RowProgram;
  struct TemplateCtx;
  Renderer(const Environment& env, const json& data, const std::map<std::string, Function>& functions,
           const RowStreams& streams);

  std::string render_root(std::shared_ptr<const Template> t);
  Val eval(const Expr& e, Scope& scope);
  void exec(const Body& body, Scope& scope, std::string& out);
  Val lookup(std::string_view name, const Scope& scope);
  // The value a variable of the template's scopes holds, where it is held, for a `name` expression;
  // nullptr for other expressions and names. An attribute or item of it is then taken without
  // copying the whole value first (a table set once and read for every row of a list).
  const Val* held_variable(const Expr& e, const Scope& scope) const;
  // Calls a callable value with evaluated arguments.
  Val call(const Val& callee, std::vector<Val>& args, std::vector<std::pair<std::string_view, Val>>& kwargs,
           const Loc& loc);
  Val call_function(const Function& fn, std::string_view name, std::vector<Val>& args,
                    std::vector<std::pair<std::string_view, Val>>& kwargs, const Loc& loc);
  std::shared_ptr<const Template> load(const Val& name, const Loc& loc, bool ignore_missing);

  const Environment& env;
  const json& data;
  const std::map<std::string, Function>& functions;
  const RowStreams& streams;

 private:
  void exec_node(const Node& n, Scope& scope, std::string& out);
  void exec_streamed_for(const Node& n, const Val& stream, Scope& scope, std::string& out);
  // A streamed loop whose body reads the rows' cells in place: one row at a time, none ahead.
  void loop_over_cells(const Node& n, ColumnRows& rows, RowProgram& body, Scope& inner, Scope& scope,
                       std::string& out);
  // Binds the loop variable(s) of a for node to one item, unpacking a list into several names.
  void bind_loop_targets(const Node& n, Scope& inner, const Val& item);
  [[noreturn]] static void fail_with_nested(const Loc& loc, const std::string& message);
  void render_template(std::shared_ptr<const Template> t, Scope& root, std::string& out);
  void render_block(std::string_view name, std::size_t level, Scope& scope, std::string& out, const Loc& loc);
  void write(std::string& out, const Val& v);
  void set_attribute(const Node& n, Scope& scope, Val v);
  Val binary(const Expr& e, const Val& a, const Val& b);
  // One comparison of a chain (a < b < c): whether `left op right` holds.
  bool compare_step(const Expr& e, CmpOp op, const Val& left, const Val& right);
  // Joins values with ~: safe text when any of them is, the others escaped into it.
  Val concat(const std::vector<Val>& parts);
  Val call_macro(const Callable& c, std::vector<Val>& args, std::vector<std::pair<std::string_view, Val>>& kwargs,
                 const Loc& loc);
  // Runs a macro's body into `out`.
  void run_macro(const Callable& c, std::vector<Val>& args, std::vector<std::pair<std::string_view, Val>>& kwargs,
                 const Loc& loc, std::string& out);
  Val call_method(const Callable& c, std::vector<Val>& args, std::vector<std::pair<std::string_view, Val>>& kwargs,
                  const Loc& loc);
  void eval_args(const Expr& e, Scope& scope, std::vector<Val>& args,
                 std::vector<std::pair<std::string_view, Val>>& kwargs);

  std::vector<std::shared_ptr<const Template>> keep_;
  std::vector<std::pair<std::string, std::shared_ptr<const Template>>> loaded_;
  std::vector<std::unique_ptr<Scope>> modules_;
  std::vector<const RowStream*> consumed_streams_;
  TemplateCtx* ctx_ = nullptr;
  int depth_ = 0;
};

Val call_builtin_filter(Renderer& r, int index, Val value, std::vector<Val>& args,
                        std::vector<std::pair<std::string_view, Val>>& kwargs, const Loc& loc);
bool call_builtin_test(Renderer& r, int index, const Val& value, std::vector<Val>& args,
                       const Loc& loc);
// Runs a test by name at render time (for select/selectattr).
bool run_test_by_name(Renderer& r, std::string_view name, const Val& value, std::vector<Val>& args,
                      const Loc& loc);
Val run_filter_by_name(Renderer& r, std::string_view name, Val value, std::vector<Val>& args,
                       const Loc& loc);
// Attribute or item lookup as `.name` does (dict key, then the few methods we know).
Val get_attr(const Val& obj, std::string_view name);
Val get_item(const Val& obj, const Val& key);

}  // namespace zv::tmpl::detail
