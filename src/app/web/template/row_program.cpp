// The body of a loop over a row stream, prepared once before the first row. A list runs the same
// few nodes for tens of thousands of rows; the walker would look up every name through the chain of
// scopes on every row. Here each name is resolved once: to the row, to `loop`, or to a value that
// cannot change while the loop runs (evaluated once, when first needed). A call of a macro whose
// output depends on its arguments alone is run once per distinct argument list. Anything else is
// walked as before, and a node that fails is walked again so that the error is the walker's own.
#include <algorithm>

#include "app/web/template/internal.h"

namespace zv::tmpl::detail {

namespace {

// Built-in filters that call other filters or tests by name (registered ones among them).
bool calls_by_name(const Expr& e) {
  static constexpr std::string_view kNames[] = {"map", "select", "selectattr", "reject", "rejectattr"};
  return std::find(std::begin(kNames), std::end(kNames), e.name) != std::end(kNames);
}

// Every name a body binds anywhere in it: set targets, loop targets, macros, imports.
void collect_bound_names(const Body& body, std::vector<std::string_view>& names) {
  for (const auto& node : body) {
    const Node& n = *node;
    names.insert(names.end(), n.targets.begin(), n.targets.end());
    names.insert(names.end(), n.aliases.begin(), n.aliases.end());
    if (n.kind == NodeKind::macro || n.kind == NodeKind::import) names.push_back(n.text);
    collect_bound_names(n.body, names);
    collect_bound_names(n.else_body, names);
    for (const auto& branch : n.branches) collect_bound_names(branch.second, names);
  }
}

bool contains_name(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether `test` holds for an expression and every expression inside it.
template <typename Test>
bool holds_throughout(const Expr& e, const Test& test) {
  if (!test(e)) return false;
  for (const auto& [name, value] : e.kwargs)
    if (!holds_throughout(*value, test)) return false;
  for (const Expr* child : {e.a.get(), e.b.get(), e.c.get()})
    if (child && !holds_throughout(*child, test)) return false;
  for (const auto& arg : e.args)
    if (arg && !holds_throughout(*arg, test)) return false;
  return true;
}

// Whether an expression reads only the names `readable` allows and calls nothing but built-in
// filters and tests: then its value follows from those names alone.
template <typename Readable>
bool reads_only_where(const Expr& e, const Readable& readable) {
  return holds_throughout(e, [&](const Expr& part) {
    switch (part.kind) {
      case ExprKind::name: return readable(part.name);
      case ExprKind::call: return false;
      case ExprKind::filter: return part.builtin >= 0 && !calls_by_name(part);
      default: return true;
    }
  });
}

bool reads_only(const Expr& e, const std::vector<std::string_view>& allowed) {
  return reads_only_where(e, [&](std::string_view name) { return contains_name(allowed, name); });
}

// A macro body that writes text and conditions over its own parameters and locals only.
bool body_reads_only(const Body& body, const std::vector<std::string_view>& allowed) {
  for (const auto& node : body) {
    const Node& n = *node;
    switch (n.kind) {
      case NodeKind::text:
        break;
      case NodeKind::output:
        if (!reads_only(*n.expr, allowed)) return false;
        break;
      case NodeKind::set:
        if (!n.aliases.empty() || !reads_only(*n.expr, allowed)) return false;
        break;
      case NodeKind::if_:
        for (const auto& [cond, branch] : n.branches)
          if (!reads_only(*cond, allowed) || !body_reads_only(branch, allowed)) return false;
        if (!body_reads_only(n.else_body, allowed)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

// Whether an expression asks `loop` for more than the position of the current row (loop.last,
// loop.cycle, the loop object itself): then rows must be read one ahead.
bool looks_ahead(const Expr& e) {
  if (e.kind == ExprKind::getattr && e.a->kind == ExprKind::name && e.a->name == "loop")
    return e.name != "index" && e.name != "index0" && e.name != "first";
  if (e.kind == ExprKind::name) return e.name == "loop";
  for (const auto& [name, value] : e.kwargs)
    if (looks_ahead(*value)) return true;
  for (const Expr* child : {e.a.get(), e.b.get(), e.c.get()})
    if (child && looks_ahead(*child)) return true;
  for (const auto& arg : e.args)
    if (arg && looks_ahead(*arg)) return true;
  return false;
}

bool body_looks_ahead(const Body& body) {
  for (const auto& node : body) {
    const Node& n = *node;
    for (const Expr* e : {n.expr.get(), n.cond.get()})
      if (e && looks_ahead(*e)) return true;
    for (const auto& e : n.defaults)
      if (e && looks_ahead(*e)) return true;
    for (const auto& [cond, branch] : n.branches)
      if (looks_ahead(*cond) || body_looks_ahead(branch)) return true;
    if (body_looks_ahead(n.body) || body_looks_ahead(n.else_body)) return true;
  }
  return false;
}

bool is_pure_macro(const Node& macro) {
  std::vector<std::string_view> locals(macro.targets.begin(), macro.targets.end());
  locals.push_back("varargs");
  locals.push_back("kwargs");
  collect_bound_names(macro.body, locals);
  for (const auto& fallback : macro.defaults)
    if (fallback && !reads_only(*fallback, macro.targets)) return false;
  return body_reads_only(macro.body, locals);
}

// Appends a key that tells apart every argument list a pure macro can tell apart; false for
// values that are not plain scalars.
bool append_memo_key(std::string& key, const Val& v) {
  auto append_bytes = [&](char tag, const void* data, std::size_t size) {
    key += tag;
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(static_cast<const char*>(data), size);
  };
  switch (v.kind()) {
    case Val::Kind::undefined:
      key += 'u';
      return true;
    case Val::Kind::safe:
      append_bytes('h', v.str().data(), v.str().size());
      return true;
    case Val::Kind::ref:
    case Val::Kind::owned:
      break;
    default:
      return false;
  }
  const json& j = v.j();
  switch (j.type()) {
    case json::value_t::null:
      key += 'n';
      return true;
    case json::value_t::boolean:
      key += j.get<bool>() ? 'T' : 'F';
      return true;
    case json::value_t::number_integer: {
      const auto n = j.get<std::int64_t>();
      append_bytes('i', &n, sizeof n);
      return true;
    }
    case json::value_t::number_unsigned: {
      const auto n = j.get<std::uint64_t>();
      append_bytes('U', &n, sizeof n);
      return true;
    }
    case json::value_t::number_float: {
      const auto d = j.get<double>();
      append_bytes('f', &d, sizeof d);
      return true;
    }
    case json::value_t::string: {
      const auto& s = j.get_ref<const std::string&>();
      append_bytes('s', s.data(), s.size());
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// An expression with its names resolved.
struct RowProgram::Term {
  enum class Kind : std::uint8_t { fixed, row, loop, set_in_body, cell, attr, item, filter, test, not_, and_, or_, cond, compare, binary, concat };
  Term(Kind k, const Expr* e) : kind(k), expr(e) {}
  Kind kind;
  const Expr* expr;  // the expression this term stands for
  std::vector<Term> parts;
  // fixed: the value, once evaluated.
  bool ready = false;
  Val value;
  // cell (row.key, row['key']): the key, its column once looked up (-1: none, read from the row's
  // JSON), and the cell of the current row as JSON.
  std::string_view key;
  int column = kUnresolved;
  json scratch;
  // filter, test: arguments, kept from row to row so that a call allocates nothing for them.
  std::vector<Val> args;
  static constexpr int kUnresolved = -2;
};

struct RowProgram::Op {
  enum class Kind : std::uint8_t { text, write, assign, macro_call, branch, walk };
  Op(Kind k, const Node* n) : kind(k), node(n) {}
  Kind kind;
  const Node* node;
  std::optional<Term> term;             // write, assign: the value; macro_call: the callee
  std::vector<Term> args;               // macro_call
  std::vector<std::pair<Term, std::vector<Op>>> branches;  // branch
  std::vector<Op> else_ops;             // branch
  // macro_call: whether the macro is pure (decided on the first call) and its outputs so far.
  enum class Purity : std::uint8_t { unknown, pure, impure } purity = Purity::unknown;
  std::vector<std::pair<std::string, std::string>> memo;
  std::string key;              // macro_call: the key of this call, in a buffer kept from row to row
  std::vector<Val> arg_values;  // macro_call: the evaluated arguments, likewise
  bool demoted = false;  // walked from now on: its compiled form raised an error once
};

RowProgram::RowProgram(Renderer& r, const Node& loop, Scope& inner, ColumnRows* columns) : r_(r), inner_(inner) {
  target_ = loop.targets.size() == 1 ? loop.targets[0] : std::string_view();
  collect_bound_names(loop.body, bound_);
  if (target_.empty() || contains_name(bound_, target_) || contains_name(bound_, "loop")) {
    // Names the body rebinds mean nothing here is known before a row: walk every node.
    for (const auto& node : loop.body) ops_.push_back(walk(*node));
    return;
  }
  for (const auto& node : loop.body) ops_.push_back(compile(*node));
  // Cells are read where the rows are only while the loop needs no row beyond the current one.
  if (columns && !loop.cond && !body_looks_ahead(loop.body)) columns_ = columns;
}

RowProgram::~RowProgram() = default;

RowProgram::Op RowProgram::walk(const Node& n) { return Op(Op::Kind::walk, &n); }

RowProgram::Op RowProgram::compile(const Node& n) {
  switch (n.kind) {
    case NodeKind::text:
      return Op(Op::Kind::text, &n);
    case NodeKind::output: {
      const Expr& e = *n.expr;
      if (e.kind == ExprKind::call && e.kwargs.empty() && is_fixed(*e.a)) {
        Op op(Op::Kind::macro_call, &n);
        op.term = term(*e.a);
        for (const auto& a : e.args) {
          std::optional<Term> arg = term(*a);
          if (!arg) return walk(n);
          op.args.push_back(std::move(*arg));
        }
        return op;
      }
      Op op(Op::Kind::write, &n);
      op.term = term(e);
      if (!op.term) return walk(n);
      return op;
    }
    case NodeKind::set: {
      // {% set name = value %}; unpacking and namespace attributes are walked.
      if (n.targets.size() != 1 || !n.aliases.empty()) return walk(n);
      Op op(Op::Kind::assign, &n);
      op.term = term(*n.expr);
      if (!op.term) return walk(n);
      return op;
    }
    case NodeKind::if_: {
      Op op(Op::Kind::branch, &n);
      for (const auto& [cond, body] : n.branches) {
        std::optional<Term> test = term(*cond);
        if (!test) return walk(n);
        std::vector<Op> ops;
        for (const auto& inner : body) ops.push_back(compile(*inner));
        op.branches.emplace_back(std::move(*test), std::move(ops));
      }
      for (const auto& inner : n.else_body) op.else_ops.push_back(compile(*inner));
      return op;
    }
    default:
      return walk(n);
  }
}

bool RowProgram::is_fixed(const Expr& e) const {
  return reads_only_where(e, [this](std::string_view name) {
    return name != target_ && name != "loop" && !contains_name(bound_, name);
  });
}

std::optional<RowProgram::Term> RowProgram::term(const Expr& e) const {
  if (is_fixed(e)) return Term(Term::Kind::fixed, &e);
  // Parts are resolved left to right, into `parts`; false when one cannot be.
  auto with_parts = [&](Term::Kind kind, std::initializer_list<const Expr*> children) -> std::optional<Term> {
    Term t(kind, &e);
    for (const Expr* child : children) {
      if (!child) return std::nullopt;
      std::optional<Term> part = term(*child);
      if (!part) return std::nullopt;
      t.parts.push_back(std::move(*part));
    }
    for (const auto& arg : e.args) {
      if (!arg) return std::nullopt;
      std::optional<Term> part = term(*arg);
      if (!part) return std::nullopt;
      t.parts.push_back(std::move(*part));
    }
    return t;
  };
  switch (e.kind) {
    case ExprKind::name:
      if (e.name == target_) return Term(Term::Kind::row, &e);
      if (e.name == "loop") return Term(Term::Kind::loop, &e);
      return Term(Term::Kind::set_in_body, &e);
    case ExprKind::getattr:
      if (e.a->kind == ExprKind::name && e.a->name == target_) {
        Term t(Term::Kind::cell, &e);
        t.key = e.name;
        return t;
      }
      return with_parts(Term::Kind::attr, {e.a.get()});
    case ExprKind::getitem:
      if (e.a->kind == ExprKind::name && e.a->name == target_ && e.b->kind == ExprKind::literal && e.b->literal.is_string()) {
        Term t(Term::Kind::cell, &e);
        t.key = e.b->literal.get_ref<const std::string&>();
        return t;
      }
      return with_parts(Term::Kind::item, {e.a.get(), e.b.get()});
    case ExprKind::filter:
      if (!e.kwargs.empty() || calls_by_name(e)) return std::nullopt;
      return with_parts(Term::Kind::filter, {e.a.get()});
    case ExprKind::test:
      return with_parts(Term::Kind::test, {e.a.get()});
    case ExprKind::unary_not:
      return with_parts(Term::Kind::not_, {e.a.get()});
    case ExprKind::and_:
      return with_parts(Term::Kind::and_, {e.a.get(), e.b.get()});
    case ExprKind::or_:
      return with_parts(Term::Kind::or_, {e.a.get(), e.b.get()});
    case ExprKind::cond:
      // value if test else other; `other` may be absent.
      if (!e.c) return with_parts(Term::Kind::cond, {e.b.get(), e.a.get()});
      return with_parts(Term::Kind::cond, {e.b.get(), e.a.get(), e.c.get()});
    case ExprKind::compare:
      return with_parts(Term::Kind::compare, {e.a.get()});
    case ExprKind::binary:
      return with_parts(Term::Kind::binary, {e.a.get(), e.b.get()});
    case ExprKind::concat:
      return with_parts(Term::Kind::concat, {});
    default:
      return std::nullopt;
  }
}

void RowProgram::run(std::string& out) {
  if (columns_) {
    row_read_ = false;
    ++row_number_;
  }
  run_ops(ops_, out);
}

const Val& RowProgram::row() {
  if (columns_ && !row_read_) {
    columns_->read_into(row_json_);
    inner_.vars[0].second = Val::ref(row_json_);
    row_read_ = true;
  }
  return inner_.vars[0].second;
}

Val RowProgram::cell(Term& t) {
  if (columns_ && t.column == Term::kUnresolved) t.column = columns_->column(t.key);
  if (!columns_ || t.column < 0) return get_attr_or_item(t);
  // The same JSON the row would hold under the key, in a buffer kept from row to row.
  const Cell& c = row_cell(t.column);
  switch (c.type) {
    case Cell::Type::null:
      t.scratch = nullptr;
      break;
    case Cell::Type::integer:
      t.scratch = c.integer;
      break;
    case Cell::Type::real:
      t.scratch = c.real;
      break;
    case Cell::Type::text:
      if (!t.scratch.is_string()) t.scratch = std::string();
      t.scratch.get_ref<std::string&>().assign(c.text);
      break;
  }
  return Val::ref(t.scratch);
}

const Cell& RowProgram::row_cell(int column) {
  // A row names a cell several times (a test, then the text): it is read once per row.
  if (static_cast<std::size_t>(column) >= cells_.size()) cells_.resize(static_cast<std::size_t>(column) + 1);
  CachedCell& cached = cells_[static_cast<std::size_t>(column)];
  if (cached.row != row_number_) {
    cached.cell = columns_->cell(column);
    cached.row = row_number_;
  }
  return cached.cell;
}

bool RowProgram::write_text_cell(Term& t, std::string& out) {
  if (!columns_) return false;
  if (t.column == Term::kUnresolved) t.column = columns_->column(t.key);
  if (t.column < 0) return false;
  // Text, the most common cell, goes to the page as write() would put it, without a copy first.
  const Cell& c = row_cell(t.column);
  if (c.type != Cell::Type::text) return false;
  append_escaped(out, c.text);
  return true;
}

Val RowProgram::get_attr_or_item(Term& t) {
  if (t.expr->kind == ExprKind::getattr) return get_attr(row(), t.key);
  return get_item(row(), Val::ref(t.expr->b->literal));
}

void RowProgram::run_ops(std::vector<Op>& ops, std::string& out) {
  for (Op& op : ops) {
    if (op.kind == Op::Kind::text) {
      out.append(op.node->text);
      continue;
    }
    if (op.kind == Op::Kind::walk || op.demoted) {
      walk_node(*op.node, out);
      continue;
    }
    const std::size_t mark = out.size();
    try {
      run_op(op, out);
    } catch (const std::exception&) {
      if (walker_failed_) throw;
      // The walker raises the error with its own message, or finds none (then its output stands).
      out.resize(mark);
      op.demoted = true;
      walk_node(*op.node, out);
    }
  }
}

void RowProgram::walk_node(const Node& n, std::string& out) {
  row();
  try {
    r_.exec_node(n, inner_, out);
  } catch (...) {
    // Its error is final: the compiled nodes around it must not walk it again.
    walker_failed_ = true;
    throw;
  }
}

void RowProgram::run_op(Op& op, std::string& out) {
  switch (op.kind) {
    case Op::Kind::write:
      if (op.term->kind == Term::Kind::cell && write_text_cell(*op.term, out)) return;
      r_.write(out, eval(*op.term));
      return;
    case Op::Kind::assign:
      inner_.set(op.node->targets[0], eval(*op.term));
      return;
    case Op::Kind::macro_call:
      call_macro(op, out);
      return;
    case Op::Kind::branch:
      for (auto& [test, body] : op.branches) {
        if (truthy(eval(test))) {
          run_ops(body, out);
          return;
        }
      }
      run_ops(op.else_ops, out);
      return;
    default:
      return;
  }
}

void RowProgram::call_macro(Op& op, std::string& out) {
  const Val& callee = fixed_value(*op.term);
  std::vector<Val>& args = op.arg_values;
  args.clear();
  for (Term& arg : op.args) args.push_back(eval(arg));
  std::vector<std::pair<std::string_view, Val>> kwargs;
  const bool macro = callee.kind() == Val::Kind::callable && callee.callable()->kind == Callable::Kind::macro;
  if (!macro) {
    r_.write(out, r_.call(callee, args, kwargs, op.node->expr->loc));
    return;
  }
  const Callable& c = *callee.callable();
  if (op.purity == Op::Purity::unknown) op.purity = is_pure_macro(*c.macro) ? Op::Purity::pure : Op::Purity::impure;
  // A few distinct argument lists (a status, a kind) are what a list has; past that, run each call.
  constexpr std::size_t kMemoLimit = 64;
  std::string& key = op.key;
  key.clear();
  bool memo = op.purity == Op::Purity::pure;
  for (const Val& arg : args)
    if (memo) memo = append_memo_key(key, arg);
  if (memo) {
    // The macro a fixed callee names is the same for every row: the key need not name it.
    for (const auto& [k, text] : op.memo)
      if (k == key) {
        out += text;
        return;
      }
  }
  const std::size_t mark = out.size();
  r_.run_macro(c, args, kwargs, op.node->expr->loc, out);
  if (memo && op.memo.size() < kMemoLimit) op.memo.emplace_back(key, out.substr(mark));
}

const Val& RowProgram::fixed_value(Term& t) {
  if (!t.ready) {
    t.value = r_.eval(*t.expr, inner_);
    // A namespace object is evaluated every time: a macro may assign its attributes.
    t.ready = !t.value.is_namespace();
  }
  return t.value;
}

Val RowProgram::eval(Term& t) {
  const Expr& e = *t.expr;
  switch (t.kind) {
    case Term::Kind::fixed: {
      const Val& v = fixed_value(t);
      // A value the term owns is lent, not copied, to each row.
      if (v.kind() == Val::Kind::owned) return Val::ref(v.j());
      return v;
    }
    case Term::Kind::row:
      return row();
    case Term::Kind::loop:
      return inner_.vars[1].second;
    case Term::Kind::set_in_body:
      return r_.lookup(e.name, inner_);
    case Term::Kind::cell:
      return cell(t);
    case Term::Kind::attr:
      return get_attr(eval(t.parts[0]), e.name);
    case Term::Kind::item: {
      Val key = eval(t.parts[1]);
      return get_item(eval(t.parts[0]), key);
    }
    case Term::Kind::filter: {
      std::vector<Val>& args = t.args;
      args.clear();
      std::vector<std::pair<std::string_view, Val>> kwargs;
      if (e.builtin >= 0) {
        Val value = eval(t.parts[0]);
        for (std::size_t i = 1; i < t.parts.size(); ++i) args.push_back(eval(t.parts[i]));
        return call_builtin_filter(r_, e.builtin, std::move(value), args, kwargs, e.loc);
      }
      for (Term& part : t.parts) args.push_back(eval(part));
      return r_.call_function(*e.registered, e.name, args, kwargs, e.loc);
    }
    case Term::Kind::test: {
      Val value = eval(t.parts[0]);
      std::vector<Val>& args = t.args;
      args.clear();
      for (std::size_t i = 1; i < t.parts.size(); ++i) args.push_back(eval(t.parts[i]));
      return Val::own(call_builtin_test(r_, e.builtin, value, args, e.loc) != e.negated);
    }
    case Term::Kind::not_:
      return Val::own(!truthy(eval(t.parts[0])));
    case Term::Kind::and_: {
      Val a = eval(t.parts[0]);
      if (!truthy(a)) return a;
      return eval(t.parts[1]);
    }
    case Term::Kind::or_: {
      Val a = eval(t.parts[0]);
      if (truthy(a)) return a;
      return eval(t.parts[1]);
    }
    case Term::Kind::cond:
      if (truthy(eval(t.parts[0]))) return eval(t.parts[1]);
      if (t.parts.size() > 2) return eval(t.parts[2]);
      return Val::undef();
    case Term::Kind::compare: {
      Val left = eval(t.parts[0]);
      for (std::size_t i = 0; i < e.ops.size(); ++i) {
        Val right = eval(t.parts[i + 1]);
        if (!r_.compare_step(e, e.ops[i], left, right)) return Val::own(false);
        left = std::move(right);
      }
      return Val::own(true);
    }
    case Term::Kind::binary: {
      Val a = eval(t.parts[0]);
      Val b = eval(t.parts[1]);
      return r_.binary(e, a, b);
    }
    case Term::Kind::concat: {
      std::vector<Val> parts;
      parts.reserve(t.parts.size());
      for (Term& part : t.parts) parts.push_back(eval(part));
      return r_.concat(parts);
    }
  }
  fail(e.loc, "internal error: unknown term");
}

}  // namespace zv::tmpl::detail
