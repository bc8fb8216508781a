// Built-in filters and tests. They follow Jinja's definitions (including Python's rules for
// numbers, rounding and %-formatting) so that templates behave as their authors expect.
#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/web/template/internal.h"

namespace zv::tmpl::detail {

namespace {

enum Test {
  t_defined, t_undefined, t_none, t_boolean, t_false, t_true, t_integer, t_float, t_number, t_string,
  t_mapping, t_iterable, t_sequence, t_callable, t_odd, t_even, t_divisibleby, t_eq, t_equalto, t_eq_sym,
  t_ne, t_ne_sym, t_lt, t_lessthan, t_lt_sym, t_le, t_le_sym, t_gt, t_greaterthan, t_gt_sym, t_ge,
  t_ge_sym, t_in, t_sameas, t_lower, t_upper, t_escaped, t_count_
};

constexpr std::string_view kTestNames[] = {
  "defined", "undefined", "none", "boolean", "false", "true", "integer", "float", "number", "string",
  "mapping", "iterable", "sequence", "callable", "odd", "even", "divisibleby", "eq", "equalto", "==",
  "ne", "!=", "lt", "lessthan", "<", "le", "<=", "gt", "greaterthan", ">", "ge",
  ">=", "in", "sameas", "lower", "upper", "escaped",
};
static_assert(sizeof(kTestNames) / sizeof(kTestNames[0]) == t_count_);

using Kwargs = std::vector<std::pair<std::string_view, Val>>;

// Positional-or-keyword parameter access for a built-in.
struct Params {
  std::vector<Val>& args;
  Kwargs& kwargs;
  const Loc& loc;
  std::string_view filter;

  const Val* get(std::size_t i, std::string_view name) const {
    if (i < args.size()) return &args[i];
    for (auto& [k, v] : kwargs)
      if (k == name) return &v;
    return nullptr;
  }
  bool flag(std::size_t i, std::string_view name, bool dflt) const {
    const Val* v = get(i, name);
    return v ? truthy(*v) : dflt;
  }
  std::int64_t integer(std::size_t i, std::string_view name, std::int64_t dflt) const {
    const Val* v = get(i, name);
    if (!v || v->is_undefined() || (v->is_json() && v->j().is_null())) return dflt;
    if (!v->is_json() || !(v->j().is_number_integer() || v->j().is_boolean()))
      fail(loc, "filter '" + std::string(filter) + "': argument '" + std::string(name) + "' must be an integer");
    if (v->j().is_boolean()) return v->j().get<bool>();
    return v->j().get<std::int64_t>();
  }
  std::string text(std::size_t i, std::string_view name, std::string dflt) const {
    const Val* v = get(i, name);
    return v ? to_str(*v) : dflt;
  }
};

bool is_number(const Val& v) { return v.is_json() && (v.j().is_number() || v.j().is_boolean()); }
bool is_integer_json(const json& j) { return j.is_number_integer(); }
double to_double(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1.0 : 0.0;
  if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return static_cast<double>(j.get<std::int64_t>());
  return j.get<double>();
}
std::int64_t to_int(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_unsigned()) return static_cast<std::int64_t>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return j.get<std::int64_t>();
  return static_cast<std::int64_t>(j.get<double>());
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Python int(str, base): optional sign, digits with single underscores between them.
bool parse_py_int(std::string_view s, int base, std::int64_t& out) {
  s = trim_view(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.size() > 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if ((p == 'x' && base == 16) || (p == 'o' && base == 8) || (p == 'b' && base == 2)) s.remove_prefix(2);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  std::int64_t v = 0;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return false;
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    if (__builtin_mul_overflow(v, base, &v) || __builtin_add_overflow(v, d, &v)) return false;
    prev = c;
  }
  out = neg ? -v : v;
  return true;
}

// Python float(str).
bool parse_py_float(std::string_view s, double& out) {
  s = trim_view(s);
  if (s.empty()) return false;
  std::string clean;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (!(prev >= '0' && prev <= '9')) return false;
    } else {
      if (prev == '_' && !(c >= '0' && c <= '9')) return false;
      if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return false;
      clean.push_back(c);
    }
    prev = c;
  }
  if (prev == '_') return false;
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return false;
  out = d;
  return true;
}

// Python round(x, n) for floats: the correctly rounded decimal, ties to even on the exact value.
double py_round(double x, std::int64_t n) {
  if (!std::isfinite(x)) return x;
  if (n >= 0) {
    if (n > 300) return x;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(n), x);
    return std::strtod(buf, nullptr);
  }
  double p = std::pow(10.0, static_cast<double>(-n));
  return std::nearbyint(x / p) * p;
}

Val text_result(const Val& original, std::string s) {
  return original.is_safe() ? Val::safe_text(std::move(s)) : Val::own(std::move(s));
}

// Attribute lookup for sort/map/selectattr: "a.b" walks nested values, digits index lists.
Val attr_path(const Val& item, std::string_view path) {
  Val cur = item;
  while (true) {
    std::size_t dot = path.find('.');
    std::string_view part = path.substr(0, dot);
    bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits)
      cur = get_item(cur, Val::own(std::stoll(std::string(part))));
    else
      cur = get_item(cur, Val::own(std::string(part)));
    if (dot == std::string_view::npos) return cur;
    path.remove_prefix(dot + 1);
  }
}

std::vector<Val> items_of(const Val& v, const Loc& loc, std::string_view filter) {
  std::vector<Val> items;
  if (!iterate(v, items)) fail(loc, "filter '" + std::string(filter) + "': '" + type_name(v) + "' object is not iterable");
  return items;
}

json to_json_array(const std::vector<Val>& items) {
  json out = json::array();
  for (const auto& v : items) out.push_back(v.to_json());
  return out;
}

Val sort_key(const Val& v, bool case_sensitive) {
  if (!case_sensitive && v.is_string()) return Val::own(to_lower(v.str()));
  return v;
}

bool is_unreserved(unsigned char c, bool keep_slash) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '~' || (keep_slash && c == '/');
}

void url_quote(std::string& out, std::string_view s, bool for_qs) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (is_unreserved(c, !for_qs)) {
      out.push_back(static_cast<char>(c));
    } else if (for_qs && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
}

// Python's "%" string formatting.
std::string py_format(const std::string& fmt, std::vector<Val>& args, const Val* mapping, bool escape_args,
                      const Loc& loc) {
  std::string out;
  std::size_t next_arg = 0;
  auto take = [&](std::string_view key) -> Val {
    if (!key.empty() || mapping) {
      if (!mapping) fail(loc, "format requires a mapping");
      Val v = get_item(*mapping, Val::own(std::string(key)));
      if (v.is_undefined()) fail(loc, "format: missing key '" + std::string(key) + "'");
      return v;
    }
    if (next_arg >= args.size()) fail(loc, "not enough arguments for format string");
    return args[next_arg++];
  };
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (++i >= fmt.size()) fail(loc, "incomplete format");
    std::string key;
    if (fmt[i] == '(') {
      std::size_t close = fmt.find(')', i);
      if (close == std::string::npos) fail(loc, "incomplete format key");
      key = fmt.substr(i + 1, close - i - 1);
      i = close + 1;
    }
    std::string flags;
    while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos) flags.push_back(fmt[i++]);
    std::string width;
    if (i < fmt.size() && fmt[i] == '*') {
      Val w = take("");
      if (!w.is_json() || !w.j().is_number_integer()) fail(loc, "* wants int");
      width = std::to_string(w.j().get<std::int64_t>());
      ++i;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') width.push_back(fmt[i++]);
    std::string precision;
    bool has_precision = false;
    if (i < fmt.size() && fmt[i] == '.') {
      has_precision = true;
      ++i;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') precision.push_back(fmt[i++]);
    }
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) fail(loc, "incomplete format");
    char conv = fmt[i];
    if (conv == '%') {
      out.push_back('%');
      continue;
    }
    Val v = take(key);
    std::string piece;
    std::string c_format = "%" + flags + width + (has_precision ? "." + (precision.empty() ? "0" : precision) : "");
    char buf[512];
    switch (conv) {
      case 's':
      case 'r':
      case 'a': {
        std::string s;
        if (conv == 's') {
          s = to_str(v);
        } else if (v.is_json()) {
          append_repr(s, v.j());
        } else {
          s = to_str(v);
        }
        if (escape_args && !v.is_safe()) s = escape_html(s);
        if (has_precision) {
          auto chars = utf8_chars(s);
          std::size_t p = static_cast<std::size_t>(std::atoi(precision.c_str()));
          if (p < chars.size()) {
            std::string cut;
            for (std::size_t k = 0; k < p; ++k) cut += chars[k];
            s = cut;
          }
        }
        std::size_t w = static_cast<std::size_t>(std::atoi(width.c_str()));
        std::size_t len = utf8_length(s);
        if (len < w) {
          if (flags.find('-') != std::string::npos)
            s.append(w - len, ' ');
          else
            s.insert(0, w - len, ' ');
        }
        piece = s;
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'c': {
        if (conv == 'c' && v.is_string()) {
          if (utf8_length(v.str()) != 1) fail(loc, "%c requires int or char");
          piece = v.str();
          break;
        }
        if (!is_number(v))
          fail(loc, std::string("%") + conv + " format: a real number is required, not " + type_name(v));
        if (conv == 'c') {
          std::int64_t cp = to_int(v.j());
          if (cp < 0 || cp > 0x10FFFF) fail(loc, "%c arg not in range");
          append_utf8(piece, static_cast<std::uint32_t>(cp));
          break;
        }
        std::int64_t n = v.j().is_number_float() ? static_cast<std::int64_t>(std::trunc(v.j().get<double>())) : to_int(v.j());
        char cconv = conv == 'i' || conv == 'u' ? 'd' : conv;
        if (n < 0 && cconv != 'd') {
          std::snprintf(buf, sizeof buf, (c_format + "ll" + cconv).c_str(), static_cast<unsigned long long>(-n));
          piece = std::string("-") + buf;
        } else {
          std::snprintf(buf, sizeof buf, (c_format + "ll" + cconv).c_str(), static_cast<long long>(n));
          piece = buf;
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        if (!is_number(v))
          fail(loc, std::string("%") + conv + " format: a real number is required, not " + type_name(v));
        std::snprintf(buf, sizeof buf, (c_format + conv).c_str(), to_double(v.j()));
        piece = buf;
        break;
      }
      default:
        fail(loc, std::string("unsupported format character '") + conv + "'");
    }
    out += piece;
  }
  if (!mapping && next_arg < args.size()) fail(loc, "not all arguments converted during string formatting");
  return out;
}

std::string py_replace(const std::string& s, const std::string& old, const std::string& rep, std::int64_t count) {
  std::string out;
  if (old.empty()) {
    auto chars = utf8_chars(s);
    std::int64_t done = 0;
    for (std::size_t k = 0; k <= chars.size(); ++k) {
      if (count < 0 || done < count) {
        out += rep;
        ++done;
      }
      if (k < chars.size()) out += chars[k];
    }
    return out;
  }
  std::size_t start = 0;
  std::int64_t done = 0;
  while (count < 0 || done < count) {
    std::size_t p = s.find(old, start);
    if (p == std::string::npos) break;
    out.append(s, start, p - start);
    out += rep;
    start = p + old.size();
    ++done;
  }
  out.append(s, start, std::string::npos);
  return out;
}

Val select_common(Renderer& r, const Val& value, std::vector<Val>& args, const Loc& loc,
                  bool by_attr, bool keep_when, std::string_view filter) {
  std::vector<Val> items = items_of(value, loc, filter);
  std::size_t first_test_arg = 0;
  std::string attr;
  if (by_attr) {
    if (args.empty()) fail(loc, "filter '" + std::string(filter) + "' needs an attribute name");
    attr = to_str(args[0]);
    first_test_arg = 1;
  }
  std::string test;
  if (args.size() > first_test_arg) test = to_str(args[first_test_arg]);
  std::vector<Val> test_args(args.begin() + static_cast<std::ptrdiff_t>(std::min(args.size(), first_test_arg + 1)), args.end());
  json out = json::array();
  for (const auto& item : items) {
    Val subject = by_attr ? attr_path(item, attr) : item;
    bool ok = test.empty() ? truthy(subject) : run_test_by_name(r, test, subject, test_args, loc);
    if (ok == keep_when) out.push_back(item.to_json());
  }
  return Val::own(std::move(out));
}

// One filter application: the filtered value, the filter's arguments and the render it belongs to.
struct FilterCall : Params {
  Renderer& r;
  Val value;

  std::string value_text() const { return to_str(value); }
};

using FilterFn = Val (*)(FilterCall&);

struct FilterEntry {
  std::string_view name;
  FilterFn run;
};

Val filter_default(FilterCall& call) {
  bool boolean = call.flag(1, "boolean", false);
  if (call.value.is_undefined() || (boolean && !truthy(call.value))) {
    const Val* d = call.get(0, "default_value");
    return d ? *d : Val::own("");
  }
  return call.value;
}

Val filter_length(FilterCall& call) {
  if (call.value.is_undefined()) return Val::own(0);
  if (call.value.is_string()) return Val::own(utf8_length(call.value.str()));
  if (call.value.is_json() && (call.value.j().is_array() || call.value.j().is_object())) return Val::own(call.value.j().size());
  if (call.value.kind() == Val::Kind::module) return Val::own(call.value.module()->vars.size());
  fail(call.loc, std::string("object of type '") + type_name(call.value) + "' has no len()");
}

Val filter_lower(FilterCall& call) {
  return text_result(call.value, to_lower(call.value_text()));
}

Val filter_upper(FilterCall& call) {
  return text_result(call.value, to_upper(call.value_text()));
}

Val filter_capitalize(FilterCall& call) {
  std::string s = call.value_text();
  auto chars = utf8_chars(s);
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) out += i == 0 ? to_upper(chars[i]) : to_lower(chars[i]);
  return text_result(call.value, std::move(out));
}

Val filter_title(FilterCall& call) {
  std::string s = call.value_text();
  std::string out;
  bool word_start = true;
  for (auto ch : utf8_chars(s)) {
    char c = ch.size() == 1 ? ch[0] : 'a';
    if (ch.size() == 1 && (is_space(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<')) {
      out += ch;
      word_start = true;
    } else if (word_start) {
      out += to_upper(ch);
      word_start = false;
    } else {
      out += to_lower(ch);
    }
  }
  return text_result(call.value, std::move(out));
}

Val filter_trim(FilterCall& call) {
  std::string s = call.value_text();
  const Val* chars = call.get(0, "chars");
  std::size_t a = 0, b = s.size();
  auto strip_char = [&](char c) {
    if (chars && !(chars->is_json() && chars->j().is_null())) return to_str(*chars).find(c) != std::string::npos;
    return is_space(c);
  };
  while (a < b && strip_char(s[a])) ++a;
  while (b > a && strip_char(s[b - 1])) --b;
  return text_result(call.value, s.substr(a, b - a));
}

Val filter_replace(FilterCall& call) {
  const Val* old_v = call.get(0, "old");
  const Val* new_v = call.get(1, "new");
  if (!old_v || !new_v) fail(call.loc, "filter 'replace' needs the old and the new text");
  std::int64_t count = call.integer(2, "count", -1);
  if (call.value.is_safe() || old_v->is_safe() || new_v->is_safe()) {
    auto as_markup = [](const Val& v) { return v.is_safe() ? v.str() : escape_html(to_str(v)); };
    return Val::safe_text(py_replace(as_markup(call.value), as_markup(*old_v), as_markup(*new_v), count));
  }
  return Val::own(py_replace(to_str(call.value), to_str(*old_v), to_str(*new_v), count));
}

Val filter_truncate(FilterCall& call) {
  std::string s = call.value_text();
  std::int64_t length = call.integer(0, "length", 255);
  bool killwords = call.flag(1, "killwords", false);
  std::string end = call.text(2, "end", "...");
  std::int64_t leeway = call.integer(3, "leeway", 5);
  auto chars = utf8_chars(s);
  auto n = static_cast<std::int64_t>(chars.size());
  auto end_len = static_cast<std::int64_t>(utf8_length(end));
  if (length < end_len) fail(call.loc, "filter 'truncate': expected length >= " + std::to_string(end_len));
  if (leeway < 0) fail(call.loc, "filter 'truncate': expected leeway >= 0");
  if (n <= length + leeway) return call.value.is_string() ? call.value : Val::own(s);
  std::string head;
  for (std::int64_t i = 0; i < length - end_len; ++i) head += chars[static_cast<std::size_t>(i)];
  if (!killwords) {
    std::size_t sp = head.rfind(' ');
    if (sp != std::string::npos) head.resize(sp);
  }
  return Val::own(head + end);
}

Val filter_join(FilterCall& call) {
  std::vector<Val> items = items_of(call.value, call.loc, call.filter);
  const Val* sep_v = call.get(0, "d");
  const Val* attribute = call.get(1, "attribute");
  if (attribute)
    for (auto& it : items) it = attr_path(it, to_str(*attribute));
  bool any_safe = sep_v && sep_v->is_safe();
  for (const auto& it : items) any_safe = any_safe || it.is_safe();
  std::string sep = sep_v ? to_str(*sep_v) : "";
  if (any_safe && sep_v && !sep_v->is_safe()) sep = escape_html(sep);
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    if (any_safe && !items[i].is_safe())
      append_escaped(out, to_str(items[i]));
    else
      append_str(out, items[i]);
  }
  return any_safe ? Val::safe_text(std::move(out)) : Val::own(std::move(out));
}

// Whether the double, truncated, is a 64-bit integer (finite and within -2^63 .. 2^63).
bool fits_int64(double d) {
  return std::isfinite(d) && std::trunc(d) >= -9223372036854775808.0 && std::trunc(d) < 9223372036854775808.0;
}

Val filter_int(FilterCall& call) {
  std::int64_t dflt = call.integer(0, "default", 0);
  std::int64_t base = call.integer(1, "base", 10);
  if (call.value.is_string()) {
    std::int64_t n;
    if (parse_py_int(call.value.str(), static_cast<int>(base), n)) return Val::own(n);
    double d;
    if (parse_py_float(call.value.str(), d) && fits_int64(d)) return Val::own(static_cast<std::int64_t>(std::trunc(d)));
    return Val::own(dflt);
  }
  if (is_number(call.value)) {
    if (call.value.j().is_number_float()) {
      double d = call.value.j().get<double>();
      if (!fits_int64(d)) return Val::own(dflt);  // integers are 64-bit: larger ones take the default
      return Val::own(static_cast<std::int64_t>(std::trunc(d)));
    }
    return Val::own(to_int(call.value.j()));
  }
  return Val::own(dflt);
}

Val filter_float(FilterCall& call) {
  const Val* d = call.get(0, "default");
  Val dflt = d ? *d : Val::own(0.0);
  if (call.value.is_string()) {
    double x;
    if (parse_py_float(call.value.str(), x)) return Val::own(x);
    return dflt;
  }
  if (is_number(call.value)) return Val::own(to_double(call.value.j()));
  return dflt;
}

Val filter_round(FilterCall& call) {
  std::int64_t precision = call.integer(0, "precision", 0);
  std::string method = call.text(1, "method", "common");
  if (method != "common" && method != "ceil" && method != "floor")
    fail(call.loc, "filter 'round': method must be common, ceil or floor");
  if (!is_number(call.value)) fail(call.loc, std::string("filter 'round' needs a number, not ") + type_name(call.value));
  const json& j = call.value.j();
  if (method == "common") {
    if (j.is_number_float()) return Val::own(py_round(j.get<double>(), precision));
    std::int64_t n = to_int(j);
    if (precision >= 0) return Val::own(n);
    return Val::own(static_cast<std::int64_t>(py_round(static_cast<double>(n), precision)));
  }
  double f = std::pow(10.0, static_cast<double>(precision));
  double x = to_double(j) * f;
  x = method == "ceil" ? std::ceil(x) : std::floor(x);
  return Val::own(x / f);
}

Val filter_abs(FilterCall& call) {
  if (!is_number(call.value)) fail(call.loc, std::string("bad operand type for abs(): '") + type_name(call.value) + "'");
  if (call.value.j().is_number_float()) return Val::own(std::fabs(call.value.j().get<double>()));
  std::int64_t n = to_int(call.value.j());
  return Val::own(n < 0 ? -n : n);
}

Val filter_string(FilterCall& call) {
  if (call.value.is_safe()) return call.value;
  return Val::own(to_str(call.value));
}

// "%d" or "%0<width>d" (width up to 99) of one signed integer, as printf writes it: the sign counts
// in the width and the zeros go after it. Nothing for any other format. The order list writes
// every order's number this way, tens of thousands of times a page.
std::optional<std::string> padded_integer(std::string_view fmt, std::int64_t n) {
  if (fmt.size() < 2 || fmt.size() > 5 || fmt.front() != '%' || fmt.back() != 'd') return std::nullopt;
  std::string_view width_text = fmt.substr(1, fmt.size() - 2);
  std::size_t width = 0;
  if (!width_text.empty()) {
    if (width_text.front() != '0' || width_text.size() < 2) return std::nullopt;
    width_text.remove_prefix(1);
    for (char c : width_text) {
      if (c < '0' || c > '9') return std::nullopt;
      width = width * 10 + static_cast<std::size_t>(c - '0');
    }
  }
  const std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
  const std::size_t count = static_cast<std::size_t>(end - digits);
  const std::size_t used = count + (n < 0 ? 1 : 0);
  std::string out;
  out.reserve(std::max(width, used));
  if (n < 0) out.push_back('-');
  if (width > used) out.append(width - used, '0');
  out.append(digits, count);
  return out;
}

Val filter_format(FilterCall& call) {
  if (call.kwargs.empty() && call.args.size() == 1 && call.args[0].is_json() &&
      call.args[0].j().type() == json::value_t::number_integer && call.value.is_string())
    if (auto text = padded_integer(call.value.str(), call.args[0].j().get<std::int64_t>()))
      return text_result(call.value, std::move(*text));
  std::string fmt = call.value_text();
  const Val* mapping = nullptr;
  Val map_val;
  if (!call.kwargs.empty()) {
    if (!call.args.empty()) fail(call.loc, "filter 'format' takes positional or keyword arguments, not both");
    json m = json::object();
    for (auto& [k, v] : call.kwargs) m[std::string(k)] = v.to_json();
    map_val = Val::own(std::move(m));
    mapping = &map_val;
  } else if (call.args.size() == 1 && call.args[0].is_json() && call.args[0].j().is_object()) {
    mapping = &call.args[0];
    if (fmt.find("%(") == std::string::npos) mapping = nullptr;
  }
  std::string out = py_format(fmt, call.args, mapping, call.value.is_safe(), call.loc);
  return text_result(call.value, std::move(out));
}

Val filter_tojson(FilterCall& call) {
  std::int64_t indent = call.integer(0, "indent", -1);
  if (call.value.is_undefined()) fail(call.loc, "filter 'tojson': call.value is undefined");
  return Val::safe_text(tojson(call.value.to_json(), static_cast<int>(indent)));
}

Val filter_safe(FilterCall& call) {
  if (call.value.is_safe()) return call.value;
  return Val::safe_text(to_str(call.value));
}

Val filter_escape(FilterCall& call) {
  if (call.value.is_safe()) return call.value;
  return Val::safe_text(escape_html(to_str(call.value)));
}

Val filter_items(FilterCall& call) {
  if (call.value.is_undefined()) return Val::own(json::array());
  if (!(call.value.is_json() && call.value.j().is_object())) fail(call.loc, "filter 'items': can only get item pairs from a mapping");
  json out = json::array();
  for (auto it = call.value.j().begin(); it != call.value.j().end(); ++it) out.push_back(json::array({it.key(), it.value()}));
  return Val::own(std::move(out));
}

Val filter_dictsort(FilterCall& call) {
  if (!(call.value.is_json() && call.value.j().is_object())) fail(call.loc, "filter 'dictsort': needs a mapping");
  bool case_sensitive = call.flag(0, "case_sensitive", false);
  std::string by = call.text(1, "by", "key");
  bool reverse = call.flag(2, "reverse", false);
  std::vector<std::pair<Val, Val>> pairs;
  for (auto it = call.value.j().begin(); it != call.value.j().end(); ++it) pairs.emplace_back(Val::own(it.key()), Val::ref(it.value()));
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
    const Val& x = by == "value" ? a.second : a.first;
    const Val& y = by == "value" ? b.second : b.first;
    int c = compare(sort_key(x, case_sensitive), sort_key(y, case_sensitive), call.loc);
    return reverse ? c > 0 : c < 0;
  });
  json out = json::array();
  for (auto& [k, v] : pairs) out.push_back(json::array({k.j(), v.j()}));
  return Val::own(std::move(out));
}

Val filter_list(FilterCall& call) {
  std::vector<Val> items = items_of(call.value, call.loc, call.filter);
  return Val::own(to_json_array(items));
}

Val filter_reverse(FilterCall& call) {
  if (call.value.is_string()) {
    auto chars = utf8_chars(call.value.str());
    std::string out;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return text_result(call.value, std::move(out));
  }
  std::vector<Val> items = items_of(call.value, call.loc, call.filter);
  std::reverse(items.begin(), items.end());
  return Val::own(to_json_array(items));
}

Val filter_sum(FilterCall& call) {
  std::vector<Val> items = items_of(call.value, call.loc, call.filter);
  const Val* attribute = call.get(0, "attribute");
  const Val* start = call.get(1, "start");
  bool is_float = false;
  std::int64_t isum = 0;
  double fsum = 0;
  auto add = [&](const Val& v) {
    if (!is_number(v)) fail(call.loc, std::string("filter 'sum': unsupported operand type '") + type_name(v) + "'");
    if (v.j().is_number_float()) {
      if (!is_float) fsum = static_cast<double>(isum);
      is_float = true;
    }
    if (is_float)
      fsum += to_double(v.j());
    else if (__builtin_add_overflow(isum, to_int(v.j()), &isum))
      fail(call.loc, "filter 'sum': integer overflow");
  };
  if (start) add(*start);
  for (const auto& it : items) add(attribute ? attr_path(it, to_str(*attribute)) : it);
  return is_float ? Val::own(fsum) : Val::own(isum);
}

Val filter_map(FilterCall& call) {
  std::vector<Val> items = items_of(call.value, call.loc, call.filter);
  json out = json::array();
  if (const Val* attribute = call.get(99, "attribute")) {
    const Val* dflt = call.get(99, "default");
    for (const auto& it : items) {
      Val v = attr_path(it, to_str(*attribute));
      if (v.is_undefined() && dflt) v = *dflt;
      out.push_back(v.to_json());
    }
    return Val::own(std::move(out));
  }
  if (call.args.empty()) fail(call.loc, "filter 'map' needs a filter name or attribute=");
  std::string name = to_str(call.args[0]);
  std::vector<Val> rest(call.args.begin() + 1, call.args.end());
  for (const auto& it : items) {
    std::vector<Val> a = rest;
    out.push_back(run_filter_by_name(call.r, name, it, a, call.loc).to_json());
  }
  return Val::own(std::move(out));
}

Val filter_attr(FilterCall& call) {
  const Val* name = call.get(0, "name");
  if (!name) fail(call.loc, "filter 'attr' needs a name");
  return get_attr(call.value, to_str(*name));
}

Val filter_urlencode(FilterCall& call) {
  std::string out;
  if (call.value.is_json() && call.value.j().is_object()) {
    bool first = true;
    for (auto it = call.value.j().begin(); it != call.value.j().end(); ++it) {
      if (!first) out.push_back('&');
      first = false;
      url_quote(out, it.key(), true);
      out.push_back('=');
      url_quote(out, to_str(Val::ref(it.value())), true);
    }
    return Val::own(std::move(out));
  }
  if (call.value.is_json() && call.value.j().is_array()) {
    bool first = true;
    for (const auto& pair : call.value.j()) {
      if (!pair.is_array() || pair.size() != 2) fail(call.loc, "filter 'urlencode': expected pairs");
      if (!first) out.push_back('&');
      first = false;
      url_quote(out, to_str(Val::ref(pair[0])), true);
      out.push_back('=');
      url_quote(out, to_str(Val::ref(pair[1])), true);
    }
    return Val::own(std::move(out));
  }
  url_quote(out, to_str(call.value), false);
  return Val::own(std::move(out));
}

Val filter_wordcount(FilterCall& call) {
  std::string s = call.value_text();
  std::int64_t words = 0;
  bool in_word = false;
  for (unsigned char c : s) {
    bool w = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    if (w && !in_word) ++words;
    in_word = w;
  }
  return Val::own(words);
}

enum class End { first, last };

Val first_or_last(FilterCall& call, End end) {
  if (call.value.is_json() && call.value.j().is_array()) {
    const json& a = call.value.j();
    if (a.empty()) return Val::undef();
    const json& item = end == End::first ? a.front() : a.back();
    return call.value.kind() == Val::Kind::ref ? Val::ref(item) : Val::own(item);
  }
  std::vector<Val> items = items_of(call.value, call.loc, call.filter);
  if (items.empty()) return Val::undef();
  return end == End::first ? items.front() : items.back();
}

Val filter_first(FilterCall& call) { return first_or_last(call, End::first); }

Val filter_last(FilterCall& call) { return first_or_last(call, End::last); }

// sort, unique, min and max share their key handling (attribute lists, case folding).
enum class Order { sort, unique, min, max };

Val ordered(FilterCall& call, Order order) {
  std::vector<Val> items = items_of(call.value, call.loc, call.filter);
  bool reverse = order == Order::sort && call.flag(0, "reverse", false);
  std::size_t shift = order == Order::sort ? 1 : 0;
  bool case_sensitive = call.flag(shift, "case_sensitive", false);
  const Val* attribute = call.get(shift + 1, "attribute");
  std::vector<std::string> attrs;
  if (attribute) {
    std::string a = to_str(*attribute);
    std::size_t start = 0;
    while (true) {
      std::size_t comma = a.find(',', start);
      std::string part = a.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      part.erase(0, part.find_first_not_of(' '));
      while (!part.empty() && part.back() == ' ') part.pop_back();
      attrs.push_back(part);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  auto key_of = [&](const Val& item) -> std::vector<Val> {
    std::vector<Val> k;
    if (attrs.empty()) {
      k.push_back(sort_key(item, case_sensitive));
    } else {
      for (const auto& a : attrs) k.push_back(sort_key(attr_path(item, a), case_sensitive));
    }
    return k;
  };
  auto cmp_keys = [&](const std::vector<Val>& a, const std::vector<Val>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      int c = compare(a[i], b[i], call.loc);
      if (c) return c;
    }
    return 0;
  };
  std::vector<std::pair<std::vector<Val>, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(key_of(items[i]), i);
  if (order == Order::unique) {
    json out = json::array();
    std::vector<std::vector<Val>> seen;
    for (auto& [k, i] : keyed) {
      bool dup = false;
      for (auto& s : seen) {
        bool same = true;
        for (std::size_t x = 0; x < k.size() && same; ++x) same = equals(s[x], k[x]);
        if (same) {
          dup = true;
          break;
        }
      }
      if (dup) continue;
      seen.push_back(k);
      out.push_back(items[i].to_json());
    }
    return Val::own(std::move(out));
  }
  if (order == Order::min || order == Order::max) {
    if (items.empty()) return Val::undef();
    std::size_t best = 0;
    for (std::size_t i = 1; i < keyed.size(); ++i) {
      int c = cmp_keys(keyed[i].first, keyed[best].first);
      if (order == Order::min ? c < 0 : c > 0) best = i;
    }
    return items[best];
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    int c = cmp_keys(a.first, b.first);
    return reverse ? c > 0 : c < 0;
  });
  json out = json::array();
  for (auto& [k, i] : keyed) out.push_back(items[i].to_json());
  return Val::own(std::move(out));
}

Val filter_sort(FilterCall& call) { return ordered(call, Order::sort); }

Val filter_unique(FilterCall& call) { return ordered(call, Order::unique); }

Val filter_min(FilterCall& call) { return ordered(call, Order::min); }

Val filter_max(FilterCall& call) { return ordered(call, Order::max); }

Val filter_select(FilterCall& call) {
  return select_common(call.r, call.value, call.args, call.loc, false, true, call.filter);
}

Val filter_reject(FilterCall& call) {
  return select_common(call.r, call.value, call.args, call.loc, false, false, call.filter);
}

Val filter_selectattr(FilterCall& call) {
  return select_common(call.r, call.value, call.args, call.loc, true, true, call.filter);
}

Val filter_rejectattr(FilterCall& call) {
  return select_common(call.r, call.value, call.args, call.loc, true, false, call.filter);
}

// Every built-in filter by name; the parser keeps the position in this table.
constexpr FilterEntry kFilters[] = {
  {"abs", filter_abs},
  {"attr", filter_attr},
  {"capitalize", filter_capitalize},
  {"count", filter_length},
  {"d", filter_default},
  {"default", filter_default},
  {"dictsort", filter_dictsort},
  {"e", filter_escape},
  {"escape", filter_escape},
  {"first", filter_first},
  {"float", filter_float},
  {"format", filter_format},
  {"int", filter_int},
  {"items", filter_items},
  {"join", filter_join},
  {"last", filter_last},
  {"length", filter_length},
  {"list", filter_list},
  {"lower", filter_lower},
  {"map", filter_map},
  {"max", filter_max},
  {"min", filter_min},
  {"reject", filter_reject},
  {"rejectattr", filter_rejectattr},
  {"replace", filter_replace},
  {"reverse", filter_reverse},
  {"round", filter_round},
  {"safe", filter_safe},
  {"select", filter_select},
  {"selectattr", filter_selectattr},
  {"sort", filter_sort},
  {"string", filter_string},
  {"sum", filter_sum},
  {"title", filter_title},
  {"tojson", filter_tojson},
  {"trim", filter_trim},
  {"truncate", filter_truncate},
  {"unique", filter_unique},
  {"upper", filter_upper},
  {"urlencode", filter_urlencode},
  {"wordcount", filter_wordcount},
};

}  // namespace

int builtin_filter_index(std::string_view name) {
  const auto found = std::find_if(std::begin(kFilters), std::end(kFilters),
                                  [&](const FilterEntry& entry) { return entry.name == name; });
  return found == std::end(kFilters) ? -1 : static_cast<int>(found - std::begin(kFilters));
}

int builtin_test_index(std::string_view name) {
  for (int i = 0; i < t_count_; ++i)
    if (kTestNames[i] == name) return i;
  return -1;
}

Val run_filter_by_name(Renderer& r, std::string_view name, Val value, std::vector<Val>& args, const Loc& loc) {
  Kwargs kwargs;
  int index = builtin_filter_index(name);
  if (index >= 0) return call_builtin_filter(r, index, std::move(value), args, kwargs, loc);
  const Function* fn = r.env.find_filter(name);
  if (!fn) fail(loc, "no filter named '" + std::string(name) + "'");
  std::vector<Val> all;
  all.push_back(std::move(value));
  for (auto& a : args) all.push_back(a);
  return r.call_function(*fn, name, all, kwargs, loc);
}

bool run_test_by_name(Renderer& r, std::string_view name, const Val& value, std::vector<Val>& args, const Loc& loc) {
  int index = builtin_test_index(name);
  if (index < 0) fail(loc, "no test named '" + std::string(name) + "'");
  return call_builtin_test(r, index, value, args, loc);
}

bool call_builtin_test(Renderer& r, int index, const Val& value, std::vector<Val>& args, const Loc& loc) {
  (void)r;
  auto arg = [&]() -> const Val& {
    if (args.empty()) fail(loc, "test '" + std::string(kTestNames[index]) + "' needs an argument");
    return args[0];
  };
  const bool js = value.is_json();
  switch (index) {
    case t_defined: return !value.is_undefined();
    case t_undefined: return value.is_undefined();
    case t_none: return js && value.j().is_null();
    case t_boolean: return js && value.j().is_boolean();
    case t_false: return js && value.j().is_boolean() && !value.j().get<bool>();
    case t_true: return js && value.j().is_boolean() && value.j().get<bool>();
    case t_integer: return js && value.j().is_number_integer();
    case t_float: return js && value.j().is_number_float();
    case t_number: return is_number(value);
    case t_string: return value.is_string();
    case t_mapping: return js && value.j().is_object();
    case t_iterable:
      return value.is_undefined() || value.is_string() || (js && (value.j().is_array() || value.j().is_object()));
    case t_sequence: return value.is_string() || (js && (value.j().is_array() || value.j().is_object()));
    case t_callable: return value.kind() == Val::Kind::callable;
    case t_odd:
    case t_even: {
      if (!(js && (value.j().is_number_integer() || value.j().is_boolean())))
        fail(loc, std::string("test '") + std::string(kTestNames[index]) + "' needs an integer, not " + type_name(value));
      std::int64_t n = to_int(value.j());
      return (n % 2 != 0) == (index == t_odd);
    }
    case t_divisibleby: {
      const Val& d = arg();
      if (!is_number(value) || !is_number(d)) fail(loc, "test 'divisibleby' needs numbers");
      if (is_integer_json(value.j()) && is_integer_json(d.j())) {
        std::int64_t q = to_int(d.j());
        if (q == 0) fail(loc, "integer division or modulo by zero");
        return to_int(value.j()) % q == 0;
      }
      double q = to_double(d.j());
      if (q == 0) fail(loc, "float modulo by zero");
      return std::fmod(to_double(value.j()), q) == 0;
    }
    case t_eq:
    case t_equalto:
    case t_eq_sym: return equals(value, arg());
    case t_ne:
    case t_ne_sym: return !equals(value, arg());
    case t_lt:
    case t_lessthan:
    case t_lt_sym: return compare(value, arg(), loc) < 0;
    case t_le:
    case t_le_sym: return compare(value, arg(), loc) <= 0;
    case t_gt:
    case t_greaterthan:
    case t_gt_sym: return compare(value, arg(), loc) > 0;
    case t_ge:
    case t_ge_sym: return compare(value, arg(), loc) >= 0;
    case t_in: {
      const Val& c = arg();
      if (c.is_string()) return value.is_string() && c.str().find(value.str()) != std::string::npos;
      if (c.is_json() && c.j().is_array()) {
        for (const auto& x : c.j())
          if (equals(Val::ref(x), value)) return true;
        return false;
      }
      if (c.is_json() && c.j().is_object()) return value.is_string() && c.j().contains(value.str());
      if (c.is_undefined()) return false;
      fail(loc, std::string("argument of type '") + type_name(c) + "' is not iterable");
    }
    case t_sameas: {
      const Val& o = arg();
      if (js && o.is_json() && (value.j().is_null() || value.j().is_boolean()) && value.j().type() == o.j().type())
        return value.j() == o.j();
      return value.kind() == Val::Kind::ref && o.kind() == Val::Kind::ref && &value.j() == &o.j();
    }
    case t_lower: return value.is_string() && to_lower(value.str()) == value.str();
    case t_upper: return value.is_string() && to_upper(value.str()) == value.str();
    case t_escaped: return value.is_safe();
  }
  return false;
}

Val call_builtin_filter(Renderer& r, int index, Val value, std::vector<Val>& args, Kwargs& kwargs, const Loc& loc) {
  const FilterEntry& entry = kFilters[index];
  FilterCall call{{args, kwargs, loc, entry.name}, r, std::move(value)};
  return entry.run(call);
}

}  // namespace zv::tmpl::detail
