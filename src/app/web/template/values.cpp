// Runtime values: truthiness, printing (Python's str/repr rules, since templates are written
// against Jinja's behaviour), comparison, text helpers and attribute/item access.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/web/template/internal.h"

namespace zv::tmpl {

// `i` counts from 0 while the message counts from 1, so at(2) on a call with two arguments reports
// that there is no argument 3.
const Value& PositionalArgs::at(std::size_t i) const {
  if (i >= size_) throw std::out_of_range("the call has no argument " + std::to_string(i + 1));
  return *data()[i];
}

// Only the address is stored. The first four go into inline_, so a call with up to four arguments
// allocates nothing; data() picks the array to read from size_ alone, so size_ has to grow
// together with whichever array was written.
void PositionalArgs::push_back(const Value& value) {
  if (size_ < kInline) {
    inline_[size_++] = &value;
    return;
  }
  // The fifth argument moves storage over: the four inline pointers are copied first, because
  // data() reads only spilled_ once size_ is 5. Without the copy, arguments 0 to 3 would be lost.
  // Later arguments skip this step and are just appended.
  if (size_ == kInline) spilled_.assign(inline_, inline_ + kInline);
  spilled_.push_back(&value);
  ++size_;
}

// When a keyword appears twice, the first one written wins. The pointer leads into `keyword`, so
// it is good only while that vector is left unchanged.
const Value* CallArgs::find(std::string_view name) const {
  for (const auto& [k, v] : keyword)
    if (k == name) return &v;
  return nullptr;
}

Value safe(std::string html) {
  Value v = Value::object();
  v["__html__"] = std::move(html);
  return v;
}

bool is_safe(const Value& v) {
  // The size test keeps ordinary data from passing as markup: an object with "__html__" and any
  // second key is a plain dict, and so is one whose "__html__" is not a string.
  if (!v.is_object() || v.size() != 1) return false;
  auto it = v.begin();
  return it.key() == "__html__" && it.value().is_string();
}

std::string escape_html(std::string_view text) {
  std::string out;
  detail::append_escaped(out, text);
  return out;
}

}  // namespace zv::tmpl

namespace zv::tmpl::detail {

// The lead byte carries the length and the top bits, and each following byte carries six more. For
// U+00E9 the two-byte branch writes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The result is of the owned kind. get_attr, get_item and iterate hand out its parts as owned
// values too, so those do not depend on this one staying alive.
Val Val::from_json(json j) { return own(std::move(j)); }

// The result is of the ref kind, and members and items taken from it are refs as well. `j` has to
// outlive all of them.
Val Val::from_json_ref(const json& j) { return ref(j); }

// Undefined values, modules, callables and streams have no JSON form and become null. Safe text is
// wrapped again in its "__html__" object, so the marking survives the trip through JSON.
json Val::to_json() const {
  switch (kind_) {
    case Kind::ref:
    case Kind::owned:
      return j();
    case Kind::safe:
      return tmpl::safe(own_.get<std::string>());
    case Kind::loop: {
      json o = json::object();
      o["index"] = loop_->index0 + 1;
      o["index0"] = loop_->index0;
      // A streamed loop does not know how many rows will come, so the key is left out instead of
      // holding a wrong number. `last` then comes from the flag kept in the loop state, not from a
      // count.
      if (!loop_->streamed) o["length"] = loop_->length;
      o["first"] = loop_->index0 == 0;
      o["last"] = loop_->streamed ? loop_->last : loop_->index0 + 1 == loop_->length;
      return o;
    }
    default:
      return nullptr;
  }
}

// Follows Python: zero, empty text, empty lists and dicts, None and undefined are false. NaN
// differs from 0.0 and so counts as true.
bool truthy(const Val& v) {
  switch (v.kind()) {
    case Val::Kind::undefined: return false;
    case Val::Kind::safe: return !v.str().empty();
    case Val::Kind::ref:
    case Val::Kind::owned: {
      const json& j = v.j();
      switch (j.type()) {
        case json::value_t::null: return false;
        case json::value_t::boolean: return j.get<bool>();
        case json::value_t::number_integer: return j.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
        case json::value_t::number_float: return j.get<double>() != 0.0;
        case json::value_t::string: return !j.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object: return !j.empty();
        default: return true;
      }
    }
    default:
      // Loops, modules, callables and streams are true by merely existing. A stream is not stepped
      // here, so testing one takes no row from it and says nothing about whether it has rows.
      return true;
  }
}

void append_escaped(std::string& out, std::string_view text) {
  // One table read per byte: most cells hold none of the five characters.
  static constexpr std::array<bool, 256> special = [] {
    std::array<bool, 256> table{};
    for (const char c : std::string_view("&<>\"'")) table[static_cast<unsigned char>(c)] = true;
    return table;
  }();
  // `start` marks the first byte not yet copied, so plain runs go out in one append. For "a<b",
  // the '<' at 1 writes "a" and "&lt;" and sets start to 2; the append after the loop writes "b".
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise become a
    // negative index. Bytes of multi-byte UTF-8 characters are not in the table and pass through
    // whole.
    if (!special[static_cast<unsigned char>(text[i])]) continue;
    const char* rep;
    switch (text[i]) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      case '\'': rep = "&#39;"; break;
      // The table and this switch must list the same characters. One added only to the table would
      // land here and be written unescaped.
      default: continue;
    }
    out.append(text.data() + start, i - start);
    out.append(rep);
    start = i + 1;
  }
  out.append(text.data() + start, text.size() - start);
}

// Writes what Python's repr gives for a float. The shortest digits that read back as the same
// number are taken from scientific notation and then laid out again, because Python switches to an
// exponent at its own limits.
void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  // Without a precision argument, to_chars yields the shortest text that parses back to exactly
  // `d`, so 0.1 gives "1e-01" and not a long tail of digits.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci looks like "-1.2345e+02": split sign, digits and exponent.
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // For 123.45 the scientific form is "1.2345e+02": the digits are "12345", exp10 is 2 and decpt
  // is 3, which puts the point after the third digit.
  int decpt = exp10 + 1;  // value = 0.DIGITS * 10^decpt
  if (negative) out.push_back('-');
  // Positional form covers 0.0001 (decpt -3) up to just below 1e16 (decpt 16). 0.00001 has decpt
  // -4 and prints as "1e-05"; 1e16 has decpt 17 and prints as "1e+16".
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      // For 0.0001, decpt is -3, so three zeros go between "0." and the digit "1".
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      // Whole numbers get their dropped zeros back and keep ".0" to show they are floats: 100.0
      // has the digit "1" and decpt 3, giving "1", "00" and ".0". Zero takes this path too and
      // prints "0.0".
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(decpt));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(decpt));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  // The exponent form has one digit before the point, whereas decpt counts from a point before all
  // digits, hence the minus one.
  int x = decpt - 1;
  out.push_back('e');
  out.push_back(x < 0 ? '-' : '+');
  x = std::abs(x);
  // Python writes at least two exponent digits, as in "1e-05".
  if (x < 10) out.push_back('0');
  out += std::to_string(x);
}

namespace {

void append_int(std::string& out, std::int64_t v) {
  // The longest 64-bit value takes 20 characters with its sign, so 24 bytes are enough and the
  // error code of to_chars needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes decode as themselves (Latin-1).
std::uint32_t decode(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length. 0 stands for a byte that cannot start a
  // sequence, such as a stray continuation byte.
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text is treated like an invalid byte, which keeps the
  // loop below from reading past the end. `i` moves forward on every path, and the callers' loops
  // rely on that to finish.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return c;
  }
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    // Continuation bytes must start with the bits 10. When one does not, only the first byte is
    // used up: 0xC3 followed by 'A' yields U+00C3, and the 'A' is decoded on the next call.
    if ((cc >> 6) != 2) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

// Case mapping covers ASCII, Latin-1 and Latin Extended-A, which is all the text of the shop
// (Portuguese) needs; other scripts pass through unchanged.
std::uint32_t upper_cp(std::uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  // In this block lower case sits 0x20 above upper case. 0xF7 is the division sign, whose
  // counterpart 0xD7 is the multiplication sign, so neither is a letter to map.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  // The upper-case form of U+00FF lies outside Latin-1, so the fixed offset does not work for it.
  if (c == 0xFF) return 0x178;
  if (c == 0xB5) return 0x39C;
  // In these ranges each pair is an even upper-case letter followed by its odd lower-case one:
  // 0x101 becomes 0x100. The gaps leave out characters that do not fit the pattern, such as
  // dotless i at 0x131.
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return (c & 1) ? c - 1 : c;
  // Here the pairs start on odd numbers, so the parity test is reversed: 0x13A becomes 0x139.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  if (c == 0x131) return 'I';
  if (c == 0x17F) return 'S';
  return c;
}

// Mirrors upper_cp with the same ranges and opposite parity; a change to a range in one has to be
// made in the other. U+0130 is in none of them and stays as it is.
std::uint32_t lower_cp(std::uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
    return (c & 1) ? c : c + 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  return c;
}

void append_repr_string(std::string& out, std::string_view s) {
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  // Python's choice of quote: double quotes only when the text has a single quote and no double
  // one, so it's prints as "it's". With both kinds present, single quotes are used and the inner
  // single ones get a backslash.
  char quote = has_single && !has_double ? '"' : '\'';
  out.push_back(quote);
  for (std::size_t i = 0; i < s.size();) {
    // Keeps where the character began, so printable text is copied as its original bytes and not
    // encoded again.
    std::size_t start = i;
    std::uint32_t cp = decode(s, i);
    if (cp == static_cast<std::uint32_t>(quote) || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", cp);
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back(quote);
}

// Callers check is_num first. The default branch asks for a double, and the JSON library throws a
// type error when the value is not a number.
double num(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return j.get<bool>() ? 1.0 : 0.0;
    case json::value_t::number_integer: return static_cast<double>(j.get<std::int64_t>());
    case json::value_t::number_unsigned: return static_cast<double>(j.get<std::uint64_t>());
    default: return j.get<double>();
  }
}

// Booleans count as numbers 0 and 1, as in Python, so true + 0.5 style mixes and comparisons with
// numbers have a meaning.
bool is_num(const json& j) { return j.is_number() || j.is_boolean(); }

bool is_intlike(const json& j) { return j.is_number_integer() || j.is_boolean(); }

// json_equals and compare_json send unsigned values another way before calling this, because one
// above the signed 64-bit maximum would come out negative.
std::int64_t as_int(const json& j) {
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_unsigned()) return static_cast<std::int64_t>(j.get<std::uint64_t>());
  return j.get<std::int64_t>();
}

}  // namespace

// The form a value takes inside a list or dict: strings are quoted here but not in append_str. The
// two call each other: containers come here, while numbers, booleans and null go to append_str,
// which writes them directly, so the recursion ends.
void append_repr(std::string& out, const json& j) {
  switch (j.type()) {
    case json::value_t::string:
      append_repr_string(out, j.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : j) {
        if (!first) out += ", ";
        first = false;
        append_repr(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      // This test has to come before the dict output, or the marker key would be printed as if it
      // were data.
      if (tmpl::is_safe(j)) {
        out += "Markup(";
        append_repr_string(out, j.begin().value().get_ref<const std::string&>());
        out += ")";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_repr_string(out, it.key());
        out += ": ";
        append_repr(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:
      append_str(out, Val::ref(j));
  }
}

// The printed form of a value, without escaping. A string on its own is written bare, but inside a
// list it is quoted: a prints as a, while a list holding it prints as ['a']. Undefined writes
// nothing, whereas null writes None.
void append_str(std::string& out, const Val& v) {
  switch (v.kind()) {
    case Val::Kind::undefined: return;
    case Val::Kind::safe: out += v.str(); return;
    case Val::Kind::loop: out += "<LoopContext>"; return;
    case Val::Kind::module: out += "<TemplateModule>"; return;
    case Val::Kind::callable: out += "<callable>"; return;
    case Val::Kind::stream: out += "<RowStream>"; return;
    default: break;
  }
  const json& j = v.j();
  switch (j.type()) {
    case json::value_t::null: out += "None"; return;
    case json::value_t::boolean: out += j.get<bool>() ? "True" : "False"; return;
    case json::value_t::number_integer: append_int(out, j.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: append_uint(out, j.get<std::uint64_t>()); return;
    case json::value_t::number_float: append_float(out, j.get<double>()); return;
    case json::value_t::string: out += j.get_ref<const std::string&>(); return;
    case json::value_t::object:
      if (tmpl::is_safe(j)) {
        out += j.begin().value().get_ref<const std::string&>();
        return;
      }
      append_repr(out, j);
      return;
    default:
      append_repr(out, j);
  }
}

std::string to_str(const Val& v) {
  // Strings are returned directly, without going through the switch in append_str.
  if (v.is_string()) return v.str();
  std::string s;
  append_str(s, v);
  return s;
}

// Equality by value and not by storage type: the integer 1 equals the float 1.0. Lists and dicts
// apply the same rule to their elements, which the library's own comparison is used for only at
// the leaves.
bool json_equals(const json& a, const json& b) {
  if (is_num(a) && is_num(b)) {
    if (is_intlike(a) && is_intlike(b)) {
      // Unsigned values are left to the library's comparison, since as_int would turn large ones
      // negative.
      if (a.is_number_unsigned() || b.is_number_unsigned()) return a == b;
      return as_int(a) == as_int(b);
    }
    return num(a) == num(b);
  }
  // Numbers were dealt with above, so a difference in type now means a real difference, such as
  // the string "1" against the number 1.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equals(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Looking in one direction is enough: the sizes are equal and keys are unique, so once every
    // key of `a` is found in `b`, `b` has no others.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equals(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool equals(const Val& a, const Val& b) {
  // Undefined equals only undefined. In particular it differs from null, although to_json turns it
  // into null.
  if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
  // Marking plays no part here: safe text equals a plain string with the same characters.
  if (a.is_string() && b.is_string()) return a.str() == b.str();
  if ((a.is_json() || a.is_safe()) && (b.is_json() || b.is_safe())) return json_equals(a.j(), b.j());
  if (a.kind() == Val::Kind::callable && b.kind() == Val::Kind::callable) return a.callable() == b.callable();
  return false;
}

// Python's type names, used in messages such as the one compare builds. Signed and unsigned
// integers are both "int", because templates do not see the difference.
const char* type_name(const Val& v) {
  switch (v.kind()) {
    case Val::Kind::undefined: return "Undefined";
    case Val::Kind::safe: return "Markup";
    case Val::Kind::loop: return "LoopContext";
    case Val::Kind::module: return "TemplateModule";
    case Val::Kind::callable: return "function";
    case Val::Kind::stream: return "RowStream";
    default: break;
  }
  switch (v.j().type()) {
    case json::value_t::null: return "NoneType";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "int";
    case json::value_t::number_float: return "float";
    case json::value_t::string: return "str";
    case json::value_t::array: return "list";
    case json::value_t::object: return "dict";
    default: return "object";
  }
}

namespace {
// Gives -1, 0 or 1. `ok` is only ever cleared, so the caller sets it to true first and must ignore
// the result when it comes back false.
int compare_json(const json& a, const json& b, bool& ok) {
  if (is_num(a) && is_num(b)) {
    if (is_intlike(a) && is_intlike(b) && !a.is_number_unsigned() && !b.is_number_unsigned()) {
      auto x = as_int(a), y = as_int(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = num(a), y = num(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    // The order is by byte, which for UTF-8 is the order of code points: "Z" sorts before "a", and
    // accented letters come after all ASCII ones.
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.is_array() && b.is_array()) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Equal elements are skipped by equality, not by order, so pairs without an order, such as
      // two nulls, do no harm. The first differing pair decides: [null, 2] comes before [null, 3].
      if (json_equals(a[i], b[i])) continue;
      return compare_json(a[i], b[i], ok);
    }
    // When one list is the start of the other, the shorter comes first: [1, 2] before [1, 2, 0].
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  }
  ok = false;
  return 0;
}
}  // namespace

int compare(const Val& a, const Val& b, const Loc& loc) {
  bool ok = (a.is_json() || a.is_safe()) && (b.is_json() || b.is_safe());
  int result = 0;
  if (ok) result = compare_json(a.j(), b.j(), ok);
  // A separate test and not an else, because compare_json can clear `ok` too, for instance for a
  // string against a number or for two dicts.
  if (!ok) {
    // Messages are built with append: g++ 12 -O3 misreports operator+ chains (-Wrestrict).
    std::string msg;
    if (a.is_undefined() || b.is_undefined()) {
      msg.append("'").append((a.is_undefined() ? a : b).hint()).append("' is undefined");
    } else {
      msg.append("cannot compare '").append(type_name(a)).append("' with '").append(type_name(b)).append("'");
    }
    fail(loc, msg);
  }
  return result;
}

// Counts code points, not bytes: "é" as one code point is 1 though it takes two bytes. An invalid
// byte counts as one character, in step with utf8_chars.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    decode(s, i);
    ++n;
  }
  return n;
}

// The pieces are views into `s`, which must outlive them. Joined together they give `s` back byte
// for byte, invalid bytes included.
std::vector<std::string_view> utf8_chars(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    decode(s, i);
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    // Text is decoded and encoded again, so an invalid byte does not stay as it was: a lone 0xE9
    // is read as U+00E9 and written as the two bytes 0xC3 0xA9.
    append_utf8(out, lower_cp(decode(s, i)));
  }
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
      ++i;
      continue;
    }
    std::uint32_t cp = decode(s, i);
    // Sharp s becomes two letters, as in Python, so it cannot go through upper_cp, which returns a
    // single code point. The result can therefore have more characters than the input.
    if (cp == 0xDF) {
      out += "SS";
      continue;
    }
    append_utf8(out, upper_cp(cp));
  }
  return out;
}

namespace {
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = decode(s, i);
    char buf[16];
    // Each `continue` belongs to the for loop, so a character with its own escape skips the
    // general handling below.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      // Characters that could end a <script> element or an attribute value.
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case '\'': out += "\\u0027"; continue;
      default: break;
    }
    if (cp < 0x20 || cp >= 0x7F) {
      if (cp >= 0x10000) {
        // JSON escapes hold 16 bits, so higher code points need a surrogate pair. U+1F600 leaves v
        // = 0xF600: the top ten bits give 0xD83D, the low ten 0xDE00. Both escapes take 12
        // characters and fit `buf`.
        std::uint32_t v = cp - 0x10000;
        std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      }
      out += buf;
    } else {
      out.push_back(static_cast<char>(cp));
    }
  }
  out.push_back('"');
}

// A negative `indent` writes everything on one line; zero or more puts each element on its own
// line, `indent` spaces deeper per level. With indent 2, the list [1, 2] has its elements after
// two spaces and its closing bracket at column zero.
void append_json(std::string& out, const json& j, int indent, int level) {
  // Call it only when `indent` is at least 0: a negative product would turn into a huge count in
  // the cast.
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (j.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: append_int(out, j.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: append_uint(out, j.get<std::uint64_t>()); return;
    case json::value_t::number_float: {
      double d = j.get<double>();
      // JSON has no notation for these values; the names are the ones Python's json module writes.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
      else append_float(out, d);
      return;
    }
    case json::value_t::string: append_json_string(out, j.get_ref<const std::string&>()); return;
    case json::value_t::array: {
      // Empty containers stay on one line even when indenting, where the code below would put a
      // line break between the brackets.
      if (j.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : j) {
        // The space after the comma is dropped when a line break follows, so no line ends in a
        // blank.
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) newline(level + 1);
        append_json(out, item, indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out.push_back(']');
      return;
    }
    case json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return;
      }
      if (tmpl::is_safe(j)) {
        append_json_string(out, j.begin().value().get_ref<const std::string&>());
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) newline(level + 1);
        append_json_string(out, it.key());
        out += ": ";
        append_json(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out.push_back('}');
      return;
    }
    default:
      out += "null";
  }
}
}  // namespace

std::string tojson(const json& j, int indent) {
  std::string out;
  append_json(out, j, indent, 0);
  return out;
}

// Appends to `out` without clearing it. False means the value cannot be looped over, as with
// numbers, null and streams; undefined answers true and adds nothing, so a loop over it is simply
// empty.
bool iterate(const Val& v, std::vector<Val>& out) {
  switch (v.kind()) {
    case Val::Kind::undefined: return true;
    case Val::Kind::safe:
      // Each character stays marked as safe, so looping over markup does not cause it to be
      // escaped later.
      for (auto c : utf8_chars(v.str())) out.push_back(Val::safe_text(std::string(c)));
      return true;
    case Val::Kind::ref:
    case Val::Kind::owned: {
      const json& j = v.j();
      bool by_ref = v.kind() == Val::Kind::ref;
      if (j.is_array()) {
        out.reserve(out.size() + j.size());
        // Elements of a ref are passed on as refs, which avoids copying every row. Elements of an
        // owned value are copied, because `out` may be used after `v` is gone.
        for (const auto& item : j) out.push_back(by_ref ? Val::ref(item) : Val::own(item));
        return true;
      }
      if (j.is_object()) {
        // As in Python, looping over a dict gives its keys.
        for (auto it = j.begin(); it != j.end(); ++it) out.push_back(Val::own(it.key()));
        return true;
      }
      if (j.is_string()) {
        for (auto c : utf8_chars(j.get_ref<const std::string&>())) out.push_back(Val::own(std::string(c)));
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

namespace {

constexpr std::string_view kDictMethods[] = {"items", "keys", "values", "get"};
constexpr std::string_view kStrMethods[] = {"upper", "lower", "strip", "lstrip", "rstrip", "startswith",
                                            "endswith", "split", "replace", "title", "capitalize"};

// Binds a method to its value: the callable carries its own Val in `self`, so it can be called
// after the expression it was read from has ended. If that Val is a ref, the JSON behind it must
// still be alive.
Val method(const Val& self, std::string_view name) {
  auto c = std::make_shared<Callable>();
  c->kind = Callable::Kind::method;
  c->name = name;
  c->self = self;
  return Val::callable(std::move(c));
}

}  // namespace

const json& Val::no_json() {
  // One null shared by the whole program, so a function that returns a reference has something
  // lasting to refer to when there is no JSON.
  static const json none;
  return none;
}

// The member `name` of a JSON object, or nullptr. A row of a list has a dozen keys, most of other
// lengths: walking them comparing lengths first is cheaper than the map's ordered descent, which
// compares the text at every step.
const json* find_member(const json& object, std::string_view name) {
  // `object` must be a JSON object; for another type get_ref throws. Both callers' paths to it
  // test is_object first.
  const auto& members = object.get_ref<const json::object_t&>();
  if (members.size() > 16) {
    auto it = members.find(name);
    return it == members.end() ? nullptr : &it->second;
  }
  for (const auto& [key, value] : members)
    if (key.size() == name.size() && std::string_view(key) == name) return &value;
  return nullptr;
}

// Resolves obj.name. A name that is not found gives an undefined value that keeps a view of
// `name`, so that text must outlive the result; get_item shows how to handle a temporary one.
Val get_attr(const Val& obj, std::string_view name) {
  switch (obj.kind()) {
    case Val::Kind::loop: {
      const LoopState& l = *obj.loop();
      // Has to precede the formulas below, which would otherwise use a length that a streamed loop
      // does not have.
      if (l.streamed && (name == "revindex" || name == "revindex0" || name == "length")) return Val::undef(name);
      if (name == "index") return Val::own(l.index0 + 1);
      if (name == "index0") return Val::own(l.index0);
      // With three items and index0 0, revindex is 3 and revindex0 is 2; at the last item they are
      // 1 and 0.
      if (name == "revindex") return Val::own(l.length - l.index0);
      if (name == "revindex0") return Val::own(l.length - l.index0 - 1);
      if (name == "first") return Val::own(l.index0 == 0);
      if (name == "last") return Val::own(l.streamed ? l.last : l.index0 + 1 == l.length);
      if (name == "length") return Val::own(l.length);
      // The index test comes first, so the subtraction is never done at the first item. `items`
      // can be null, and then there are no neighbours to give.
      if (name == "previtem") return l.index0 > 0 && l.items ? (*l.items)[l.index0 - 1] : Val::undef(name);
      if (name == "nextitem")
        return l.items && l.index0 + 1 < l.items->size() ? (*l.items)[l.index0 + 1] : Val::undef(name);
      if (name == "cycle") {
        auto c = std::make_shared<Callable>();
        c->kind = Callable::Kind::cycle;
        c->name = "cycle";
        // The callable holds on to the loop state, so a call can pick its value by the current
        // position.
        c->loop = obj.loop();
        return Val::callable(std::move(c));
      }
      return Val::undef(name);
    }
    case Val::Kind::module: {
      for (const auto& [n, v] : obj.module()->vars)
        if (n == name) return v;
      return Val::undef(name);
    }
    case Val::Kind::ref:
    case Val::Kind::owned: {
      const json& j = obj.j();
      if (j.is_object()) {
        // Data is looked up before the methods, so a key named "items" hides the method of that
        // name.
        if (const json* member = find_member(j, name)) {
          if (obj.kind() == Val::Kind::ref) return Val::ref(*member);
          return Val::own(*member);
        }
        for (auto m : kDictMethods)
          if (m == name) return method(obj, m);
        return Val::undef(name);
      }
      if (j.is_string()) {
        for (auto m : kStrMethods)
          if (m == name) return method(obj, m);
      }
      return Val::undef(name);
    }
    case Val::Kind::safe:
      for (auto m : kStrMethods)
        if (m == name) return method(obj, m);
      return Val::undef(name);
    default:
      return Val::undef(name);
  }
}

// Resolves obj[key]. On a dict, a string key finds data only: d["items"] is undefined without such
// a key, while d.items would give the method.
Val get_item(const Val& obj, const Val& key) {
  if (key.is_string()) {
    if (obj.is_json() && obj.j().is_object()) {
      const json& j = obj.j();
      auto it = j.find(key.str());
      if (it == j.end()) return Val::undef();
      return obj.kind() == Val::Kind::ref ? Val::ref(*it) : Val::own(*it);
    }
    // For everything but dicts, a string in brackets works like a dot, so loop["index"] equals
    // loop.index.
    Val r = get_attr(obj, key.str());
    // The key is a temporary: an undefined result must not keep a view of it as its name.
    if (r.is_undefined()) return Val::undef();
    return r;
  }
  // Floats, null, lists and dicts cannot serve as an index and give undefined instead of an error.
  // True and false act as 1 and 0.
  if (!key.is_json() || !(key.j().is_number_integer() || key.j().is_boolean())) return Val::undef();
  std::int64_t index = as_int(key.j());
  if (obj.is_json() && obj.j().is_array()) {
    const json& j = obj.j();
    auto n = static_cast<std::int64_t>(j.size());
    // Negative positions count from the end: with three items, -1 becomes 2. -4 becomes -1, which
    // the range test then turns into undefined.
    if (index < 0) index += n;
    if (index < 0 || index >= n) return Val::undef();
    const json& item = j[static_cast<std::size_t>(index)];
    return obj.kind() == Val::Kind::ref ? Val::ref(item) : Val::own(item);
  }
  if (obj.is_string()) {
    // Positions count characters, not bytes, so the text is split first: item 1 of "ação" is "ç".
    // The cost grows with the length of the whole string, even for item 0.
    auto chars = utf8_chars(obj.str());
    auto n = static_cast<std::int64_t>(chars.size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) return Val::undef();
    std::string c(chars[static_cast<std::size_t>(index)]);
    // One character of safe text is still safe, so it is not escaped when printed.
    return obj.is_safe() ? Val::safe_text(std::move(c)) : Val::own(std::move(c));
  }
  return Val::undef();
}

}  // namespace zv::tmpl::detail
