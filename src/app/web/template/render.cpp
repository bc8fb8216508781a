// The renderer: walks the node tree of a template with a chain of scopes, evaluating expressions
// to Val (references into the data wherever possible) and appending to one output string.
#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>

#include "app/web/template/internal.h"

namespace zv::tmpl::detail {

namespace {

// Shared by render_template() and run_macro() through depth_, so includes, imports, extends levels
// and macro calls add up against one limit. The checks increment first, so a depth of 100 still
// runs and the 101st level fails.
constexpr int kMaxDepth = 100;

// Raises the error for using an undefined value. The hint is the name that lookup() failed to
// find, so the message can name the variable; without one the text is general.
[[noreturn]] void undefined_error(const Val& v, const Loc& loc) {
  if (v.hint().empty()) fail(loc, "value is undefined");
  fail(loc, "'" + std::string(v.hint()) + "' is undefined");
}

// Booleans count as numbers here, as in Python, so true + 1 goes down the arithmetic path and
// gives 2.
bool is_num(const Val& v) {
  return v.is_json() && (v.j().is_number() || v.j().is_boolean());
}
// Integers as Python sees them: bools count, unsigned values only while they fit in int64.
bool is_int(const Val& v) {
  if (!v.is_json()) return false;
  const json& j = v.j();
  // Values above INT64_MAX are refused because as_int() casts to a signed 64-bit integer. Such a
  // value is still a number for is_num().
  if (j.is_number_unsigned()) return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return j.is_number_integer() || j.is_boolean();
}
// Call this after is_int() has accepted the value: the unsigned cast keeps the number unchanged
// within the int64 range only.
std::int64_t as_int(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_unsigned()) return static_cast<std::int64_t>(j.get<std::uint64_t>());
  return j.get<std::int64_t>();
}
double as_double(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1.0 : 0.0;
  if (j.is_number_integer()) return static_cast<double>(as_int(j));
  return j.get<double>();
}

// Python's slice.indices() for a sequence of length n.
std::vector<std::size_t> slice_indices(std::int64_t n, const Val& start, const Val& stop, const Val& step,
                                       const Loc& loc) {
  // Reads one slice part. Undefined and null both mean "left out", which is reported through
  // `present`, because the returned 0 would also be a valid index.
  auto get = [&](const Val& v, bool& present) -> std::int64_t {
    present = false;
    if (v.is_undefined() || (v.is_json() && v.j().is_null())) return 0;
    if (!is_int(v)) fail(loc, "slice indices must be integers or none");
    present = true;
    return as_int(v.j());
  };
  bool has_start, has_stop, has_step;
  std::int64_t st = get(step, has_step);
  // A missing step was read as 0, so it has to become 1 before the zero check below rejects it.
  if (!has_step) st = 1;
  if (st == 0) fail(loc, "slice step cannot be zero");
  std::int64_t a = get(start, has_start), b = get(stop, has_stop);
  // Turns an index into a loop bound. Negative indices count from the end, then the result is
  // limited to 0..n going forward or -1..n-1 going backward. Defaults return early: the default
  // stop of -1 means "before the first element" and must not be shifted by n, as a written -1 is.
  auto clamp = [&](std::int64_t i, bool present, std::int64_t dflt) {
    if (!present) return dflt;
    if (i < 0) i += n;
    if (st > 0) return std::clamp<std::int64_t>(i, 0, n);
    return std::clamp<std::int64_t>(i, -1, n - 1);
  };
  // For n = 5, [-2:] gives a = 3 and b = 5, hence indices 3 and 4. [::-1] gives a = 4 and b = -1,
  // hence 4, 3, 2, 1, 0.
  a = clamp(a, has_start, st > 0 ? 0 : n - 1);
  b = clamp(b, has_stop, st > 0 ? n : -1);
  std::vector<std::size_t> out;
  if (st > 0)
    for (std::int64_t i = a; i < b; i += st) out.push_back(static_cast<std::size_t>(i));
  else
    for (std::int64_t i = a; i > b; i += st) out.push_back(static_cast<std::size_t>(i));
  return out;
}

// Implements `in` for text (substring), arrays (an equal element), objects (a key) and modules (an
// exported name). Other kinds raise an error instead of answering false.
bool contains(const Val& container, const Val& item, const Loc& loc) {
  // An undefined container holds nothing, so a test against a missing list is false and raises no
  // error.
  if (container.is_undefined()) return false;
  if (container.is_string()) {
    if (!item.is_string()) fail(loc, std::string("'in <string>' requires string as left operand, not ") + type_name(item));
    return container.str().find(item.str()) != std::string::npos;
  }
  if (container.is_json()) {
    const json& c = container.j();
    if (c.is_array()) {
      for (const auto& x : c)
        if (equals(Val::ref(x), item)) return true;
      return false;
    }
    // Object keys are strings, so an item of another type cannot match: 1 is not found in an
    // object with the key "1".
    if (c.is_object()) return item.is_string() && c.contains(item.str());
  }
  if (container.kind() == Val::Kind::module) {
    if (!item.is_string()) return false;
    for (const auto& [n, v] : container.module()->vars)
      if (n == item.str()) return true;
    return false;
  }
  fail(loc, std::string("argument of type '") + type_name(container) + "' is not iterable");
}

// Built-in range(), producing a complete array. It has no source position to report, so it throws
// std::invalid_argument, which call_function() turns into a template error at the place of the
// call.
const Function kRange = [](const CallArgs& a) -> Value {
  std::vector<std::int64_t> p;
  for (const auto& v : a.positional) {
    // is_number_integer() is false for booleans, so range(true) is refused, although the
    // arithmetic in this file accepts true as 1.
    if (!v.is_number_integer()) throw std::invalid_argument("range() arguments must be integers");
    p.push_back(v.get<std::int64_t>());
  }
  if (p.empty() || p.size() > 3) throw std::invalid_argument("range() takes 1 to 3 arguments");
  // With one argument that argument is the stop: range(3) gives 0, 1, 2. With three, range(2, 10,
  // 3) gives 2, 5, 8.
  std::int64_t start = p.size() == 1 ? 0 : p[0];
  std::int64_t stop = p.size() == 1 ? p[0] : p[1];
  std::int64_t step = p.size() == 3 ? p[2] : 1;
  if (step == 0) throw std::invalid_argument("range() step must not be zero");
  Value out = Value::array();
  for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
    out.push_back(i);
    // Checked after the push, so 100000 elements pass and the next one fails. This bounds the
    // memory a template can request with a large stop.
    if (out.size() > 100000) throw std::invalid_argument("range() is too long");
  }
  return out;
};

// Builds an object from the keyword arguments; dict(a=1, b=2) has the keys "a" and "b".
const Function kDict = [](const CallArgs& a) -> Value {
  Value out = Value::object();
  for (const auto& [k, v] : a.keyword) out[k] = v;
  return out;
};

// namespace(a=1): an object whose attributes can be assigned from inside loops.
const Function kNamespace = kDict;

}  // namespace

// State of one render_template() call: the template being rendered together with the parents it
// extends. ctx_ points to the innermost one, which is how the extends, block and super() code
// reach it.
struct Renderer::TemplateCtx {
  // The scope of the top-level statements. A block without the flag, and a block reached through
  // super(), see this scope rather than the place they are rendered from.
  Scope* root = nullptr;
  // Block name -> the block nodes overriding each other, most derived first.
  std::vector<std::pair<std::string_view, std::vector<const Node*>>> blocks;
  // Set by the extends statement and taken by render_template() once the current template's top
  // level has run. While it is set, the text of the current template is suppressed.
  std::shared_ptr<const Template> parent;

  // Returns null for an unknown name. The pointer leads into `blocks`, so it must not be kept
  // across add_blocks(), which may move the entries.
  std::vector<const Node*>* chain(std::string_view name) {
    for (auto& [n, c] : blocks)
      if (n == name) return &c;
    return nullptr;
  }
  // Has to be called child first, then parent, because position in a chain is the override level.
  // If a page and its layout both define "title", the chain is [page, layout]: level 0 is what
  // gets rendered and level 1 is what super() gives.
  void add_blocks(const Template& t) {
    for (const auto& [name, node] : t.blocks) {
      if (auto* c = chain(name))
        c->push_back(node);
      else
        blocks.push_back({name, {node}});
    }
  }
};

Renderer::Renderer(const Environment& e, const json& d, const std::map<std::string, Function>& f,
                   const RowStreams& s)
    : env(e), data(d), functions(f), streams(s) {}

std::string Renderer::render_root(std::shared_ptr<const Template> t) {
  std::string out;
  // Taken before `t` is moved away. It stays valid for the store at the end because
  // render_template() puts the pointer into keep_.
  const Template& root_template = *t;
  // The size of the previous output serves as a guess for this one, with a minimum of 8192 bytes,
  // to avoid repeated growth. It is a hint and orders no other data, so relaxed access is enough
  // when several threads render the same template.
  out.reserve(std::max<std::size_t>(8192, root_template.last_output_size.load(std::memory_order_relaxed)));
  Scope root;
  render_template(std::move(t), root, out);
  root_template.last_output_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

// Renders a template and then, level by level, the parents it extends, all with the same root
// scope, so that what a child sets is visible in the parent's layout. Includes and imports
// re-enter here through exec_node().
void Renderer::render_template(std::shared_ptr<const Template> t, Scope& root, std::string& out) {
  if (++depth_ > kMaxDepth) fail(Loc{t->source.get(), 0}, "templates nest too deeply (include or import loop?)");
  // Scopes, callables and block chains hold plain pointers and views into template trees, so each
  // template is kept by the renderer beyond this call.
  keep_.push_back(t);
  TemplateCtx ctx;
  ctx.root = &root;
  ctx.add_blocks(*t);
  // An include or import runs in the middle of another template, whose blocks and pending parent
  // have to be back in place when this call returns.
  TemplateCtx* saved = ctx_;
  ctx_ = &ctx;
  std::string discarded;
  const Template* current = t.get();
  // Counts how many times this call raised depth_: once on entry and once per parent. The total is
  // given back at the end.
  int levels = 1;
  while (true) {
    for (const auto& node : current->root) {
      // Tested for each node, since an extends statement takes effect midway: output from nodes
      // before it has already gone to `out`, and what follows is dropped.
      if (ctx.parent) {
        // After {% extends %} only the parent's layout is written; blocks are rendered from there,
        // but statements such as set and import still run.
        if (node->kind == NodeKind::block || node->kind == NodeKind::text || node->kind == NodeKind::output) continue;
        exec_node(*node, root, discarded);
        discarded.clear();
      } else {
        exec_node(*node, root, out);
      }
    }
    if (!ctx.parent) break;
    // The parent is taken out of the context before its own nodes run. Left in place, it would
    // suppress the parent's layout and make an extends statement there fail as a second one.
    std::shared_ptr<const Template> parent = std::move(ctx.parent);
    ctx.parent.reset();
    keep_.push_back(parent);
    // Must happen before the parent's nodes run: its block nodes look up the chain by name and
    // have to find the child's version at level 0.
    ctx.add_blocks(*parent);
    current = parent.get();
    ++levels;
    if (++depth_ > kMaxDepth) fail(Loc{parent->source.get(), 0}, "templates extend each other in a loop");
  }
  ctx_ = saved;
  depth_ -= levels;
}

void Renderer::exec(const Body& body, Scope& scope, std::string& out) {
  for (const auto& node : body) exec_node(*node, scope, out);
}

// Writes a value into the page, escaping whatever is not marked safe. Undefined values print
// nothing, so a missing variable leaves a gap and no error.
void Renderer::write(std::string& out, const Val& v) {
  switch (v.kind()) {
    case Val::Kind::undefined: return;
    case Val::Kind::safe: out += v.str(); return;
    case Val::Kind::ref:
    case Val::Kind::owned: {
      const json& j = v.j();
      if (j.is_string()) {
        append_escaped(out, j.get_ref<const std::string&>());
        return;
      }
      // The text of numbers, booleans and null has no characters that need escaping, so it is
      // appended directly.
      if (j.is_number() || j.is_boolean() || j.is_null()) {
        append_str(out, v);
        return;
      }
      // Safe text can also be stored inside JSON, wrapped in an object whose first member holds
      // the text. It is written unescaped, like a safe Val.
      if (tmpl::is_safe(j)) {
        out += j.begin().value().get_ref<const std::string&>();
        return;
      }
      break;
    }
    default:
      break;
  }
  // Arrays, objects and the remaining kinds are first turned into text and then escaped as a
  // whole, because strings inside them may contain markup.
  append_escaped(out, to_str(v));
}

// Finds the template for extends, include and import. The name may be an array of candidates,
// tried in order until one loads. The result is null only when ignore_missing is set and none was
// found, which includes an empty array.
std::shared_ptr<const Template> Renderer::load(const Val& name, const Loc& loc, bool ignore_missing) {
  std::vector<Val> names;
  if (name.is_json() && name.j().is_array())
    iterate(name, names);
  else
    names.push_back(name);
  std::string tried;
  for (const auto& n : names) {
    if (!n.is_string()) fail(loc, std::string("template name must be a string, not ") + type_name(n));
    for (const auto& [loaded_name, t] : loaded_)
      if (loaded_name == n.str()) return t;
    try {
      auto t = env.load(n.str());
      // One render uses one version of each file, however often it includes it.
      loaded_.emplace_back(n.str(), t);
      return t;
    } catch (const TemplateError& e) {
      // Only "not found" moves on to the next candidate. A template that exists but fails to load
      // ends the search, so its error is not hidden by a fallback.
      if (e.kind != ErrorKind::not_found) {
        // An error without a line has no position of its own, so it is reported at the tag that
        // asked for the template. One with a line is passed on unchanged.
        if (e.line == 0) fail(e.kind, loc, e.message);
        throw;
      }
      tried += (tried.empty() ? "" : ", ") + n.str();
    }
  }
  if (ignore_missing) return nullptr;
  fail(ErrorKind::not_found, loc, "template not found: " + tried);
}

// Renders one definition of a block, where level 0 is the most derived. super() comes back here
// with the next level, so a chain of three is walked as 0, 1, 2, each step started by a call in
// the block before it.
void Renderer::render_block(std::string_view name, std::size_t level, Scope& scope, std::string& out,
                            const Loc& loc) {
  auto* chain = ctx_->chain(name);
  if (!chain || level >= chain->size()) fail(loc, "no parent block '" + std::string(name) + "' for super()");
  const Node& block = *(*chain)[level];
  Scope inner;
  // With the flag the block sees the variables around it, such as those of an enclosing loop;
  // without it, the template's root scope. The flag is read from the definition being rendered,
  // not from the one it overrides.
  inner.parent = block.flag ? &scope : ctx_->root;
  // `super` is defined only if a further definition exists. In the last one the name goes through
  // the normal lookup instead.
  if (level + 1 < chain->size()) {
    auto c = std::make_shared<Callable>();
    c->kind = Callable::Kind::super;
    c->name = name;
    c->level = level + 1;
    inner.vars.emplace_back("super", Val::callable(std::move(c)));
  }
  exec(block.body, inner, out);
}

// Runs one statement. Text goes to `out`, names are set in `scope`, and bodies are run through
// exec(), which calls back here for each child.
void Renderer::exec_node(const Node& n, Scope& scope, std::string& out) {
  switch (n.kind) {
    case NodeKind::text:
      out.append(n.text);
      return;
    case NodeKind::output:
      // A macro called for output writes straight into the page: a list calls one per row.
      if (n.expr->kind == ExprKind::call) {
        Val callee = eval(*n.expr->a, scope);
        std::vector<Val> args;
        std::vector<std::pair<std::string_view, Val>> kwargs;
        eval_args(*n.expr, scope, args, kwargs);
        // The macro's output is already escaped, so it can go straight to `out`. Other callables
        // return a value, which write() has to escape if needed.
        if (callee.kind() == Val::Kind::callable && callee.callable()->kind == Callable::Kind::macro)
          run_macro(*callee.callable(), args, kwargs, n.expr->loc, out);
        else
          write(out, call(callee, args, kwargs, n.expr->loc));
        return;
      }
      write(out, eval(*n.expr, scope));
      return;
    case NodeKind::if_:
      for (const auto& [cond, body] : n.branches) {
        if (truthy(eval(*cond, scope))) {
          exec(body, scope, out);
          return;
        }
      }
      exec(n.else_body, scope, out);
      return;
    case NodeKind::for_: {
      Val iterable = eval(*n.expr, scope);
      if (iterable.kind() == Val::Kind::stream) {
        exec_streamed_for(n, iterable, scope, out);
        return;
      }
      std::vector<Val> items;
      if (!iterate(iterable, items)) fail(n.expr->loc, std::string("'") + type_name(iterable) + "' object is not iterable");
      Scope inner;
      inner.parent = &scope;
      const std::size_t ntargets = n.targets.size();
      // The targets take the first slots of the scope and bind_loop_targets() writes to them by
      // position, so nothing may be added before them.
      for (auto t : n.targets) inner.vars.emplace_back(t, Val());
      auto bind = [&](const Val& item) { bind_loop_targets(n, inner, item); };
      // The whole list is filtered before the first iteration so that `length` and `index0` count
      // kept items only. `loop` is not yet defined at this point, so the condition would find an
      // enclosing loop's.
      if (n.cond) {
        std::vector<Val> kept;
        for (auto& item : items) {
          bind(item);
          if (truthy(eval(*n.cond, inner))) kept.push_back(std::move(item));
        }
        items = std::move(kept);
      }
      // The else body runs for an empty list and also when the condition rejected each item.
      if (items.empty()) {
        exec(n.else_body, scope, out);
        return;
      }
      LoopState state;
      state.length = items.size();
      state.items = &items;
      // `loop` refers to `state` on this stack frame, so it is usable only while the loop runs. It
      // takes the slot right after the targets, which the resize below depends on.
      inner.vars.emplace_back("loop", Val::loop(&state));
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Names set in the body belong to one iteration, as in Jinja.
        inner.vars.resize(ntargets + 1);
        state.index0 = i;
        bind(items[i]);
        exec(n.body, inner, out);
      }
      return;
    }
    case NodeKind::set: {
      Val v = eval(*n.expr, scope);
      // A filled `aliases` marks the form that assigns to an attribute: targets[0] is the object
      // and aliases[0] the attribute name.
      if (!n.aliases.empty()) {
        set_attribute(n, scope, std::move(v));
        return;
      }
      if (n.targets.size() == 1) {
        scope.set(n.targets[0], std::move(v));
        return;
      }
      // Unpacking needs an array of exactly as many elements as there are names. The type is
      // tested first because size() and indexing below assume an array.
      if (!(v.is_json() && v.j().is_array()) || v.j().size() != n.targets.size())
        fail(n.loc, "cannot unpack " + std::string(type_name(v)) + " into " + std::to_string(n.targets.size()) + " names");
      // Elements of referenced data stay references. Elements of an owned array are copied,
      // because `v` is destroyed when this statement ends.
      for (std::size_t k = 0; k < n.targets.size(); ++k)
        scope.set(n.targets[k], v.kind() == Val::Kind::ref ? Val::ref(v.j()[k]) : Val::own(v.j()[k]));
      return;
    }
    // The body runs in the current scope, not in a new one, so names set inside it remain
    // afterwards. The captured text was escaped as it was written and is marked safe to prevent a
    // second escaping.
    case NodeKind::set_block: {
      std::string captured;
      exec(n.body, scope, captured);
      scope.set(n.targets[0], Val::safe_text(std::move(captured)));
      return;
    }
    case NodeKind::block:
      render_block(n.text, 0, scope, out, n.loc);
      return;
    // Only records the parent. The rest of this template still runs, and render_template() moves
    // on to the parent afterwards.
    case NodeKind::extends: {
      if (ctx_->parent) fail(ErrorKind::syntax, n.loc, "extended multiple times");
      ctx_->parent = load(eval(*n.expr, scope), n.expr->loc, false);
      return;
    }
    case NodeKind::include: {
      auto t = load(eval(*n.expr, scope), n.expr->loc, n.flag);
      // A null result means the template is missing and the flag allows that; the include then
      // writes nothing.
      if (!t) return;
      Scope root;
      if (n.with_context) {
        root.parent = &scope;
        root.hide_loop = true;
      } else {
        // An isolated scope hides the render data and the row streams from lookup(), leaving the
        // functions and globals.
        root.isolated = true;
      }
      render_template(std::move(t), root, out);
      return;
    }
    case NodeKind::macro: {
      auto c = std::make_shared<Callable>();
      c->kind = Callable::Kind::macro;
      c->name = n.text;
      c->macro = &n;
      // The closure is a plain pointer to the defining scope, which must still exist when the
      // macro is called. Macros from imported templates rely on modules_ for that.
      c->closure = &scope;
      scope.set(n.text, Val::callable(std::move(c)));
      return;
    }
    case NodeKind::import:
    case NodeKind::from_import: {
      auto t = load(eval(*n.expr, scope), n.expr->loc, false);
      // The module scope lives on the heap so that its address stays fixed when ownership passes
      // to modules_. Module values and the closures of its macros point to it after this statement
      // has finished.
      auto module = std::make_unique<Scope>();
      if (n.with_context)
        module->parent = &scope;
      else
        module->isolated = true;
      // An import is run for the names it defines; the text it writes is thrown away.
      std::string discarded;
      render_template(std::move(t), *module, discarded);
      const Scope* m = module.get();
      modules_.push_back(std::move(module));
      if (n.kind == NodeKind::import) {
        scope.set(n.text, Val::module(m));
        return;
      }
      // targets[k] is the name in the module and aliases[k] the name it gets here. A name whose
      // value is undefined is treated like one that does not exist.
      for (std::size_t k = 0; k < n.targets.size(); ++k) {
        Val v = get_attr(Val::module(m), n.targets[k]);
        if (v.is_undefined())
          fail(n.loc, "the template does not export '" + std::string(n.targets[k]) + "'");
        scope.set(n.aliases[k], std::move(v));
      }
      return;
    }
    case NodeKind::with: {
      Scope inner;
      inner.parent = &scope;
      // The values are evaluated in the outer scope, so they cannot see each other: in `with a=1,
      // b=a`, b takes the value of an outer `a`.
      for (std::size_t k = 0; k < n.targets.size(); ++k) inner.vars.emplace_back(n.targets[k], eval(*n.defaults[k], scope));
      exec(n.body, inner, out);
      return;
    }
  }
}

// Rows are pulled one ahead, so that loop.last is known while the current row is written.
void Renderer::exec_streamed_for(const Node& n, const Val& stream, Scope& scope, std::string& out) {
  const RowStream& next_row = *stream.stream();
  // A stream is recognised by its address. It cannot be rewound, so a second loop over it anywhere
  // in this render is an error rather than a silently empty list.
  if (std::find(consumed_streams_.begin(), consumed_streams_.end(), &next_row) != consumed_streams_.end())
    fail(n.expr->loc, "a row stream can be looped over only once");
  // Recorded before the first row is read, so the stream counts as used even if the loop ends
  // early or has no rows.
  consumed_streams_.push_back(&next_row);
  Scope inner;
  inner.parent = &scope;
  const std::size_t ntargets = n.targets.size();
  for (auto t : n.targets) inner.vars.emplace_back(t, Val());
  // target() returns null unless the stream wraps a ColumnRowStream, the one kind whose cells can
  // be read without building a JSON row.
  const ColumnRowStream* columnar = next_row.target<ColumnRowStream>();
  RowProgram body(*this, n, inner, columnar ? &columnar->rows() : nullptr);
  // This path uses `columnar` without a check, so reads_cells() may be true only if the rows were
  // handed to the program above.
  if (body.reads_cells()) {
    loop_over_cells(n, columnar->rows(), body, inner, scope, out);
    return;
  }
  // The condition sees the loop targets only, never what the body set or `loop`, as for lists.
  Scope filter;
  filter.parent = &scope;
  for (auto t : n.targets) filter.vars.emplace_back(t, Val());
  // Pulls the next row that passes the loop's condition; false when there is none.
  auto pull = [&](json& row) {
    while (true) {
      try {
        if (!next_row(row)) return false;
      } catch (const std::exception& error) {
        // Called inside the handler on purpose: fail_with_nested() attaches the exception being
        // handled at that moment.
        fail_with_nested(n.expr->loc, std::string("reading the next row failed: ") + error.what());
      }
      if (!n.cond) return true;
      bind_loop_targets(n, filter, Val::ref(row));
      if (truthy(eval(*n.cond, filter))) return true;
    }
  };
  json current, following;
  // The first row is read before the loop, which settles whether the else body runs and gives the
  // loop a row to hold while it reads the next.
  bool more = pull(current);
  if (!more) {
    exec(n.else_body, scope, out);
    return;
  }
  LoopState state;
  state.streamed = true;
  inner.vars.emplace_back("loop", Val::loop(&state));
  for (std::size_t i = 0; more; ++i) {
    // With rows r1 and r2, the first pass holds r1 and reads r2, so last is false. The second pass
    // holds r2, finds no more rows, sets last to true, and the loop ends after its body.
    more = pull(following);
    inner.vars.resize(ntargets + 1);
    state.index0 = i;
    state.last = !more;
    bind_loop_targets(n, inner, Val::ref(current));
    body.run(out);
    // Swapping avoids copying a row. The targets still refer to `current`, whose content has now
    // changed, so they have to be bound again before the next body runs, as the loop does.
    std::swap(current, following);
  }
}

// The loop for bodies that read cells directly from the current row. It neither binds the targets
// nor tests the loop's condition, so it must not be chosen for a loop that needs either.
void Renderer::loop_over_cells(const Node& n, ColumnRows& rows, RowProgram& body, Scope& inner, Scope& scope,
                               std::string& out) {
  auto step = [&] {
    try {
      return rows.step();
    } catch (const std::exception& error) {
      fail_with_nested(n.expr->loc, std::string("reading the next row failed: ") + error.what());
    }
  };
  if (!step()) {
    exec(n.else_body, scope, out);
    return;
  }
  // The body never asks for loop.last: no row is read ahead.
  LoopState state;
  state.streamed = true;
  inner.vars.emplace_back("loop", Val::loop(&state));
  std::size_t i = 0;
  // The first step() above has already moved to the first row, so the body runs before the next
  // step. One row gives one run and then a step that returns false.
  do {
    // The target slots stay unbound but keep their places, so `loop` sits at the same index as in
    // the other loops; names set by the previous row are dropped.
    inner.vars.resize(n.targets.size() + 1);
    state.index0 = i++;
    body.run(out);
  } while (step());
}

// Writes one item into the first slots of `inner`, which the caller must have created, one per
// target.
void Renderer::bind_loop_targets(const Node& n, Scope& inner, const Val& item) {
  const std::size_t ntargets = n.targets.size();
  // A single target takes the item whole, even if it is an array. Unpacking starts with two
  // targets: [1, 2] for `k, v` gives k = 1 and v = 2.
  if (ntargets == 1) {
    inner.vars[0].second = item;
    return;
  }
  if (!(item.is_json() && item.j().is_array()))
    fail(n.loc, std::string("cannot unpack '") + type_name(item) + "' into " + std::to_string(ntargets) + " names");
  const json& arr = item.j();
  if (arr.size() != ntargets)
    fail(n.loc, (arr.size() > ntargets ? "too many values to unpack (expected " : "not enough values to unpack (expected ") +
                    std::to_string(ntargets) + ", got " + std::to_string(arr.size()) + ")");
  for (std::size_t k = 0; k < ntargets; ++k)
    inner.vars[k].second = item.kind() == Val::Kind::ref ? Val::ref(arr[k]) : Val::own(arr[k]);
}

// Assigns to an attribute of a namespace object found by walking outward through the scopes. The
// object is changed where it is stored, so the change outlives a loop iteration, unlike a name set
// in the loop body.
void Renderer::set_attribute(const Node& n, Scope& scope, Val v) {
  // Scopes are never const objects; parents are reached through const pointers only so that
  // lookups cannot change them by accident.
  for (Scope* s = &scope; s; s = const_cast<Scope*>(s->parent)) {
    // The newest variable of that name in the nearest scope decides. If it is not a namespace the
    // assignment fails, even if an outer scope has one under the same name.
    for (auto it = s->vars.rbegin(); it != s->vars.rend(); ++it) {
      if (it->first != n.targets[0]) continue;
      if (!it->second.is_namespace())
        fail(n.loc, "cannot assign attribute on non-namespace object '" + std::string(n.targets[0]) + "'");
      it->second.owned_json()[std::string(n.aliases[0])] = v.to_json();
      return;
    }
  }
  fail(n.loc, "'" + std::string(n.targets[0]) + "' is undefined");
}

// Resolves a name in a fixed order: scopes from the inside out, render data, row streams,
// functions of this render, functions and then globals of the environment, and last the built-ins.
// An earlier match hides a later one.
Val Renderer::lookup(std::string_view name, const Scope& scope) {
  bool isolated = false;
  bool skip_loop = false;
  for (const Scope* s = &scope; s; s = s->parent) {
    if (!skip_loop || name != "loop") {
      for (auto it = s->vars.rbegin(); it != s->vars.rend(); ++it)
        if (it->first == name) return it->second;
    }
    // An included template sees the includer's variables except its loop.
    if (s->hide_loop) skip_loop = true;
    // The flag of the outermost scope decides for the whole chain. A macro called from elsewhere
    // is therefore still isolated if its closure leads to an isolated module.
    if (!s->parent) isolated = s->isolated;
  }
  if (!isolated) {
    if (data.is_object()) {
      auto it = data.find(name);
      if (it != data.end()) return Val::from_json_ref(*it);
    }
    auto stream = streams.find(name);
    if (stream != streams.end()) return Val::stream(&stream->second);
  }
  const Function* fn = nullptr;
  auto fit = functions.find(std::string(name));
  if (fit != functions.end()) fn = &fit->second;
  if (!fn) fn = env.find_function(name);
  if (!fn) {
    if (const Value* g = env.find_global(name)) return Val::from_json_ref(*g);
    // Tried last, so a function or global called "range" replaces the built-in.
    if (name == "range") fn = &kRange;
    if (name == "dict") fn = &kDict;
    if (name == "namespace") fn = &kNamespace;
  }
  if (fn) {
    auto c = std::make_shared<Callable>();
    c->kind = Callable::Kind::function;
    c->name = name;
    c->fn = fn;
    return Val::callable(std::move(c));
  }
  // A failed lookup is not an error yet. The value carries the name, so that a later use that
  // needs a value can report it.
  return Val::undef(name);
}

// Gives access to a scope variable without copying its value. Null means the caller has to use
// eval(), which also covers render data and functions. The pointer leads into a scope, so use it
// before anything else is evaluated.
const Val* Renderer::held_variable(const Expr& e, const Scope& scope) const {
  // 'loop' is left to lookup(), which hides an includer's loop from an included template.
  if (e.kind != ExprKind::name || e.name == "loop") return nullptr;
  return scope.find(e.name);
}

// Evaluates the positional arguments in order and then the keyword ones. It appends, so a value
// already in `args`, such as the input of a registered filter, stays first.
void Renderer::eval_args(const Expr& e, Scope& scope, std::vector<Val>& args,
                         std::vector<std::pair<std::string_view, Val>>& kwargs) {
  args.reserve(e.args.size());
  for (const auto& a : e.args) args.push_back(eval(*a, scope));
  for (const auto& [k, v] : e.kwargs) kwargs.emplace_back(k, eval(*v, scope));
}

Val Renderer::eval(const Expr& e, Scope& scope) {
  switch (e.kind) {
    case ExprKind::literal:
      // A reference into the template tree, valid because the renderer keeps the template alive.
      return Val::ref(e.literal);
    case ExprKind::name:
      return lookup(e.name, scope);
    case ExprKind::list: {
      json arr = json::array();
      for (const auto& item : e.args) arr.push_back(eval(*item, scope).to_json());
      return Val::own(std::move(arr));
    }
    case ExprKind::dict: {
      json obj = json::object();
      // Keys and values alternate in `args`: two entries take four elements, with keys at 0 and 2.
      // Keys become text, so 1 is stored as "1", and a repeated key keeps the later value.
      for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
        Val k = eval(*e.args[i], scope);
        obj[to_str(k)] = eval(*e.args[i + 1], scope).to_json();
      }
      return Val::own(std::move(obj));
    }
    case ExprKind::getattr:
      if (const Val* held = held_variable(*e.a, scope)) return get_attr(*held, e.name);
      return get_attr(eval(*e.a, scope), e.name);
    case ExprKind::getitem: {
      // The key comes first so that no evaluation happens while the pointer from held_variable()
      // is in use.
      Val key = eval(*e.b, scope);
      if (const Val* held = held_variable(*e.a, scope)) return get_item(*held, key);
      return get_item(eval(*e.a, scope), key);
    }
    case ExprKind::slice: {
      Val obj = eval(*e.a, scope);
      Val start = e.b ? eval(*e.b, scope) : Val();
      Val stop = e.c ? eval(*e.c, scope) : Val();
      // The step is stored in args[0], which must exist and is null when the step was left out.
      // Left-out parts become an empty Val, which slice_indices() takes as missing.
      Val step = e.args[0] ? eval(*e.args[0], scope) : Val();
      if (obj.is_undefined()) return obj;
      if (obj.is_string()) {
        // Strings are cut by character, not by byte, so a slice cannot split a multi-byte UTF-8
        // sequence. The result keeps the safe mark of the input.
        auto chars = utf8_chars(obj.str());
        std::string s;
        for (auto i : slice_indices(static_cast<std::int64_t>(chars.size()), start, stop, step, e.loc)) s += chars[i];
        return obj.is_safe() ? Val::safe_text(std::move(s)) : Val::own(std::move(s));
      }
      if (obj.is_json() && obj.j().is_array()) {
        json out = json::array();
        for (auto i : slice_indices(static_cast<std::int64_t>(obj.j().size()), start, stop, step, e.loc))
          out.push_back(obj.j()[i]);
        return Val::own(std::move(out));
      }
      fail(e.loc, std::string("'") + type_name(obj) + "' object is not subscriptable");
    }
    case ExprKind::call: {
      Val callee = eval(*e.a, scope);
      std::vector<Val> args;
      std::vector<std::pair<std::string_view, Val>> kwargs;
      eval_args(e, scope, args, kwargs);
      return call(callee, args, kwargs, e.loc);
    }
    case ExprKind::filter: {
      std::vector<Val> args;
      std::vector<std::pair<std::string_view, Val>> kwargs;
      // Built-in filters are called by index and get the value separately. A negative index means
      // a filter registered by the application, which is reached through `registered`.
      if (e.builtin >= 0) {
        Val value = eval(*e.a, scope);
        eval_args(e, scope, args, kwargs);
        return call_builtin_filter(*this, e.builtin, std::move(value), args, kwargs, e.loc);
      }
      // A registered filter takes the filtered value as its first argument.
      args.reserve(e.args.size() + 1);
      args.push_back(eval(*e.a, scope));
      eval_args(e, scope, args, kwargs);
      return call_function(*e.registered, e.name, args, kwargs, e.loc);
    }
    case ExprKind::test: {
      Val value = eval(*e.a, scope);
      std::vector<Val> args;
      for (const auto& a : e.args) args.push_back(eval(*a, scope));
      bool r = call_builtin_test(*this, e.builtin, value, args, e.loc);
      // Flips the result for a negated test: if the test gives true and `negated` is set, the
      // answer is false.
      return Val::own(r != e.negated);
    }
    case ExprKind::unary_not:
      return Val::own(!truthy(eval(*e.a, scope)));
    case ExprKind::neg:
    case ExprKind::pos: {
      Val v = eval(*e.a, scope);
      if (v.is_undefined()) undefined_error(v, e.loc);
      if (!is_num(v)) fail(e.loc, std::string("bad operand type for unary ") + (e.kind == ExprKind::neg ? "-" : "+") + ": '" + type_name(v) + "'");
      // Unary plus turns a boolean into an integer, so +true is 1; floats are returned as they
      // are.
      if (e.kind == ExprKind::pos) return is_int(v) ? Val::own(as_int(v.j())) : v;
      if (is_int(v)) return Val::own(-as_int(v.j()));
      return Val::own(-v.j().get<double>());
    }
    case ExprKind::binary: {
      Val a = eval(*e.a, scope);
      Val b = eval(*e.b, scope);
      return binary(e, a, b);
    }
    case ExprKind::compare: {
      // A chain such as 1 < x < 5 is checked pair by pair. Each right operand becomes the next
      // left one, so x is evaluated once, and the first false pair ends the chain without
      // evaluating the rest.
      Val left = eval(*e.a, scope);
      for (std::size_t i = 0; i < e.ops.size(); ++i) {
        Val right = eval(*e.args[i], scope);
        if (!compare_step(e, e.ops[i], left, right)) return Val::own(false);
        left = std::move(right);
      }
      return Val::own(true);
    }
    case ExprKind::and_: {
      // `and` and `or` return one of the operands, not a boolean, which lets a template write a
      // fallback such as name or "none". The second operand is evaluated only when it is needed.
      Val a = eval(*e.a, scope);
      if (!truthy(a)) return a;
      return eval(*e.b, scope);
    }
    case ExprKind::or_: {
      Val a = eval(*e.a, scope);
      if (truthy(a)) return a;
      return eval(*e.b, scope);
    }
    case ExprKind::cond: {
      // `b` is the condition, `a` the value if it holds and `c` the optional else. Without an else
      // the result is undefined, which prints as nothing.
      if (truthy(eval(*e.b, scope))) return eval(*e.a, scope);
      if (e.c) return eval(*e.c, scope);
      return Val::undef();
    }
    case ExprKind::concat: {
      std::vector<Val> parts;
      parts.reserve(e.args.size());
      for (const auto& p : e.args) parts.push_back(eval(*p, scope));
      return concat(parts);
    }
  }
  fail(e.loc, "internal error: unknown expression");
}

bool Renderer::compare_step(const Expr& e, CmpOp op, const Val& left, const Val& right) {
  switch (op) {
    case CmpOp::eq: return equals(left, right);
    case CmpOp::ne: return !equals(left, right);
    case CmpOp::lt: return compare(left, right, e.loc) < 0;
    case CmpOp::le: return compare(left, right, e.loc) <= 0;
    case CmpOp::gt: return compare(left, right, e.loc) > 0;
    case CmpOp::ge: return compare(left, right, e.loc) >= 0;
    // The operands are swapped: `x in list` has the container on the right, while contains() takes
    // it first.
    case CmpOp::in: return contains(right, left, e.loc);
    case CmpOp::not_in: return !contains(right, left, e.loc);
  }
  return false;
}

// Joins the parts as text. If one part is safe the result is safe too, so the other parts must be
// escaped here. With no safe part nothing is escaped, since write() will do that to the whole
// result once.
Val Renderer::concat(const std::vector<Val>& parts) {
  const bool any_safe = std::any_of(parts.begin(), parts.end(), [](const Val& p) { return p.is_safe(); });
  std::string s;
  for (const auto& p : parts) {
    if (any_safe && !p.is_safe())
      append_escaped(s, to_str(p));
    else
      append_str(s, p);
  }
  return any_safe ? Val::safe_text(std::move(s)) : Val::own(std::move(s));
}

Val Renderer::binary(const Expr& e, const Val& a, const Val& b) {
  // Indexed by the numeric value of BinOp, so the symbols must stay in the order of that enum.
  static constexpr const char* kSym[] = {"+", "-", "*", "/", "//", "%", "**"};
  if (a.is_undefined()) undefined_error(a, e.loc);
  if (b.is_undefined()) undefined_error(b, e.loc);
  auto unsupported = [&]() {
    fail(e.loc, std::string("unsupported operand type(s) for ") + kSym[static_cast<int>(e.binop)] + ": '" +
                    type_name(a) + "' and '" + type_name(b) + "'");
  };
  if (is_num(a) && is_num(b)) {
    const json& x = a.j();
    const json& y = b.j();
    bool ints = is_int(a) && is_int(b);
    if (ints) {
      std::int64_t p = as_int(x), q = as_int(y), r = 0;
      switch (e.binop) {
        case BinOp::add:
          // On overflow the case breaks out to the floating-point code below, so a sum too large
          // for int64 becomes an approximate double instead of wrapping around.
          if (!__builtin_add_overflow(p, q, &r)) return Val::own(r);
          break;
        case BinOp::sub:
          if (!__builtin_sub_overflow(p, q, &r)) return Val::own(r);
          break;
        case BinOp::mul:
          if (!__builtin_mul_overflow(p, q, &r)) return Val::own(r);
          break;
        case BinOp::div:
          if (q == 0) fail(e.loc, "division by zero");
          // Division gives a float even for two integers: 7 / 2 is 3.5 and 6 / 2 is 3.0.
          return Val::own(static_cast<double>(p) / static_cast<double>(q));
        case BinOp::floordiv: {
          if (q == 0) fail(e.loc, "integer division or modulo by zero");
          std::int64_t d = p / q;
          // C++ rounds toward zero and Python rounds down. For -7 // 2, C++ gives -3 with a
          // remainder and different signs, so one is subtracted to reach -4.
          if ((p % q != 0) && ((p < 0) != (q < 0))) --d;
          return Val::own(d);
        }
        case BinOp::mod: {
          if (q == 0) fail(e.loc, "integer division or modulo by zero");
          std::int64_t m = p % q;
          // The result takes the sign of the divisor, as in Python: -7 % 3 is -1 in C++ and
          // becomes 2, while 7 % -3 is 1 and becomes -2.
          if (m != 0 && ((m < 0) != (q < 0))) m += q;
          return Val::own(m);
        }
        case BinOp::pow: {
          // Multiplies step by step to keep an exact integer, so 2 ** 10 is 1024. A negative
          // exponent, or an overflow as with 2 ** 63, goes to std::pow and gives a double: 2 ** -1
          // is 0.5.
          if (q >= 0) {
            std::int64_t result = 1;
            bool overflow = false;
            for (std::int64_t i = 0; i < q && !overflow; ++i) overflow = __builtin_mul_overflow(result, p, &result);
            if (!overflow) return Val::own(result);
          }
          return Val::own(std::pow(static_cast<double>(p), static_cast<double>(q)));
        }
      }
    }
    // Reached when an operand is not an int64 integer, or when an integer add, subtract or
    // multiply overflowed.
    double p = as_double(x), q = as_double(y);
    switch (e.binop) {
      case BinOp::add: return Val::own(p + q);
      case BinOp::sub: return Val::own(p - q);
      case BinOp::mul: return Val::own(p * q);
      case BinOp::div:
        if (q == 0) fail(e.loc, "float division by zero");
        return Val::own(p / q);
      case BinOp::floordiv:
        if (q == 0) fail(e.loc, "float floor division by zero");
        return Val::own(std::floor(p / q));
      case BinOp::mod: {
        if (q == 0) fail(e.loc, "float modulo by zero");
        double m = std::fmod(p, q);
        // The same sign rule as for integers: fmod(-7.5, 2) is -1.5, which becomes 0.5.
        if (m != 0 && ((m < 0) != (q < 0))) m += q;
        return Val::own(m);
      }
      case BinOp::pow: return Val::own(std::pow(p, q));
    }
  }
  if (e.binop == BinOp::add) {
    if (a.is_string() && b.is_string()) {
      // If one side is safe the result is marked safe, so the other side has to be escaped now;
      // write() will not do it later.
      if (a.is_safe() || b.is_safe()) {
        std::string s;
        if (a.is_safe()) s += a.str(); else append_escaped(s, a.str());
        if (b.is_safe()) s += b.str(); else append_escaped(s, b.str());
        return Val::safe_text(std::move(s));
      }
      return Val::own(a.str() + b.str());
    }
    if (a.is_json() && b.is_json() && a.j().is_array() && b.j().is_array()) {
      json out = a.j();
      for (const auto& x : b.j()) out.push_back(x);
      return Val::own(std::move(out));
    }
  }
  if (e.binop == BinOp::mul) {
    // Repetition accepts the count on either side, so "ab" * 2 and 2 * "ab" both give "abab". With
    // no integer operand `seq` is null and the operator is reported as unsupported.
    const Val* seq = is_int(b) ? &a : is_int(a) ? &b : nullptr;
    const Val* count = seq == &a ? &b : &a;
    if (seq && (seq->is_string() || (seq->is_json() && seq->j().is_array()))) {
      // A zero or negative count gives an empty string or array, as in Python.
      std::int64_t n = std::max<std::int64_t>(0, as_int(count->j()));
      if (n > 100000) fail(e.loc, "repetition count too large");
      if (seq->is_string()) {
        std::string s;
        for (std::int64_t i = 0; i < n; ++i) s += seq->str();
        return seq->is_safe() ? Val::safe_text(std::move(s)) : Val::own(std::move(s));
      }
      json out = json::array();
      for (std::int64_t i = 0; i < n; ++i)
        for (const auto& x : seq->j()) out.push_back(x);
      return Val::own(std::move(out));
    }
  }
  unsupported();
  // Not reached, because unsupported() throws. The return is there because the lambda's type does
  // not tell the compiler so.
  return Val();
}

// Calls a callable value according to its kind. `args` and `kwargs` may be emptied on the way,
// because macros move values out of them.
Val Renderer::call(const Val& callee, std::vector<Val>& args, std::vector<std::pair<std::string_view, Val>>& kwargs,
                   const Loc& loc) {
  if (callee.is_undefined()) undefined_error(callee, loc);
  if (callee.kind() != Val::Kind::callable)
    fail(loc, std::string("'") + type_name(callee) + "' object is not callable");
  const Callable& c = *callee.callable();
  switch (c.kind) {
    case Callable::Kind::function:
      // kNamespace runs the same code as dict() but is a separate object, so its address tells the
      // two apart. Wrapping the result is what allows set_attribute() to write to it.
      if (c.fn == &kNamespace) return Val::namespace_object(call_function(*c.fn, c.name, args, kwargs, loc).to_json());
      return call_function(*c.fn, c.name, args, kwargs, loc);
    case Callable::Kind::macro:
      return call_macro(c, args, kwargs, loc);
    case Callable::Kind::super: {
      std::string out;
      // c.level already names the next definition, as set by render_block(). The block's text was
      // escaped while being written, so it is returned as safe.
      render_block(c.name, c.level, *ctx_->root, out, loc);
      return Val::safe_text(std::move(out));
    }
    case Callable::Kind::cycle: {
      if (args.empty()) fail(loc, "no items for cycling given");
      // Picks by the row index of the loop it belongs to: with two arguments, rows 0, 1, 2 get the
      // first, the second and the first again. The empty check above prevents a modulo by zero.
      return args[c.loop->index0 % args.size()];
    }
    case Callable::Kind::method:
      return call_method(c, args, kwargs, loc);
  }
  return Val();
}

// Calls a C++ function with the evaluated arguments. Positional values are passed in place, so
// `args` has to stay unchanged until the function returns.
Val Renderer::call_function(const Function& fn, std::string_view name, std::vector<Val>& args,
                            std::vector<std::pair<std::string_view, Val>>& kwargs, const Loc& loc) {
  CallArgs ca;
  // Values that are JSON already (row cells, literals, results) are passed in place; the rest (a
  // loop, a macro) are converted into `converted`, reserved so that nothing in it moves.
  std::vector<json> converted;
  for (const auto& a : args) {
    if (a.is_json() || a.is_safe() || a.is_undefined()) {
      ca.positional.push_back(a.j());
      continue;
    }
    if (converted.empty()) converted.reserve(args.size());
    ca.positional.push_back(converted.emplace_back(a.to_plain_json()));
  }
  for (const auto& [k, v] : kwargs) ca.keyword.emplace_back(std::string(k), v.to_plain_json());
  try {
    return Val::from_json(fn(ca));
  } catch (const TemplateError&) {
    // A template error already has its kind and position, so it passes through unchanged. This
    // handler must come before the general one, which would wrap it again.
    throw;
  } catch (const std::exception& ex) {
    fail_with_nested(loc, "error in '" + std::string(name) + "': " + ex.what());
  }
}

// Raises a runtime TemplateError at `loc` that carries the exception being handled.
void Renderer::fail_with_nested(const Loc& loc, const std::string& message) {
  // Without a source there is no position to compute, so line and column are 0. Call this only
  // from a catch block: throw_with_nested() picks up the exception being handled there.
  auto [line, column] = loc.src ? loc.src->position(loc.offset) : std::pair<int, int>{0, 0};
  std::throw_with_nested(TemplateError(ErrorKind::runtime, loc.src ? loc.src->name : "<unknown>", line, column, message));
}

// Used where a macro's result is needed as a value, for example as an argument. The text is marked
// safe because run_macro() escaped values as it wrote them.
Val Renderer::call_macro(const Callable& c, std::vector<Val>& args, std::vector<std::pair<std::string_view, Val>>& kwargs,
                         const Loc& loc) {
  std::string out;
  run_macro(c, args, kwargs, loc, out);
  return Val::safe_text(std::move(out));
}

// Binds the arguments as Python does, then runs the macro body into `out`: positional first, then
// keywords, then defaults for what is still open.
void Renderer::run_macro(const Callable& c, std::vector<Val>& args, std::vector<std::pair<std::string_view, Val>>& kwargs,
                         const Loc& loc, std::string& out) {
  // What a call without extra arguments sees as varargs and kwargs, shared rather than built per call.
  static const json no_varargs = json::array();
  static const json no_kwargs = json::object();
  const Node& m = *c.macro;
  if (++depth_ > kMaxDepth) fail(loc, "macro '" + std::string(c.name) + "' recurses too deeply");
  Scope ms;
  // The body sees the scope where the macro was defined, not the caller's variables.
  ms.parent = c.closure;
  const std::size_t np = m.targets.size();
  // Which parameters have a value. A list calls a macro for every row: no allocation for the
  // handful of parameters a macro takes.
  std::array<char, 16> bound_few{};
  std::vector<char> bound_many(np > bound_few.size() ? np : 0, 0);
  char* bound = np > bound_few.size() ? bound_many.data() : bound_few.data();
  ms.vars.reserve(np + 2);
  // Parameters start as undefined values carrying their own name, so using one that was not passed
  // gives an error naming it.
  for (std::size_t i = 0; i < np; ++i) ms.vars.emplace_back(m.targets[i], Val::undef(m.targets[i]));
  json varargs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i < np) {
      // Moves the value out, so the caller's vector must not be used for its values after the
      // call.
      ms.vars[i].second = std::move(args[i]);
      bound[i] = true;
    } else {
      varargs.push_back(args[i].to_json());
    }
  }
  json extra;
  for (auto& [k, v] : kwargs) {
    std::size_t i = 0;
    while (i < np && m.targets[i] != k) ++i;
    // A keyword matching no parameter is collected and appears in the body as `kwargs`; it is not
    // an error.
    if (i == np) {
      extra[std::string(k)] = v.to_json();
      continue;
    }
    // Catches m(1, a=2) when `a` is the first parameter, and also the same keyword given twice.
    if (bound[i]) fail(loc, "macro '" + std::string(c.name) + "' got multiple values for argument '" + std::string(k) + "'");
    ms.vars[i].second = std::move(v);
    bound[i] = true;
  }
  // Defaults are evaluated in the macro's own scope, from left to right and after the passed
  // arguments are bound. With parameters (a, b=a), calling m(5) therefore gives b = 5.
  for (std::size_t i = 0; i < np; ++i)
    if (!bound[i] && m.defaults[i]) ms.vars[i].second = eval(*m.defaults[i], ms);
  // The JSON value stays null until something is pushed into it, so null means there were no extra
  // arguments and the shared empty array can be referenced.
  ms.vars.emplace_back("varargs", varargs.is_null() ? Val::ref(no_varargs) : Val::own(std::move(varargs)));
  ms.vars.emplace_back("kwargs", extra.is_null() ? Val::ref(no_kwargs) : Val::own(std::move(extra)));
  exec(m.body, ms, out);
  --depth_;
}

namespace {
bool is_py_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// `chars` is a set of characters, not a prefix or suffix: stripping "xy" from "xxaxy" leaves "a".
// If it is missing or not a string, whitespace is removed.
std::string strip(std::string_view s, const Val* chars, bool left, bool right) {
  auto in_set = [&](char c) { return chars && chars->is_string() ? chars->str().find(c) != std::string::npos : is_py_space(c); };
  std::size_t a = 0, b = s.size();
  if (left)
    while (a < b && in_set(s[a])) ++a;
  if (right)
    while (b > a && in_set(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}
}  // namespace

// Implements the Python-style methods of objects and strings. The receiver and the method name
// come from the callable. Anything that is not an object is handled as a string further down.
Val Renderer::call_method(const Callable& c, std::vector<Val>& args, std::vector<std::pair<std::string_view, Val>>& kwargs,
                          const Loc& loc) {
  const Val& self = c.self;
  std::string_view m = c.name;
  // Finds an argument by position first and by keyword otherwise; null means it was not given.
  auto arg = [&](std::size_t i, std::string_view kw) -> const Val* {
    if (i < args.size()) return &args[i];
    for (auto& [k, v] : kwargs)
      if (k == kw) return &v;
    return nullptr;
  };
  if (self.is_json() && self.j().is_object()) {
    const json& d = self.j();
    if (m == "get") {
      const Val* key = arg(0, "key");
      if (!key) fail(loc, "get() expects a key");
      if (key->is_string()) {
        auto it = d.find(key->str());
        // A value found in referenced data stays a reference. From an owned object it is copied,
        // because the object belongs to the callable and may not outlive it.
        if (it != d.end()) return self.kind() == Val::Kind::ref ? Val::ref(*it) : Val::own(*it);
      }
      // Reached for a missing key and for a key that is not a string. Without a default the result
      // is null, like None in Python, and not undefined.
      const Val* dflt = arg(1, "default");
      return dflt ? *dflt : Val::own(nullptr);
    }
    json out = json::array();
    for (auto it = d.begin(); it != d.end(); ++it) {
      // items() yields [key, value] pairs, which a loop with two targets unpacks. Names other than
      // items and keys give the values.
      if (m == "items") out.push_back(json::array({it.key(), it.value()}));
      else if (m == "keys") out.push_back(it.key());
      else out.push_back(it.value());
    }
    return Val::own(std::move(out));
  }
  const std::string& s = self.str();
  // Keeps the safe mark of the receiver, so changing the case of safe text does not cause it to be
  // escaped later.
  auto wrap = [&](std::string r) { return self.is_safe() ? Val::safe_text(std::move(r)) : Val::own(std::move(r)); };
  if (m == "upper") return wrap(to_upper(s));
  if (m == "lower") return wrap(to_lower(s));
  if (m == "strip") return wrap(strip(s, arg(0, "chars"), true, true));
  if (m == "lstrip") return wrap(strip(s, arg(0, "chars"), true, false));
  if (m == "rstrip") return wrap(strip(s, arg(0, "chars"), false, true));
  if (m == "title" || m == "capitalize") {
    std::vector<Val> none;
    return run_filter_by_name(*this, m, self, none, loc);
  }
  if (m == "startswith" || m == "endswith") {
    const Val* p = arg(0, "prefix");
    if (!p) fail(loc, std::string(m) + "() expects an argument");
    std::vector<Val> options;
    // An array lists alternatives, and one match is enough. An empty array gives false.
    if (p->is_json() && p->j().is_array()) iterate(*p, options); else options.push_back(*p);
    for (const auto& o : options) {
      if (!o.is_string()) fail(loc, std::string(m) + "() arguments must be strings");
      const std::string& x = o.str();
      // An option longer than the text cannot match, and skipping it keeps s.size() - x.size()
      // below from wrapping around.
      if (x.size() > s.size()) continue;
      if (m == "startswith" ? s.compare(0, x.size(), x) == 0 : s.compare(s.size() - x.size(), x.size(), x) == 0)
        return Val::own(true);
    }
    return Val::own(false);
  }
  if (m == "split") {
    const Val* sep = arg(0, "sep");
    const Val* maxv = arg(1, "maxsplit");
    // -1 means no limit. It is also used when the given limit is not an integer.
    std::int64_t max = maxv && is_int(*maxv) ? as_int(maxv->j()) : -1;
    json out = json::array();
    // Without a separator, runs of whitespace separate the pieces and no empty ones appear: " a  b
    // " gives "a" and "b", and blank text gives an empty array.
    if (!sep || (sep->is_json() && sep->j().is_null())) {
      std::size_t i = 0;
      while (true) {
        while (i < s.size() && is_py_space(s[i])) ++i;
        if (i >= s.size()) break;
        // The limit counts splits, so once that many pieces exist the rest becomes one last piece:
        // "a b c" with a limit of 1 gives "a" and "b c".
        if (max >= 0 && static_cast<std::int64_t>(out.size()) == max) {
          std::string rest = s.substr(i);
          while (!rest.empty() && is_py_space(rest.back())) rest.pop_back();
          out.push_back(rest);
          break;
        }
        std::size_t j = i;
        while (j < s.size() && !is_py_space(s[j])) ++j;
        out.push_back(s.substr(i, j - i));
        i = j;
      }
      return Val::own(std::move(out));
    }
    // An empty separator would match at each position without moving `start` forward, so the loop
    // below would not end.
    if (!sep->is_string() || sep->str().empty()) fail(loc, "split() separator must be a non-empty string");
    const std::string& d = sep->str();
    std::size_t start = 0;
    while (true) {
      std::size_t p = s.find(d, start);
      // The remainder is added even if it is empty, so there is one more piece than splits: "a,,b"
      // gives "a", "", "b", and empty text gives one empty string.
      if (p == std::string::npos || (max >= 0 && static_cast<std::int64_t>(out.size()) == max)) {
        out.push_back(s.substr(start));
        break;
      }
      out.push_back(s.substr(start, p - start));
      start = p + d.size();
    }
    return Val::own(std::move(out));
  }
  if (m == "replace") {
    std::vector<Val> a = args;
    return run_filter_by_name(*this, "replace", self, a, loc);
  }
  fail(loc, "unknown method '" + std::string(m) + "'");
}

}  // namespace zv::tmpl::detail
