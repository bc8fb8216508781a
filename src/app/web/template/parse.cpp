// Lexer and parser: template text to a node tree. Tokens are views into the source text, so a
// parsed template keeps its Source alive for as long as the tree is used.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <initializer_list>

#include "app/web/template/internal.h"

namespace zv::tmpl::detail {

std::pair<int, int> Source::position(std::size_t offset) const {
  int line = 1;
  std::size_t line_start = 0;
  // An offset past the end is pulled back to the end, which keeps the loop and the substr below
  // inside the text. The eof token's offset equals the text size and is still a valid position.
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count characters, not bytes, so that editors agree with the message.
  int column = static_cast<int>(utf8_length(std::string_view(text).substr(line_start, offset - line_start))) + 1;
  return {line, column};
}

void fail(ErrorKind kind, const Loc& loc, const std::string& message) {
  if (!loc.src) throw TemplateError(kind, "<unknown>", 0, 0, message);
  auto [line, column] = loc.src->position(loc.offset);
  throw TemplateError(kind, loc.src->name, line, column, message);
}

// Turns "\r\n" and a lone '\r' into '\n', then drops one newline at the very end. "a\r\n\r\n"
// first becomes "a\n\n" and then "a\n", so further trailing newlines survive. The result is never
// longer than the input, which makes the reserve enough.
std::string normalise_source(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') {
      out.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      continue;
    }
    out.push_back(c);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

enum class Tok : std::uint8_t {
  data, var_begin, var_end, block_begin, block_end, name, string, integer, floating, op, eof,
};

// The text is a view and owns nothing, so it must not outlive the characters it was cut from. The
// offset counts bytes from the start of the source; Source::position turns it into a line and
// column when one is needed.
struct Token {
  Tok type;
  std::string_view text;
  std::uint32_t offset;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* tok_desc(Tok t) {
  switch (t) {
    case Tok::data: return "template data";
    case Tok::var_begin: return "'{{'";
    case Tok::var_end: return "end of print statement '}}'";
    case Tok::block_begin: return "'{%'";
    case Tok::block_end: return "end of statement block '%}'";
    case Tok::name: return "name";
    case Tok::string: return "string";
    case Tok::integer: return "integer";
    case Tok::floating: return "float";
    case Tok::op: return "operator";
    case Tok::eof: return "end of template";
  }
  return "token";
}

// Splits the text into data and tags. run() walks from tag to tag, try_raw() takes raw blocks
// whole, and lex_inside() breaks up the inside of the remaining statement and print tags. The
// views it hands out point into the Source text, not into the lexer, so they stay usable once the
// lexer is gone.
class Lexer {
 public:
  explicit Lexer(const Source& src) : src_(src), s_(src.text) {}

  // Each turn emits the data before the next tag and then the tag itself, and moves pos just past
  // it. Meant to be called once per lexer, because the token vector is moved out at the end.
  std::vector<Token> run() {
    std::size_t pos = 0;
    const std::size_t n = s_.size();
    bool strip_next = false;  // the previous tag ended with '-'
    while (pos < n) {
      if (strip_next) {
        while (pos < n && is_space(s_[pos])) ++pos;
        // Cleared before the next tag is read, so the code that handles that tag only has to set
        // the flag when it finds a closing '-'.
        strip_next = false;
        if (pos >= n) break;
      }
      std::size_t p = find_tag(pos);
      std::string_view data = s_.substr(pos, (p == npos ? n : p) - pos);
      if (p == npos) {
        push_data(data, pos);
        break;
      }
      char kind = s_[p + 1];
      std::size_t inner = p + 2;
      // A '-' right after the opening marker trims whitespace from the end of the data before it:
      // "a {{- x }}" yields the data "a". A '+' is stepped over and trims nothing. Data trimmed
      // down to nothing produces no token.
      if (inner < n && (s_[inner] == '-' || s_[inner] == '+')) {
        if (s_[inner] == '-') {
          while (!data.empty() && is_space(data.back())) data.remove_suffix(1);
        }
        ++inner;
      }
      push_data(data, pos);
      if (kind == '#') {
        std::size_t end = s_.find("#}", inner);
        if (end == npos) fail_at(p, "missing end of comment tag '#}'");
        // The test end > inner stops one '-' from counting twice. In "{#-#}" the dash was already
        // taken as the opening marker, so inner and end are both 3 and the text after the comment
        // is not stripped.
        strip_next = end > inner && s_[end - 1] == '-';
        pos = end + 2;
        continue;
      }
      // Raw blocks have to be tried before the ordinary tag path, since their content may hold
      // braces, quotes or characters that lex_inside() would reject. On a false result pos and
      // strip_next are unchanged.
      if (kind == '%' && try_raw(p, inner, pos, strip_next)) continue;
      tokens_.push_back({kind == '{' ? Tok::var_begin : Tok::block_begin, s_.substr(p, inner - p),
                         static_cast<std::uint32_t>(p)});
      pos = lex_inside(inner, kind == '{', strip_next, p);
    }
    // The parser depends on this last token: peek() and next() stop at it instead of running off
    // the vector, and parse_body() uses it to notice tags left open.
    tokens_.push_back({Tok::eof, {}, static_cast<std::uint32_t>(n)});
    return std::move(tokens_);
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  [[noreturn]] void fail_at(std::size_t offset, const std::string& msg) {
    fail(ErrorKind::syntax, Loc{&src_, static_cast<std::uint32_t>(offset)}, msg);
  }

  // A '{' opens a tag only when '{', '%' or '#' follows it. Any other brace, including one that is
  // the last character of the text, remains part of the data.
  std::size_t find_tag(std::size_t from) const {
    for (std::size_t p = s_.find('{', from); p != npos && p + 1 < s_.size(); p = s_.find('{', p + 1)) {
      char c = s_[p + 1];
      if (c == '{' || c == '%' || c == '#') return p;
    }
    return npos;
  }

  void push_data(std::string_view data, std::size_t offset) {
    if (!data.empty()) tokens_.push_back({Tok::data, data, static_cast<std::uint32_t>(offset)});
  }

  // {% raw %} ... {% endraw %}: the content is data, whatever it holds.
  bool try_raw(std::size_t tag, std::size_t inner, std::size_t& pos, bool& strip_next) {
    std::size_t i = inner;
    while (i < s_.size() && is_space(s_[i])) ++i;
    // The check on the following character keeps a longer name such as "rawx" from matching. When
    // this function gives up, the tag is lexed normally, so "{% raw x %}" ends up in the parser as
    // an unknown tag.
    if (s_.compare(i, 3, "raw") != 0 || (i + 3 < s_.size() && is_name_char(s_[i + 3]))) return false;
    i += 3;
    while (i < s_.size() && is_space(s_[i])) ++i;
    bool strip_after_open = false;
    if (i < s_.size() && s_[i] == '-') {
      strip_after_open = true;
      ++i;
    }
    if (s_.compare(i, 2, "%}") != 0) return false;
    std::size_t body = i + 2;
    if (strip_after_open)
      while (body < s_.size() && is_space(s_[body])) ++body;
    // Find {%-? endraw -?%}
    std::size_t search = body;
    // Looks at each "{%" in turn until one is a complete endraw tag. Anything else, such as "{% if
    // %}" or "{% endraw_x %}", stays in the content and the search resumes two characters later.
    // If none is found, the error points at the opening raw tag, not at the end of the text.
    while (true) {
      std::size_t p = s_.find("{%", search);
      if (p == npos) fail_at(tag, "missing '{% endraw %}' for this raw block");
      std::size_t j = p + 2;
      bool strip_before = false;
      if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) {
        strip_before = s_[j] == '-';
        ++j;
      }
      while (j < s_.size() && is_space(s_[j])) ++j;
      if (s_.compare(j, 6, "endraw") == 0 && !(j + 6 < s_.size() && is_name_char(s_[j + 6]))) {
        j += 6;
        while (j < s_.size() && is_space(s_[j])) ++j;
        bool strip_after = false;
        if (j < s_.size() && s_[j] == '-') {
          strip_after = true;
          ++j;
        }
        if (s_.compare(j, 2, "%}") == 0) {
          // The content runs from the end of the opening tag to the start of the closing one, so
          // "{% raw %}{{ x }}{% endraw %}" gives a single data token "{{ x }}". No token is
          // emitted for either raw tag.
          std::string_view content = s_.substr(body, p - body);
          if (strip_before)
            while (!content.empty() && is_space(content.back())) content.remove_suffix(1);
          push_data(content, body);
          pos = j + 2;
          strip_next = strip_after;
          return true;
        }
      }
      search = p + 2;
    }
  }

  // Emits the tokens of one tag, including its end marker, and returns the position just after
  // that marker. The end marker counts only at bracket depth 0: in "{{ {'a': {'b': 1}} }}" the
  // first "}}" comes at depth 2 and becomes two closing operators, and the second ends the tag.
  std::size_t lex_inside(std::size_t i, bool variable, bool& strip_next, std::size_t tag_start) {
    const std::size_t n = s_.size();
    int depth = 0;
    const char* end_marker = variable ? "}}" : "%}";
    while (true) {
      while (i < n && is_space(s_[i])) ++i;
      if (i >= n)
        fail_at(tag_start, std::string("unexpected end of template, expected ") +
                               (variable ? "'}}'" : "'%}'"));
      if (depth == 0) {
        // A '-' belongs to the end marker only when the marker follows at once; otherwise it falls
        // through and is lexed as a minus operator. This test must come before the operator code.
        if (s_[i] == '-' && s_.compare(i + 1, 2, end_marker) == 0) {
          tokens_.push_back({variable ? Tok::var_end : Tok::block_end, s_.substr(i, 3), static_cast<std::uint32_t>(i)});
          strip_next = true;
          return i + 3;
        }
        if (s_.compare(i, 2, end_marker) == 0) {
          tokens_.push_back({variable ? Tok::var_end : Tok::block_end, s_.substr(i, 2), static_cast<std::uint32_t>(i)});
          return i + 2;
        }
      }
      char c = s_[i];
      std::size_t start = i;
      if (is_name_start(c)) {
        while (i < n && is_name_char(s_[i])) ++i;
        push(Tok::name, start, i);
      } else if (is_digit(c)) {
        bool is_float = false;
        while (i < n && (is_digit(s_[i]) || s_[i] == '_')) ++i;
        // The dot joins the number only if a digit follows, so "1.5" is one float while "1.x"
        // gives an integer, a dot and a name. Underscores stay in the token and are removed by
        // parse_primary().
        if (i + 1 < n && s_[i] == '.' && is_digit(s_[i + 1])) {
          is_float = true;
          ++i;
          while (i < n && (is_digit(s_[i]) || s_[i] == '_')) ++i;
        }
        if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
          std::size_t j = i + 1;
          if (j < n && (s_[j] == '+' || s_[j] == '-')) ++j;
          // An exponent needs at least one digit, after an optional sign. "1e-3" is a float, but
          // in "1em" the cursor has not moved past the 1, so the result is the integer 1 followed
          // by the name "em".
          if (j < n && is_digit(s_[j])) {
            is_float = true;
            i = j;
            while (i < n && is_digit(s_[i])) ++i;
          }
        }
        push(is_float ? Tok::floating : Tok::integer, start, i);
      } else if (c == '\'' || c == '"') {
        ++i;
        // A backslash skips the character after it, so an escaped quote does not end the string.
        // If the text ends right after a backslash, i passes n, which is why the check below uses
        // >= and not ==. The token keeps its quotes and its escapes undecoded.
        while (i < n && s_[i] != c) {
          if (s_[i] == '\\') ++i;
          ++i;
        }
        if (i >= n) fail_at(start, "unterminated string");
        ++i;
        push(Tok::string, start, i);
      } else {
        // Two-character operators are tried first, so that "<=" does not split into '<' and '='.
        // The parser can then compare whole token texts without caring in which order it tests
        // them.
        static constexpr std::string_view two[] = {"//", "**", "==", "!=", "<=", ">="};
        std::size_t len = 0;
        for (auto t : two)
          if (s_.compare(i, 2, t) == 0) len = 2;
        if (len == 0) {
          if (std::string_view("+-*/%~[](){}<>=.:|,;").find(c) == npos)
            fail_at(i, std::string("unexpected character '") + c + "'");
          len = 1;
          // Depth counts the three bracket kinds together and only decides where the tag may end.
          // Whether the kinds pair up is checked later by the parser, which asks for a specific
          // closing bracket.
          if (c == '(' || c == '[' || c == '{') ++depth;
          if (c == ')' || c == ']' || c == '}') {
            // Stops depth, a signed int, from dropping below 0; after that the depth == 0 test
            // could miss the tag's real end marker.
            if (depth == 0) fail_at(i, std::string("unexpected '") + c + "'");
            --depth;
          }
        }
        i += len;
        push(Tok::op, start, i);
      }
    }
  }

  void push(Tok t, std::size_t a, std::size_t b) {
    tokens_.push_back({t, s_.substr(a, b - a), static_cast<std::uint32_t>(a)});
  }

  const Source& src_;
  std::string_view s_;
  std::vector<Token> tokens_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Python string-literal escapes; an unknown escape keeps its backslash.
std::string unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out.push_back(c);
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '0': out.push_back('\0'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      // A backslash before a line break removes both, so a long string can continue on the next
      // source line.
      case '\n': break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        bool ok = true;
        // Requires exactly 2, 4 or 8 hex digits. "\x41" builds 4 * 16 + 1 = 65 and appends 'A'.
        // The digits are only looked at here; i moves past them after success.
        for (std::size_t k = 1; ok && k <= digits; ++k) {
          if (i + k >= body.size() || hex_value(body[i + k]) < 0) {
            ok = false;
            break;
          }
          cp = cp * 16 + static_cast<std::uint32_t>(hex_value(body[i + k]));
        }
        // Too few digits, or a value above the last Unicode code point, leaves the escape as plain
        // text: "\xZZ" stays "\xZZ". Only the backslash and letter are written here, and the outer
        // loop copies the characters that follow.
        if (!ok || cp > 0x10FFFF) {
          out.push_back('\\');
          out.push_back(e);
          break;
        }
        append_utf8(out, cp);
        i += digits;
        break;
      }
      default:
        out.push_back('\\');
        out.push_back(e);
    }
  }
  return out;
}

// Recursive descent over the token vector. The expression methods are layered from loosest to
// tightest binding: condexpr, or, and, not, compare, math1, concat, math2, pow, unary. Each calls
// the next one down for its operands. Errors leave by exception through fail(), so a half-built
// tree is never returned.
class Parser {
 public:
  Parser(std::shared_ptr<Source> src, const Environment& env)
      : src_(std::move(src)), env_(env) {}

  std::shared_ptr<Template> run() {
    tokens_ = Lexer(*src_).run();
    // The template must exist before parsing starts, because parse_block() records blocks in it as
    // it meets them. It shares ownership of the source, since the nodes hold views into that text.
    // The empty list of end tags makes parse_body() run to the end of the template.
    tmpl_ = std::make_shared<Template>();
    tmpl_->source = src_;
    std::string_view found;
    tmpl_->root = parse_body({}, found, 0, "");
    return tmpl_;
  }

 private:
  // ---- token helpers ----
  const Token& peek(std::size_t k = 0) const { return tokens_[std::min(pos_ + k, tokens_.size() - 1)]; }
  // Returns the token that was current and then advances, but never past the final eof token. The
  // vector does not change once lexing is done, so callers may keep a token reference while they
  // read further.
  const Token& next() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  Loc loc(const Token& t) const { return Loc{src_.get(), t.offset}; }
  Loc here() const { return loc(peek()); }
  bool is_op(std::string_view op, std::size_t k = 0) const { return peek(k).type == Tok::op && peek(k).text == op; }
  bool is_name(std::string_view n, std::size_t k = 0) const { return peek(k).type == Tok::name && peek(k).text == n; }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }
  [[noreturn]] void error(const Token& t, const std::string& msg) const { fail(ErrorKind::syntax, loc(t), msg); }
  // Names and operators are quoted as written; other tokens get a general description, so a long
  // run of template data does not end up inside an error message.
  static std::string describe(const Token& t) {
    if (t.type == Tok::name || t.type == Tok::op) return "'" + std::string(t.text) + "'";
    return tok_desc(t.type);
  }
  void expect_op(std::string_view op) {
    if (!skip_op(op)) error(peek(), "expected '" + std::string(op) + "', got " + describe(peek()));
  }
  std::string_view expect_name() {
    if (peek().type != Tok::name) error(peek(), "expected a name, got " + describe(peek()));
    return next().text;
  }
  void expect(Tok t) {
    if (peek().type != t) error(peek(), std::string("expected ") + tok_desc(t) + ", got " + describe(peek()));
    next();
  }
  void expect_block_end() { expect(Tok::block_end); }

  ExprPtr make(ExprKind k, const Loc& l) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->loc = l;
    return e;
  }
  NodePtr make_node(NodeKind k, const Loc& l) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->loc = l;
    return n;
  }

  // ---- statements ----

  // Parses nodes until a block tag whose name is in `ends` (left unconsumed after '{%'; its name
  // is returned in `found`) or the end of the template.
  Body parse_body(std::initializer_list<std::string_view> ends, std::string_view& found,
                  std::uint32_t open_offset, std::string_view open_tag) {
    Body body;
    while (true) {
      const Token& t = peek();
      switch (t.type) {
        case Tok::data: {
          auto node = make_node(NodeKind::text, loc(t));
          node->text = t.text;
          body.push_back(std::move(node));
          next();
          break;
        }
        case Tok::var_begin: {
          next();
          auto node = make_node(NodeKind::output, loc(t));
          node->expr = parse_tuple(true);
          expect(Tok::var_end);
          body.push_back(std::move(node));
          break;
        }
        case Tok::block_begin: {
          // Looks one token beyond '{%' before consuming anything, so a tag that closes or divides
          // the enclosing statement is told apart from one that opens a nested statement.
          const Token& name = peek(1);
          if (name.type == Tok::name &&
              std::find(ends.begin(), ends.end(), name.text) != ends.end()) {
            // Both '{%' and the tag name are consumed here. The caller continues with whatever
            // follows the name, such as an elif condition or the name after endblock, and has to
            // read the '%}' itself.
            next();
            found = next().text;
            return body;
          }
          next();
          if (auto node = parse_statement(t)) body.push_back(std::move(node));
          break;
        }
        case Tok::eof: {
          // With no end tags this is the top level, where reaching the end is normal. Otherwise
          // the message gives the line of the tag still open, and for an if it lists "'elif' or
          // 'else' or 'endif'".
          if (ends.size() == 0) return body;
          int line = src_->position(open_offset).first;
          std::string want;
          for (auto e : ends) want += (want.empty() ? "'" : " or '") + std::string(e) + "'";
          error(t, "unexpected end of template: the '" + std::string(open_tag) + "' tag at line " +
                       std::to_string(line) + " is not closed (expected " + want + ")");
        }
        default:
          error(t, "unexpected " + describe(t));
      }
    }
  }

  // Bounds the recursion of the parser (and so of the renderer) on absurdly nested input.
  struct Nest {
    Parser& p;
    Nest(Parser& parser, const Token& at) : p(parser) {
      // 300 levels pass and the next one fails. Statements, parse_not() and parse_unary() share
      // the one counter, so each pair of parentheses costs two levels: "(x)" on its own reaches 4,
      // two for the outer expression and two for x.
      if (++p.nesting_ > 300) p.error(at, "template nests too deeply");
    }
    ~Nest() { --p.nesting_; }
  };

  // Consumes the tag name and dispatches on it. Each parse_ method for a tag therefore starts just
  // after its keyword and must read through its final '%}'. The open token is passed along so that
  // nodes and errors can refer to the start of the tag.
  NodePtr parse_statement(const Token& open) {
    Nest nest(*this, open);
    const Token& kw = peek();
    if (kw.type != Tok::name) error(kw, "expected a tag name, got " + describe(kw));
    std::string_view k = kw.text;
    next();
    if (k == "if") return parse_if(open);
    if (k == "for") return parse_for(open);
    if (k == "set") return parse_set(open);
    if (k == "block") return parse_block(open);
    if (k == "extends") {
      auto n = make_node(NodeKind::extends, loc(open));
      n->expr = parse_expression(true);
      expect_block_end();
      return n;
    }
    if (k == "include") return parse_include(open);
    if (k == "macro") return parse_macro(open);
    if (k == "import") return parse_import(open);
    if (k == "from") return parse_from(open);
    if (k == "with") return parse_with(open);
    static constexpr std::string_view closers[] = {"endif", "endfor", "endblock", "endmacro", "endset",
                                                   "endwith", "else", "elif", "endraw"};
    // parse_body() has already caught the closing names its caller was waiting for, so one that
    // arrives here matches no enclosing tag, as endfor does directly inside an if. An endraw
    // appears here when it has no raw before it, because the lexer absorbs matched pairs.
    for (auto c : closers)
      if (k == c) error(kw, "unexpected '" + std::string(k) + "': no open tag to close here");
    error(kw, "unknown tag '" + std::string(k) + "'");
  }

  // Each pass of the loop adds one condition with its body, and elif starts another pass. After
  // else only endif is accepted, so a later elif is an error. The offset of the original if is
  // passed every time, so an unclosed elif branch is still reported at the if.
  NodePtr parse_if(const Token& open) {
    auto n = make_node(NodeKind::if_, loc(open));
    while (true) {
      ExprPtr cond = parse_tuple(true);
      expect_block_end();
      std::string_view found;
      Body body = parse_body({"elif", "else", "endif"}, found, open.offset, "if");
      n->branches.emplace_back(std::move(cond), std::move(body));
      if (found == "elif") continue;
      if (found == "else") {
        expect_block_end();
        n->else_body = parse_body({"endif"}, found, open.offset, "if");
      }
      expect_block_end();
      return n;
    }
  }

  // Reads one or more names, with optional parentheses around the whole list: "a, b" and "(a, b)"
  // give the same result. A trailing comma is an error, because a name must follow each comma.
  std::vector<std::string_view> parse_targets() {
    std::vector<std::string_view> names;
    bool paren = skip_op("(");
    do {
      names.push_back(expect_name());
    } while (skip_op(","));
    if (paren) expect_op(")");
    return names;
  }

  NodePtr parse_for(const Token& open) {
    auto n = make_node(NodeKind::for_, loc(open));
    n->targets = parse_targets();
    if (!skip_name("in")) error(peek(), "expected 'in', got " + describe(peek()));
    // Inline conditionals are switched off for the iterable. In "for x in xs if x.ok" the iterable
    // must stop at xs so that the if becomes the loop's filter; otherwise it would be read as the
    // start of "xs if x.ok".
    n->expr = parse_tuple(false);
    if (skip_name("if")) n->cond = parse_expression(true);
    if (is_name("recursive")) error(peek(), "recursive loops are not supported");
    expect_block_end();
    std::string_view found;
    n->body = parse_body({"else", "endfor"}, found, open.offset, "for");
    if (found == "else") {
      expect_block_end();
      n->else_body = parse_body({"endfor"}, found, open.offset, "for");
    }
    expect_block_end();
    return n;
  }

  NodePtr parse_set(const Token& open) {
    if (peek().type == Tok::name && is_op(".", 1)) {
      // {% set ns.attr = value %}
      auto n = make_node(NodeKind::set, loc(open));
      // The attribute form stores the object's name in targets and the attribute's name in
      // aliases. The plain form below leaves aliases empty, which is what tells the two apart, as
      // both use the same node kind.
      n->targets.push_back(next().text);
      next();
      n->aliases.push_back(expect_name());
      expect_op("=");
      n->expr = parse_tuple(true);
      expect_block_end();
      return n;
    }
    auto targets = parse_targets();
    if (skip_op("=")) {
      auto n = make_node(NodeKind::set, loc(open));
      n->targets = std::move(targets);
      n->expr = parse_tuple(true);
      expect_block_end();
      return n;
    }
    // Without '=' the tag opens a block whose body supplies the value, and that form takes just
    // one name. "{% set a, b %}" is therefore an error.
    if (targets.size() != 1) error(peek(), "expected '='");
    auto n = make_node(NodeKind::set_block, loc(open));
    n->targets = std::move(targets);
    expect_block_end();
    std::string_view found;
    n->body = parse_body({"endset"}, found, open.offset, "set");
    expect_block_end();
    return n;
  }

  NodePtr parse_block(const Token& open) {
    auto n = make_node(NodeKind::block, loc(open));
    const Token& name_tok = peek();
    n->text = expect_name();
    n->flag = skip_name("scoped");
    skip_name("required");
    expect_block_end();
    std::string_view found;
    n->body = parse_body({"endblock"}, found, open.offset, "block");
    // The name after endblock is optional, but if given it must equal the block's own name, which
    // catches tags closed in the wrong order.
    if (peek().type == Tok::name) {
      const Token& end_name = peek();
      if (end_name.text != n->text)
        error(end_name, "'endblock " + std::string(end_name.text) + "' closes block '" + std::string(n->text) + "'");
      next();
    }
    expect_block_end();
    // Runs after the body is parsed, so nested blocks are recorded before the one around them. A
    // block nested in another of the same name is caught as well: the inner one is recorded first
    // and the error points at the outer name.
    if (tmpl_->find_block(n->text)) error(name_tok, "block '" + std::string(n->text) + "' defined twice");
    // Stores a bare pointer next to the owning one that is returned. It stays valid when the node
    // is moved into its parent's body, because the node itself stays at the same heap address; the
    // tree must live as long as this list is used.
    tmpl_->blocks.emplace_back(n->text, n.get());
    return n;
  }

  // Takes the modifier only when both words are present, and otherwise leaves with_context as it
  // was. Callers that need a particular default must set it first, as import and from do with
  // false.
  void parse_context_modifier(Node& n) {
    if ((is_name("with") || is_name("without")) && is_name("context", 1)) {
      n.with_context = next().text == "with";
      next();
    }
  }

  NodePtr parse_include(const Token& open) {
    auto n = make_node(NodeKind::include, loc(open));
    n->expr = parse_expression(true);
    if (is_name("ignore") && is_name("missing", 1)) {
      next();
      next();
      n->flag = true;
    }
    parse_context_modifier(*n);
    expect_block_end();
    return n;
  }

  NodePtr parse_import(const Token& open) {
    auto n = make_node(NodeKind::import, loc(open));
    n->expr = parse_expression(true);
    if (!skip_name("as")) error(peek(), "expected 'as', got " + describe(peek()));
    n->text = expect_name();
    n->with_context = false;
    parse_context_modifier(*n);
    expect_block_end();
    return n;
  }

  NodePtr parse_from(const Token& open) {
    auto n = make_node(NodeKind::from_import, loc(open));
    n->expr = parse_expression(true);
    if (!skip_name("import")) error(peek(), "expected 'import', got " + describe(peek()));
    n->with_context = false;
    do {
      // Allows a comma before the modifier, as in "import a, with context". Without this check the
      // word "with" would be taken as another name to import.
      if ((is_name("with") || is_name("without")) && is_name("context", 1)) break;
      std::string_view name = expect_name();
      std::string_view alias = name;
      if (skip_name("as")) alias = expect_name();
      n->targets.push_back(name);
      // Targets and aliases grow together, so the same index gives the imported name and the name
      // it is bound to. Without "as" both are equal.
      n->aliases.push_back(alias);
    } while (skip_op(","));
    parse_context_modifier(*n);
    expect_block_end();
    return n;
  }

  NodePtr parse_with(const Token& open) {
    auto n = make_node(NodeKind::with, loc(open));
    // The value at an index in defaults belongs to the name at the same index in targets. No pairs
    // at all is accepted, commas are required between pairs, and a trailing comma fails because a
    // name must follow it.
    while (peek().type != Tok::block_end) {
      if (!n->targets.empty()) expect_op(",");
      n->targets.push_back(expect_name());
      expect_op("=");
      n->defaults.push_back(parse_expression(true));
    }
    expect_block_end();
    std::string_view found;
    n->body = parse_body({"endwith"}, found, open.offset, "with");
    expect_block_end();
    return n;
  }

  NodePtr parse_macro(const Token& open) {
    auto n = make_node(NodeKind::macro, loc(open));
    n->text = expect_name();
    expect_op("(");
    // Keeps targets and defaults the same length, with a null default for a parameter that has
    // none. Looking at the last entry is enough to enforce the order: in "a, b=1, c" the entry for
    // b is not null when c arrives, so c is rejected.
    while (!skip_op(")")) {
      if (!n->targets.empty()) expect_op(",");
      // Allows a trailing comma after the last parameter.
      if (skip_op(")")) break;
      n->targets.push_back(expect_name());
      if (skip_op("="))
        n->defaults.push_back(parse_expression(true));
      else if (!n->defaults.empty() && n->defaults.back())
        error(peek(), "non-default argument follows default argument");
      else
        n->defaults.push_back(nullptr);
    }
    expect_block_end();
    std::string_view found;
    n->body = parse_body({"endmacro"}, found, open.offset, "macro");
    if (peek().type == Tok::name) next();
    expect_block_end();
    return n;
  }

  // ---- expressions ----

  ExprPtr parse_tuple(bool with_condexpr) {
    Loc l = here();
    ExprPtr first = parse_expression(with_condexpr);
    // The comma makes the list, not parentheses: "a" returns the bare expression, while "a,"
    // returns a list with one item.
    if (!is_op(",")) return first;
    auto list = make(ExprKind::list, l);
    list->args.push_back(std::move(first));
    while (skip_op(",")) {
      // A trailing comma may come before the end of the tag or before "if". The second case lets a
      // loop such as "for x in 1, if x" keep its filter.
      if (peek().type == Tok::var_end || peek().type == Tok::block_end || is_name("if")) break;
      list->args.push_back(parse_expression(with_condexpr));
    }
    return list;
  }

  ExprPtr parse_expression(bool with_condexpr) {
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  // For "x if p else y" the node holds x in a, p in b and y in c; without an else, c stays null.
  // The else part calls this method again, so "x if p else y if q else z" groups as "x if p else
  // (y if q else z)".
  ExprPtr parse_condexpr() {
    ExprPtr expr = parse_or();
    while (is_name("if")) {
      Loc l = here();
      next();
      auto c = make(ExprKind::cond, l);
      c->b = parse_or();
      if (skip_name("else")) c->c = parse_condexpr();
      c->a = std::move(expr);
      expr = std::move(c);
    }
    return expr;
  }

  // Groups from the left: "a or b or c" becomes "(a or b) or c". Operands come from parse_and(),
  // so "a or b and c" is "a or (b and c)".
  ExprPtr parse_or() {
    ExprPtr left = parse_and();
    while (is_name("or")) {
      auto e = make(ExprKind::or_, here());
      next();
      e->a = std::move(left);
      e->b = parse_and();
      left = std::move(e);
    }
    return left;
  }

  ExprPtr parse_and() {
    ExprPtr left = parse_not();
    while (is_name("and")) {
      auto e = make(ExprKind::and_, here());
      next();
      e->a = std::move(left);
      e->b = parse_not();
      left = std::move(e);
    }
    return left;
  }

  // Sits above comparison, so "not a == b" means "not (a == b)". It calls itself for repeated
  // nots, which is one reason it counts towards the nesting limit.
  ExprPtr parse_not() {
    Nest nest(*this, peek());
    if (is_name("not")) {
      auto e = make(ExprKind::unary_not, here());
      next();
      e->a = parse_not();
      return e;
    }
    return parse_compare();
  }

  // A chain becomes one node, not nested ones. For "1 < x <= 5", a holds 1, ops holds lt and le,
  // and args holds x and 5, so ops and args have equal length and ops[i] goes with args[i]. With
  // no operator the operand is returned unwrapped.
  ExprPtr parse_compare() {
    Loc l = here();
    ExprPtr first = parse_math1();
    ExprPtr cmp;
    while (true) {
      CmpOp op;
      if (is_op("==")) op = CmpOp::eq;
      else if (is_op("!=")) op = CmpOp::ne;
      else if (is_op("<")) op = CmpOp::lt;
      else if (is_op("<=")) op = CmpOp::le;
      else if (is_op(">")) op = CmpOp::gt;
      else if (is_op(">=")) op = CmpOp::ge;
      else if (is_name("in")) op = CmpOp::in;
      else if (is_name("not") && is_name("in", 1)) {
        // "not in" is two name tokens; the extra next() drops "not" and the shared one below drops
        // "in".
        op = CmpOp::not_in;
        next();
      } else break;
      next();
      if (!cmp) {
        cmp = make(ExprKind::compare, l);
        cmp->a = std::move(first);
      }
      cmp->ops.push_back(op);
      cmp->args.push_back(parse_math1());
    }
    return cmp ? std::move(cmp) : std::move(first);
  }

  ExprPtr binary(BinOp op, ExprPtr left, ExprPtr right, const Loc& l) {
    auto e = make(ExprKind::binary, l);
    e->binop = op;
    e->a = std::move(left);
    e->b = std::move(right);
    return e;
  }

  // Addition and subtraction bind more loosely than '~', as the operands come from parse_concat():
  // "a ~ b + c" is "(a ~ b) + c". Chains group from the left, which matters for subtraction.
  ExprPtr parse_math1() {
    ExprPtr left = parse_concat();
    while (is_op("+") || is_op("-")) {
      Loc l = here();
      BinOp op = next().text == "+" ? BinOp::add : BinOp::sub;
      left = binary(op, std::move(left), parse_concat(), l);
    }
    return left;
  }

  ExprPtr parse_concat() {
    Loc l = here();
    ExprPtr first = parse_math2();
    if (!is_op("~")) return first;
    // All parts of a chain go into one node, so "a ~ b ~ c" has three args instead of two nested
    // pairs.
    auto e = make(ExprKind::concat, l);
    e->args.push_back(std::move(first));
    while (skip_op("~")) e->args.push_back(parse_math2());
    return e;
  }

  ExprPtr parse_math2() {
    ExprPtr left = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      Loc l = here();
      std::string_view t = next().text;
      BinOp op = t == "*" ? BinOp::mul : t == "/" ? BinOp::div : t == "//" ? BinOp::floordiv : BinOp::mod;
      left = binary(op, std::move(left), parse_pow(), l);
    }
    return left;
  }

  // Groups from the left, so "2 ** 3 ** 2" is "(2 ** 3) ** 2". A sign is read as part of the
  // operand by parse_unary(), so "-2 ** 2" has -2 as its base.
  ExprPtr parse_pow() {
    ExprPtr left = parse_unary(true);
    while (is_op("**")) {
      Loc l = here();
      next();
      left = binary(BinOp::pow, std::move(left), parse_unary(true), l);
    }
    return left;
  }

  ExprPtr parse_unary(bool with_filter) {
    Nest nest(*this, peek());
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      Loc l = here();
      bool neg = next().text == "-";
      // The operand of a sign is read without filters, leaving them for the outer call to apply to
      // the signed value: "-1|abs" filters -1, not 1.
      ExprPtr operand = parse_unary(false);
      // A signed number is folded into the literal, so "-5" needs no neg node. The integer
      // negation cannot overflow: digits carry no sign and values too large for 64 bits are
      // already doubles, so the most negative integer reached is -9223372036854775807.
      if (operand->kind == ExprKind::literal && operand->literal.is_number() && !operand->literal.is_boolean()) {
        if (neg) {
          if (operand->literal.is_number_float())
            operand->literal = -operand->literal.get<double>();
          else
            operand->literal = -operand->literal.get<std::int64_t>();
        }
        node = std::move(operand);
      } else {
        node = make(neg ? ExprKind::neg : ExprKind::pos, l);
        node->a = std::move(operand);
      }
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    const Token& t = peek();
    Loc l = loc(t);
    switch (t.type) {
      case Tok::name: {
        next();
        // Starts as a literal for the constant words and is switched to a name node for everything
        // else. Only the two listed spellings of each constant count, so "TRUE" is an ordinary
        // name.
        auto e = make(ExprKind::literal, l);
        if (t.text == "true" || t.text == "True") e->literal = true;
        else if (t.text == "false" || t.text == "False") e->literal = false;
        else if (t.text == "none" || t.text == "None") e->literal = nullptr;
        else {
          e->kind = ExprKind::name;
          e->name = t.text;
        }
        return e;
      }
      case Tok::string: {
        std::string value;
        // Adjacent string tokens are joined, so 'a' 'b' is the single value "ab". Each one loses
        // its quotes and is unescaped separately, which keeps an escape from running across the
        // join.
        while (peek().type == Tok::string) {
          std::string_view raw = next().text;
          value += unescape(raw.substr(1, raw.size() - 2));
        }
        auto e = make(ExprKind::literal, l);
        e->literal = std::move(value);
        return e;
      }
      case Tok::integer: {
        next();
        std::string digits;
        for (char c : t.text)
          if (c != '_') digits.push_back(c);
        auto e = make(ExprKind::literal, l);
        std::int64_t v = 0;
        // Underscores are gone by now, as from_chars would stop at the first one and read 1_000 as
        // 1. It reports an error above 9223372036854775807, and such a number is kept as a double,
        // with less precision.
        if (std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc())
          e->literal = v;
        else  // beyond 64 bits
          e->literal = std::strtod(digits.c_str(), nullptr);
        return e;
      }
      case Tok::floating: {
        next();
        std::string digits;
        for (char c : t.text)
          if (c != '_') digits.push_back(c);
        auto e = make(ExprKind::literal, l);
        e->literal = std::strtod(digits.c_str(), nullptr);
        return e;
      }
      case Tok::op: {
        if (t.text == "(") {
          next();
          if (skip_op(")")) {
            auto e = make(ExprKind::list, l);
            return e;
          }
          ExprPtr first = parse_expression(true);
          // Parentheses alone only group: "(a)" returns a itself, "(a,)" a list of one item and
          // "()" above an empty list. Tuples and bracketed lists share the same node kind.
          if (is_op(",")) {
            auto list = make(ExprKind::list, l);
            list->args.push_back(std::move(first));
            while (skip_op(",")) {
              if (is_op(")")) break;
              list->args.push_back(parse_expression(true));
            }
            expect_op(")");
            return list;
          }
          expect_op(")");
          return first;
        }
        if (t.text == "[") {
          next();
          auto e = make(ExprKind::list, l);
          while (!skip_op("]")) {
            if (!e->args.empty()) {
              expect_op(",");
              if (skip_op("]")) break;
            }
            e->args.push_back(parse_expression(true));
          }
          return e;
        }
        if (t.text == "{") {
          next();
          // Keys and values alternate in args: {'a': 1, 'b': 2} gives 'a', 1, 'b', 2. The number
          // of args is therefore even, and the key at index i has its value at i + 1.
          auto e = make(ExprKind::dict, l);
          while (!skip_op("}")) {
            if (!e->args.empty()) {
              expect_op(",");
              if (skip_op("}")) break;
            }
            e->args.push_back(parse_expression(true));
            expect_op(":");
            e->args.push_back(parse_expression(true));
          }
          return e;
        }
        break;
      }
      default:
        break;
    }
    error(t, "expected an expression, got " + describe(t));
  }

  // Wraps the node again for each suffix, so the last one is outermost: "a.b[0](1)" is a call on
  // an index on an attribute of a. Filters and tests are not taken here.
  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      if (is_op(".")) {
        Loc l = here();
        next();
        const Token& t = peek();
        if (t.type == Tok::name) {
          next();
          auto e = make(ExprKind::getattr, l);
          e->a = std::move(node);
          e->name = t.text;
          node = std::move(e);
        } else if (t.type == Tok::integer) {
          // An integer after the dot is an index, so "x.0" builds the same kind of node as "x[0]".
          next();
          auto e = make(ExprKind::getitem, l);
          e->a = std::move(node);
          e->b = make(ExprKind::literal, loc(t));
          std::int64_t v = 0;
          std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
          e->b->literal = v;
          node = std::move(e);
        } else {
          error(t, "expected an attribute name after '.', got " + describe(t));
        }
      } else if (is_op("[")) {
        Loc l = here();
        next();
        node = parse_subscript(std::move(node), l);
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  ExprPtr parse_subscript(ExprPtr target, const Loc& l) {
    // Holds start, stop and step, with part counting the colons seen. "[1:5]" fills slots 0 and 1,
    // and "[::2]" fills only slot 2. Omitted slots stay null and are passed on that way.
    ExprPtr parts[3];
    int part = 0;
    bool is_slice = false;
    while (!is_op("]")) {
      if (skip_op(":")) {
        is_slice = true;
        if (++part > 2) error(peek(), "too many ':' in a slice");
        continue;
      }
      // Two expressions in one slot mean that a colon or bracket is missing between them, as in
      // "a[1 2]".
      if (parts[part]) error(peek(), "expected ']' or ':', got " + describe(peek()));
      parts[part] = parse_expression(true);
    }
    next();
    if (!is_slice) {
      if (!parts[0]) error(peek(), "expected an index inside '[]'");
      auto e = make(ExprKind::getitem, l);
      e->a = std::move(target);
      e->b = std::move(parts[0]);
      return e;
    }
    auto e = make(ExprKind::slice, l);
    e->a = std::move(target);
    e->b = std::move(parts[0]);
    e->c = std::move(parts[1]);
    // The step goes into args, since a, b and c already hold the target, start and stop. The entry
    // is added even when it is null, so args[0] exists on every slice node built here.
    e->args.push_back(std::move(parts[2]));
    return e;
  }

  void parse_args(Expr& e) {
    expect_op("(");
    while (!skip_op(")")) {
      if (!e.args.empty() || !e.kwargs.empty()) {
        expect_op(",");
        if (skip_op(")")) break;
      }
      if (is_op("*") || is_op("**")) error(peek(), "'*' and '**' arguments are not supported");
      // A name directly followed by '=' is a keyword argument. The lexer makes "==" a token of its
      // own, so "f(a == b)" still passes one positional argument.
      if (peek().type == Tok::name && is_op("=", 1)) {
        std::string_view key = next().text;
        next();
        e.kwargs.emplace_back(key, parse_expression(true));
      } else {
        if (!e.kwargs.empty()) error(peek(), "positional argument after keyword argument");
        e.args.push_back(parse_expression(true));
      }
    }
  }

  ExprPtr parse_call(ExprPtr callee) {
    auto e = make(ExprKind::call, here());
    e->a = std::move(callee);
    parse_args(*e);
    return e;
  }

  // Applies filters and tests from left to right, so in "x|f|g" the node for g wraps the one for
  // f. As parse_unary() calls this, they bind more tightly than any binary operator: "a + b|f"
  // filters only b.
  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (is_op("|")) {
        next();
        const Token& name_tok = peek();
        std::string_view name = expect_name();
        auto e = make(ExprKind::filter, loc(name_tok));
        e->a = std::move(node);
        e->name = name;
        // Built-in filters are looked up first, so a registered filter with the same name is not
        // used. The lookup happens while parsing, which makes an unknown name fail here even if
        // the expression would never be rendered.
        e->builtin = builtin_filter_index(name);
        // The environment keeps its filters where they are for as long as its templates live.
        if (e->builtin < 0) e->registered = env_.find_filter(name);
        if (e->builtin < 0 && !e->registered) error(name_tok, "no filter named '" + std::string(name) + "'");
        if (is_op("(")) parse_args(*e);
        node = std::move(e);
      } else if (is_name("is")) {
        next();
        bool negated = skip_name("not");
        const Token& name_tok = peek();
        std::string_view name = expect_name();
        auto e = make(ExprKind::test, loc(name_tok));
        e->a = std::move(node);
        e->name = name;
        e->negated = negated;
        e->builtin = builtin_test_index(name);
        if (e->builtin < 0) error(name_tok, "no test named '" + std::string(name) + "'");
        if (is_op("(")) {
          parse_args(*e);
        } else {
          const Token& t = peek();
          // A test may take one argument without parentheses. The excluded words continue the
          // surrounding expression, so "x is defined and y" does not treat "and" as an argument.
          bool starts_arg = t.type == Tok::string || t.type == Tok::integer || t.type == Tok::floating ||
                            (t.type == Tok::op && (t.text == "[" || t.text == "{")) ||
                            (t.type == Tok::name && t.text != "else" && t.text != "or" && t.text != "and" &&
                             t.text != "if" && t.text != "in" && t.text != "not" && t.text != "is");
          // Only a primary with its suffixes is taken, without filters or operators, so a '+'
          // after the argument applies to the result of the test.
          if (starts_arg) e->args.push_back(parse_postfix(parse_primary()));
        }
        node = std::move(e);
      } else if (is_op("(")) {
        // A '(' here comes after a filter or test is complete, because the first argument list was
        // taken above. In "x|f(1)(2)" the 1 goes to the filter and the 2 is passed in a call on
        // its result.
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  std::shared_ptr<Source> src_;
  const Environment& env_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  // Rises and falls with the Nest guards alive on the stack, so it measures the current depth and
  // not the total number of constructs parsed.
  int nesting_ = 0;
  std::shared_ptr<Template> tmpl_;
};

}  // namespace

// Uses a new Parser for each call, as its position, tokens and template belong to one run. Syntax
// errors reach the caller as a TemplateError carrying the source name, line and column.
std::shared_ptr<Template> parse(std::shared_ptr<Source> src, const Environment& env) {
  return Parser(std::move(src), env).run();
}

}  // namespace zv::tmpl::detail
