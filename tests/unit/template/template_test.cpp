// Unit tests of the template engine: each construct, escaping, inheritance, macros, includes,
// whitespace control, errors with positions, the loader and concurrent rendering.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "app/web/template/template.h"
#include "corpus_functions.h"

namespace zv::tmpl {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A fresh templates folder per test, removed afterwards.
class TempDir {
 public:
  // mkdtemp overwrites the six X's in place with a unique suffix and creates the folder, so the
  // pattern has to be a writable string; the edited string then becomes path_.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zv_tmpl_XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error_code overload makes a failed removal go unnoticed; the throwing one could let an
  // exception leave the destructor, which ends the program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates the parent folders first, so that a name such as 'sub/part.html' works. The stream is
  // a temporary, so the file is flushed and closed by the end of the statement, before a test
  // renders it. An existing file is truncated and rewritten in place, which a concurrent reader
  // could catch half done; replace() is for that case.
  void write(const std::string& name, const std::string& text) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Replaces a file the way editors and deployments do: write a temporary file, then rename.
  void replace(const std::string& name, const std::string& text) const {
    // The temporary file lies beside its target, hence normally on the same file system, where a
    // POSIX rename swaps the name in one step: a reader opens the old file or the new one, not a
    // partly written one.
    fs::path tmp = path_ / (name + ".tmp");
    std::ofstream(tmp, std::ios::binary) << text;
    fs::rename(tmp, path_ / name);
  }

 private:
  fs::path path_;
};

// One row of a table test: source is rendered with data as its context, and the output must equal
// expected byte for byte.
struct Case {
  const char* source;
  const char* data;  // JSON text
  const char* expected;
};

// Renders the cases one by one. An exception becomes a failure of its own case, named by the
// trace, so the cases after it still run; json::parse sits inside the try, so malformed data text
// is reported the same way.
void run_cases(const Environment& env, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    try {
      EXPECT_EQ(env.render_string(c.source, json::parse(c.data)), c.expected);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
    }
  }
}

// Values print as Python prints them, then are escaped, which is why quotes inside lists come out
// as &#39;. Division with '/' gives a float (4 / 2 is 2.0), '//' rounds down (-7 // 2 is -4) and
// '%' takes the divisor's sign (-7 % 3 is 2). Unlike in Python, the minus binds tighter than the
// power: -2 ** 2 is 4.
TEST(TemplateExpressions, EvaluateLikeJinja) {
  // The folder has no bearing here: these cases are rendered from strings and name no other
  // template.
  Environment env(".");
  // A loop's condition is applied before the loop is counted: of [1, 2, 3] with x > 1 two items
  // remain, so loop.length is 2 and the output '22 32'. A name set in a loop body is gone after
  // the iteration, so x is 1 again afterwards, while one set inside an 'if' stays. A namespace is
  // the way to carry a total out of a loop. Objects iterate by sorted key, as nlohmann::json
  // stores them.
  run_cases(env, {
      // Literals and printing.
      {"{{ 1 }} {{ -2 }} {{ 1.0 }} {{ 0.1 }} {{ 1e16 }} {{ 1.5e-5 }} {{ 2.5e-4 }}", "{}", "1 -2 1.0 0.1 1e+16 1.5e-05 0.00025"},
      {"{{ true }} {{ false }} {{ none }} {{ [1, 'a'] }} {{ {'k': 2} }}", "{}", "True False None [1, &#39;a&#39;] {&#39;k&#39;: 2}"},
      {"{{ x }} {{ y }} {{ z }}", R"({"x": 3.0, "y": 12345678901234567890, "z": -0.5})", "3.0 12345678901234567890 -0.5"},
      {"{{ 'a\\nb' }}|{{ \"it's\" }}|{{ 'x' 'y' }}", "{}", "a\nb|it&#39;s|xy"},
      // Access.
      {"{{ o.a.b }} {{ o['a']['b'] }} {{ l[0] }} {{ l[-1] }} {{ l.1 }} {{ s[1] }}", R"({"o": {"a": {"b": 5}}, "l": [7, 8], "s": "xyz"})", "5 5 7 8 8 y"},
      {"{{ l[1:] }} {{ l[::-1] }} {{ s[:2] }}", R"({"l": [1, 2, 3], "s": "xyz"})", "[2, 3] [3, 2, 1] xy"},
      // Arithmetic with Python's rules.
      {"{{ 7 // 2 }} {{ -7 // 2 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 4 / 2 }} {{ 2 ** 10 }} {{ 7.5 % 2 }}", "{}", "3 -4 2 3.5 2.0 1024 1.5"},
      {"{{ n + 1 }} {{ n * 1.5 }} {{ 'ab' * 2 }} {{ [1] + [2] }} {{ -n }}", R"({"n": 4})", "5 6.0 abab [1, 2] -4"},
      {"{{ 0.1 + 0.2 }} {{ 1 / 3 }}", "{}", "0.30000000000000004 0.3333333333333333"},
      // Logic, comparison, membership.
      {"{{ 1 < 2 < 3 }} {{ 1 == 1.0 }} {{ 'a' in 'cat' }} {{ 3 not in [1, 2] }} {{ 'k' in {'k': 1} }}", "{}", "True True True True True"},
      {"{{ a or 'd' }} {{ a and 'x' }} {{ not a }} {{ b or 'd' }}", R"({"a": 0, "b": "v"})", "d 0 True v"},
      {"{{ 'y' if c else 'n' }} [{{ 'y' if not c }}] {{ 1 if c else 2 if d else 3 }}", R"({"c": false, "d": true})", "n [y] 2"},
      // Concatenation and precedence.
      {"{{ 'n' ~ 1 ~ none }} {{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ -2 ** 2 }} {{ 'a' ~ (1 + 2) }} {{ -x|abs }}", R"({"x": 3})", "n1None 7 9 4 a3 3"},
      // Tests.
      {"{{ x is defined }} {{ y is defined }} {{ n is none }} {{ n is not none }} {{ x is number }} {{ s is string }} {{ x is odd }} {{ 9 is divisibleby 3 }}",
       R"({"x": 5, "n": null, "s": "t"})", "True False True False True True True True"},
      {"{{ x is equalto 5 }} {{ x is gt 4 }} {{ t is number }} {{ t is integer }} {{ l is sequence }} {{ d is mapping }}",
       R"({"x": 5, "t": true, "l": [], "d": {}})", "True True True False True True"},
      // Loops.
      {"{% for x in l %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }};{% endfor %}", R"({"l": ["a", "b"]})",
       "10TrueFalse2;21FalseTrue2;"},
      {"{% for x in l %}{{ loop.revindex }}{{ loop.cycle('a', 'b') }}{% endfor %}", R"({"l": [1, 2, 3]})", "3a2b1a"},
      {"{% for x in l %}{{ x }}{% else %}empty{% endfor %}|{% for x in missing %}{{ x }}{% else %}none{% endfor %}", R"({"l": []})", "empty|none"},
      {"{% for k, v in d|items %}{{ k }}={{ v }};{% endfor %}", R"({"d": {"b": 2, "a": 1}})", "a=1;b=2;"},
      {"{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }} {% endfor %}", "{}", "3 7 "},
      {"{% for x in l if x > 1 %}{{ x }}{{ loop.length }} {% endfor %}", R"({"l": [1, 2, 3]})", "22 32 "},
      {"{% for r in rows %}{% set outer = loop %}{% for c in r %}{{ outer.index }}.{{ loop.index }} {% endfor %}{% endfor %}",
       R"({"rows": [[1, 2], [3]]})", "1.1 1.2 2.1 "},
      // Assignments and scopes.
      {"{% set x = 1 %}{% for i in [1, 2] %}{% set x = i * 10 %}{{ x }} {% endfor %}{{ x }}", "{}", "10 20 1"},
      {"{% set a, b = 1, 2 %}{{ b }}{{ a }}{% if true %}{% set c = 3 %}{% endif %}{{ c }}", "{}", "213"},
      {"{% set block_var %}<b>{{ v }}</b>{% endset %}{{ block_var }}", R"({"v": "<i>"})", "<b>&lt;i&gt;</b>"},
      {"{% with a = 1, b = 2 %}{{ a + b }}{% endwith %}[{{ a }}]", "{}", "3[]"},
      {"{% set ns = namespace(total=0, n=0) %}{% for x in l %}{% set ns.total = ns.total + x %}{% set ns.n = loop.index %}{% endfor %}{{ ns.total }}/{{ ns.n }}",
       R"({"l": [1.5, 2, 3]})", "6.5/3"},
      // A member read where its variable holds it answers the value of that moment, as a copy would.
      {"{% set t = {'a': 1, 'b': [2]} %}{% set u = t %}{% set t = {'a': 3} %}{{ u.a }}{{ u['b'][0] }}{{ t.a }}{{ t['b'] is defined }}"
       "{% for r in rows %}{% set k = r.k %}{{ r[k] }}{% endfor %}",
       R"({"rows": [{"k": "x", "x": 4}, {"k": "y", "y": 5}]})", "123False45"},
      {"{% raw %}{{ x }}{% endraw %}", "{}", "{{ x }}"},
      {"a{# hidden {{ x }} #}b", "{}", "ab"},
      // Methods of data values.
      {"{{ s.upper() }} {{ s.startswith('ab') }} {{ s.split('b') }} {{ d.get('k') }} {{ d.get('z', 0) }} {{ d.keys()|list }}",
       R"({"s": "abc", "d": {"k": 1}})", "ABC True [&#39;a&#39;, &#39;c&#39;] 1 0 [&#39;k&#39;]"},
      // range and dict.
      {"{{ range(3)|list }} {{ range(1, 7, 2)|join(',') }} {{ dict(a=1) }}", "{}", "[0, 1, 2] 1,3,5 {&#39;a&#39;: 1}"},
  });
}

// An undefined value prints nothing, counts as false, has length 0, loops as empty, and gives
// undefined again for a member or an index. Arithmetic on it and calling it are errors all the
// same; TemplateErrors holds those cases.
TEST(TemplateUndefined, IsLenient) {
  Environment env(".");
  run_cases(env, {
      {"[{{ missing }}][{{ missing.attr }}][{{ missing['k'].x }}][{{ o.nope.deeper }}]", R"({"o": {}})", "[][][][]"},
      {"{% if missing %}y{% else %}n{% endif %}{% if missing.a %}y{% else %}n{% endif %}", "{}", "nn"},
      {"{% for x in missing %}x{% endfor %}{{ missing|length }}{{ missing|default('d') }}", "{}", "0d"},
      {"{{ missing is defined }} {{ missing.a is defined }} {{ missing ~ 'x' }} {{ missing == missing }}", "{}", "False False x True"},
      {"{{ l[5] }}|{{ d['zz'] }}|{{ s[10] }}", R"({"l": [1], "d": {}, "s": "ab"})", "||"},
  });
}

// Ties round to the even neighbour: 2.5 gives 2.0 and 3.5 gives 4.0. 2.675 gives 2.67 because the
// nearest double lies just below it. An integer stays one, so 5|round prints 5. default replaces
// an undefined value, and an empty string just when its second argument is true.
TEST(TemplateFilters, BuiltIns) {
  Environment env(".");
  // truncate counts its three dots: with 10, seven characters of the phrase fit, 'uma fra', which
  // is cut back to the whole word 'uma' unless the second argument is true. With 30 the 24
  // characters pass unchanged. Lengths are in characters, not bytes: 'ação' counts 4 but takes 6
  // bytes in UTF-8. urlencode writes a blank as %20 in text and as '+' in a mapping.
  run_cases(env, {
      {"{{ x|default('d') }} {{ e|default('d') }} {{ e|default('d', true) }} {{ e|d('x', boolean=true) }}", R"({"e": ""})", "d  d x"},
      {"{{ 'ação'|length }} {{ [1, 2]|length }} {{ {'a': 1}|count }}", "{}", "4 2 1"},
      {"{{ 'São JOÃO'|lower }} {{ 'ação'|upper }} {{ 'aBC dEF'|capitalize }} {{ 'joão da-silva (ltda)'|title }}", "{}",
       "são joão AÇÃO Abc def João Da-Silva (Ltda)"},
      {"[{{ '  x  '|trim }}] {{ 'aXbX'|replace('X', '-') }} {{ 'aaa'|replace('a', 'b', 2) }}", "{}", "[x] a-b- bba"},
      {"{{ [1, 2, 3]|join('-') }} {{ l|join(', ', attribute='n') }} {{ [3, 1]|first }} {{ [3, 1]|last }} {{ 'ab'|first }}",
       R"({"l": [{"n": "a"}, {"n": "b"}]})", "1-2-3 a, b 3 1 a"},
      {"{{ '42'|int }} {{ '4.7'|int }} {{ 'x'|int }} {{ 'x'|int(7) }} {{ '2.5'|float }} {{ 'x'|float }} {{ 3|float }}", "{}",
       "42 4 0 7 2.5 0.0 3.0"},
      {"{{ 2.5|round }} {{ 3.5|round }} {{ 2.675|round(2) }} {{ 2.1|round(0, 'ceil') }} {{ 2.9|round(0, 'floor') }} {{ 5|round }}", "{}",
       "2.0 4.0 2.67 3.0 2.0 5"},
      {"{{ -3|abs }} {{ -1.5|abs }} {{ 5|string ~ 'x' }}", "{}", "3 1.5 5x"},
      {"{{ '%s=%d'|format('a', 3) }} {{ '%.2f'|format(1.005) }} {{ '%05.1f'|format(2.25) }} {{ '%(a)s'|format(a='b') }} {{ '%x'|format(255) }}", "{}",
       "a=3 1.00 002.2 b ff"},
      // Whole numbers padded with zeros, the sign inside the width; other values and formats as printf.
      {"{{ '%06d'|format(125) }} {{ '%06d'|format(-5) }} {{ '%03d'|format(123456) }} {{ '%d'|format(m) }} "
       "{{ '%06d'|format(0) }} {{ '%06d'|format(n) }} {{ '%06d'|format(true) }} {{ '%06d'|format(2.9) }} {{ '%6d'|format(-5) }} "
       "{{ '%-4d|'|format(7) }} {{ '%+04d'|format(7) }} {{ '#%06d'|format(42) }} {{ '%010d'|format(-1234567) }}",
       R"({"n": 9223372036854775807, "m": -9223372036854775808})",
       "000125 -00005 123456 -9223372036854775808 000000 9223372036854775807 000001 000002     -5 7   | +007 #000042 -001234567"},
      {"{{ d|items|list }} {{ 'ab'|list }} {{ ['b', 'A', 'c']|sort }} {{ ['b', 'A']|sort(case_sensitive=true) }} {{ [1, 3, 2]|sort(reverse=true) }}",
       R"({"d": {"k": 1}})", "[[&#39;k&#39;, 1]] [&#39;a&#39;, &#39;b&#39;] [&#39;A&#39;, &#39;b&#39;, &#39;c&#39;] [&#39;A&#39;, &#39;b&#39;] [3, 2, 1]"},
      {"{{ l|sort(attribute='age')|map(attribute='n')|join }} {{ l|min(attribute='age') }} {{ l|sum(attribute='age') }} {{ [1.5, 1]|sum }}",
       R"({"l": [{"n": "x", "age": 3}, {"n": "y", "age": 1}]})", "yx {&#39;age&#39;: 1, &#39;n&#39;: &#39;y&#39;} 4 2.5"},
      {"{{ l|selectattr('on')|map(attribute='n')|join }} {{ l|rejectattr('on')|map(attribute='n')|join }} {{ l|selectattr('n', 'equalto', 'b')|list|length }}",
       R"({"l": [{"n": "a", "on": true}, {"n": "b", "on": false}]})", "a b 1"},
      {"{{ [1, 2, 3, 4]|select('even')|list }} {{ [1, 2, 1]|unique|list }} {{ [3, 9, 4]|max }} {{ 'abc'|reverse }}", "{}",
       "[2, 4] [1, 2] 9 cba"},
      {"{{ long|truncate(10) }}|{{ long|truncate(10, true) }}|{{ long|truncate(30) }}", R"({"long": "uma frase bem longa aqui"})",
       "uma...|uma fra...|uma frase bem longa aqui"},
      {"{{ 'a b/é'|urlencode }} {{ {'q': 'x y', 'n': 1}|urlencode }}", "{}", "a%20b/%C3%A9 n=1&amp;q=x+y"},
      {"{{ 'x y'|wordcount }} {{ 'é'|e }} {{ '<b>'|safe }} {{ '<b>'|e }} {{ '<b>'|escape|e }}", "{}", "2 é <b> &lt;b&gt; &lt;b&gt;"},
  });
}

// Found by tests/fuzz/template_fuzz.cpp: a float beyond 64 bits converted to an integer was
// undefined behaviour; it now takes the filter's default, as other unreadable values do.
TEST(TemplateFilters, IntOfAFloatBeyond64BitsTakesTheDefault) {
  Environment env(".");
  // The upper limit is 2^63, about 9.22e18: -9.2e18 lies within range and converts, while 9.3e18
  // lies above it and gives the default 0. '1e300' is text that reads as a float too large, so it
  // gives the default passed to it, 5.
  run_cases(env, {
      {"{{ 3388888888888888888888888888888888888888888888888888888888888888888887|int }} {{ '1e300'|int(5) }}", "{}",
       "0 5"},
      {"{{ -9.2e18|int }} {{ 9.3e18|int }}", "{}", "-9200000000000000000 0"},
  });
}

TEST(TemplateEscaping, EscapesUnlessSafe) {
  Environment env(".");
  // Text marked with safe() is printed as it stands, so the function has to escape its argument
  // before wrapping it.
  env.add_function("bold", [](const CallArgs& a) { return safe("<b>" + escape_html(a.positional.at(0).get<std::string>()) + "</b>"); });
  // Hands its argument back unmarked, so the result is escaped on printing like plain data.
  env.add_function("raw", [](const CallArgs& a) { return a.positional.at(0); });
  // An object with an '__html__' key is text already marked as markup, carried in JSON. Such text
  // is printed unescaped, is not escaped a second time by 'e', and escapes what is joined to it:
  // with '~' or '+' the added '<' becomes &lt;. Macro output and a captured 'set' block are marked
  // the same way.
  run_cases(env, {
      {"{{ s }}", R"({"s": "& < > \" '"})", "&amp; &lt; &gt; &#34; &#39;"},
      {"<a title=\"{{ t }}\" data-x='{{ t }}'>", R"({"t": "\" onclick='x'"})", "<a title=\"&#34; onclick=&#39;x&#39;\" data-x='&#34; onclick=&#39;x&#39;'>"},
      {"{{ s|safe }} {{ s|e|safe }} {{ s|e|e }}", R"({"s": "<i>"})", "<i> &lt;i&gt; &lt;i&gt;"},
      {"{{ bold('<x>') }} {{ raw('<x>') }}", "{}", "<b>&lt;x&gt;</b> &lt;x&gt;"},
      {"{{ h }} {{ h|upper }} {{ h ~ '<' }} {{ h + '<' }}", R"({"h": {"__html__": "<br>"}})", "<br> <BR> <br>&lt; <br>&lt;"},
      {"{{ ['<b>'|safe, '<i>']|join('&') }}", "{}", "<b>&amp;&lt;i&gt;"},
      {"{% macro m(x) %}<p>{{ x }}</p>{% endmacro %}{{ m('<y>') }}", "{}", "<p>&lt;y&gt;</p>"},
      {"{% set c %}<hr>{% endset %}{{ c }}{{ c|e }}", "{}", "<hr><hr>"},
      {"{{ '<b>%s</b>'|safe|format('<i>') }} {{ '<b>%s</b>'|format('<i>') }}", "{}", "<b>&lt;i&gt;</b> &lt;b&gt;&lt;i&gt;&lt;/b&gt;"},
      // Safe text escapes the arguments of replace, so '<' (as &lt;) is not found in it.
      {"{{ 'a<b'|safe|replace('<', '>') }} {{ 'a<b'|replace('a', '<i>'|safe) }}", "{}", "a<b <i>&lt;b"},
  });
}

TEST(TemplateEscaping, ToJsonIsSafeInsideScript) {
  Environment env(".");
  // nlohmann::json reads a brace list as an object if its elements are all pairs that start with a
  // string, and as an array otherwise, so 'n' is the array [1, 2.5, null]. Keys are stored sorted,
  // hence the order amp, n, name, u in the output.
  json data = {{"v", {{"name", "</script><script>alert('x')</script>"}, {"amp", "a&b"}, {"u", "ação"}, {"n", {1, 2.5, nullptr}}}}};
  std::string out = env.render_string("<script>var d = {{ v|tojson }};</script>", data);
  EXPECT_EQ(out,
            "<script>var d = {\"amp\": \"a\\u0026b\", \"n\": [1, 2.5, null], \"name\": "
            "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(\\u0027x\\u0027)\\u003c/script\\u003e\", "
            "\"u\": \"a\\u00e7\\u00e3o\"};</script>");
  // The template's own closing tag ends the output with nothing after it, so this search could
  // match just the one from the data.
  EXPECT_EQ(out.find("</script><"), std::string::npos);
  // The attribute has to be in single quotes: the JSON keeps its double quotes and escapes just
  // the single ones.
  EXPECT_EQ(env.render_string("<div data-v='{{ s|tojson }}'>", json{{"s", "it's"}}), "<div data-v='\"it\\u0027s\"'>");
  // The argument is the number of blanks to indent by, which also puts the elements on lines of
  // their own.
  EXPECT_EQ(env.render_string("{{ [1]|tojson(2) }}", json::object()), "[\n  1\n]");
}

// A '-' inside a tag strips the whitespace on that side, newlines included. Without it the newline
// after a block tag stays: 'line' is followed by its own newline and the one after the 'if' tag,
// which gives the blank line in the result. Windows and old Mac line ends both become a single
// newline.
TEST(TemplateWhitespace, ControlMarkers) {
  Environment env(".");
  run_cases(env, {
      {"a  {%- if true %} b {% endif -%}  c", "{}", "a b c"},
      {"<ul>\n  {%- for x in l %}\n  <li>{{ x }}</li>\n  {%- endfor %}\n</ul>", R"({"l": [1, 2]})", "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"},
      {"x {{- 'y' -}} z", "{}", "xyz"},
      {"a {#- c -#} b", "{}", "ab"},
      {"line\n{% if true %}\nkept\n{% endif %}\n", "{}", "line\n\nkept\n"},  // one trailing newline is dropped
      {"a\r\nb\rc", "{}", "a\nb\nc"},
      {"a {%+ if true %}b{% endif %}", "{}", "a b"},
  });
}

// The outermost parent supplies the page and each block takes its most derived version, while
// super() goes up one level. For the title that gives 'Base', then 'Base / Layout', then 'Base /
// Layout / Ana'.
TEST(TemplateInheritance, ThreeLevelsWithSuper) {
  TempDir dir;
  dir.write("base.html", "<title>{% block title %}Base{% endblock %}</title>"
                         "<main>{% block content %}<p>base</p>{% block inner %}B-inner{% endblock %}{% endblock %}</main>"
                         "{% block footer %}F{% endblock %}");
  // 'inner' is overridden without touching 'content', the block around it in base.html: blocks are
  // matched by name, however deep they nest.
  dir.write("layout.html", "{% extends 'base.html' %}{% block title %}{{ super() }} / Layout{% endblock %}"
                           "{% block inner %}L-inner({{ super() }}){% endblock %}");
  // Text outside the blocks of a child is not printed, but a 'set' there does run, and its
  // variable can be read inside the blocks: who reaches the title.
  dir.write("page.html", "{% extends 'layout.html' %}{% set who = 'Ana' %}ignored text"
                         "{% block title %}{{ super() }} / {{ who }}{% endblock %}"
                         "{% block inner %}P-inner[{{ super() }}] {{ data_value }}{% endblock %}");
  Environment env(dir.path());
  EXPECT_EQ(env.render("page.html", {{"data_value", "<d>"}}),
            "<title>Base / Layout / Ana</title><main><p>base</p>P-inner[L-inner(B-inner)] &lt;d&gt;</main>F");
  // Rendered with the same Environment after page.html, the layout must still give its own blocks:
  // overrides belong to one render and must not stick to the cached parent.
  EXPECT_EQ(env.render("layout.html", json::object()), "<title>Base / Layout</title><main><p>base</p>L-inner(B-inner)</main>F");
  // super() in a block that has no parent block is an error.
  dir.write("orphan.html", "{% block x %}{{ super() }}{% endblock %}");
  EXPECT_THROW(env.render("orphan.html", json::object()), TemplateError);
}

TEST(TemplateInheritance, BlocksSeeTopLevelButNotLoopVariablesUnlessScoped) {
  Environment env(".");
  // In the first case the block sees t, set at the top level, but i is undefined there and prints
  // nothing, hence '[top]' rather than '[top1]'. Adding 'scoped' lets the loop variable in.
  run_cases(env, {
      {"{% set t = 'top' %}{% for i in [1] %}{% block b %}[{{ t }}{{ i }}]{% endblock %}{% endfor %}", "{}", "[top]"},
      {"{% for i in [1, 2] %}{% block b scoped %}[{{ i }}]{% endblock %}{% endfor %}", "{}", "[1][2]"},
  });
}

TEST(TemplateMacros, CallsDefaultsKeywordsAndImports) {
  TempDir dir;
  // The 'set' outside the macros is exported with them, which is how the page can read f.version.
  dir.write("forms.html", "{% macro input(name, value='', type='text') %}<input type=\"{{ type }}\" name=\"{{ name }}\" value=\"{{ value }}\">{% endmacro %}"
                          "{% macro label(t) %}<label>{{ t }}{{ shop }}</label>{% endmacro %}{% set version = 2 %}");
  dir.write("page.html", "{% import 'forms.html' as f %}{% from 'forms.html' import input as i, label %}"
                         "{{ f.input('a') }}|{{ i('b', type='password', value='<v>') }}|{{ label('L') }}|{{ f.version }}");
  Environment env(dir.path());
  env.add_global("shop", "!");
  // Imported macros see globals but not the render data (imports come without context).
  EXPECT_EQ(env.render("page.html", {{"shop", "data-shop"}}),
            "<input type=\"text\" name=\"a\" value=\"\">|<input type=\"password\" name=\"b\" value=\"&lt;v&gt;\">|<label>L!</label>|2");
  // A default may use an earlier parameter: with just a = 'x', b becomes 'x!'. Surplus arguments
  // land in varargs and kwargs. A macro returns text, so fact needs '|int' before it multiplies,
  // and the filter binds tighter than '*': 5 * 4 * 3 * 2 * 1 is 120. Unlike an imported macro, one
  // defined in the same template sees the render data.
  run_cases(env, {
      {"{% macro m(a, b=a ~ '!') %}{{ a }}{{ b }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ m('x') }}|{{ m('x', 'y', 'z', k=1) }}", "{}",
       "xx![]{}|xy[&#39;z&#39;]{&#39;k&#39;: 1}"},
      {"{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(5) }}", "{}", "120"},
      {"{% macro m() %}{{ d }}{% endmacro %}{{ m() }}", R"({"d": "data"})", "data"},
  });
}

TEST(TemplateIncludes, SeeContextAndNestRendering) {
  TempDir dir;
  // The included row reads both item and extra, which the loop body sets, but not the caller's
  // loop variable, hence 'False' in the last cell.
  dir.write("row.html", "<td>{{ item.name }}</td><td>{{ extra }}</td><td>{{ loop is defined }}</td>");
  // Includes itself without end; rendering it has to stop with a TemplateError instead of using up
  // the stack.
  dir.write("loop.html", "{% include 'loop.html' %}");
  dir.write("sub/part.html", "[sub {{ v }}]");
  Environment env(dir.path());
  // From a list of names the first one that exists is included, and 'ignore missing' turns an
  // absent template into no output. 'without context' hides the caller's v, so the part prints
  // '[sub ]' even though v is set.
  run_cases(env, {
      {"{% for item in items %}{% set extra = loop.index %}<tr>{% include 'row.html' %}</tr>{% endfor %}", R"({"items": [{"name": "<a>"}]})",
       "<tr><td>&lt;a&gt;</td><td>1</td><td>False</td></tr>"},
      {"{% include 'sub/part.html' %}{% include './sub/part.html' %}", R"({"v": 1})", "[sub 1][sub 1]"},
      {"{% include 'nope.html' ignore missing %}x{% include ['nope.html', 'sub/part.html'] %}", R"({"v": 2})", "x[sub 2]"},
      {"{% set v = 'local' %}{% include 'sub/part.html' without context %}", "{}", "[sub ]"},
  });
  EXPECT_THROW(env.render("loop.html", json::object()), TemplateError);
  // Many includes of a template that extends another are not mistaken for a loop.
  dir.write("card_base.html", "<div>{% block body %}{% endblock %}</div>");
  dir.write("card.html", "{% extends 'card_base.html' %}{% block body %}{{ n }}{% endblock %}");
  std::string expected;
  // An include depth that is not lowered again when an include ends would climb over these 300
  // rounds, though no two of them are nested.
  for (int i = 0; i < 300; ++i) expected += "<div>" + std::to_string(i) + "</div>";
  EXPECT_EQ(env.render_string("{% for n in range(300) %}{% include 'card.html' %}{% endfor %}", json::object()), expected);
}

// A template that has to fail. The whole text is compared, so both the position and the wording
// are fixed: changing a message in the engine means changing it here.
struct ErrorCase {
  const char* source;
  const char* message;  // expected what() (exactly)
};

// A template given as a string is called '<string>' in messages, and columns count from 1: in '{{
// x |nope }}' the filter's name starts at column 7. A failed arithmetic operation is placed at its
// operator, as in 1:6 for '1 / 0'. In 'a' ~ 1 + 2 the '~' binds first, so the '+' meets a string
// and an integer.
TEST(TemplateErrors, NameFileLineAndColumn) {
  Environment env(".");
  env.add_filter("brl", [](const CallArgs&) { return Value("x"); });
  // An exception from a function is reported at the call's opening parenthesis, column 8 here,
  // with the function's name before its text.
  env.add_function("boom", [](const CallArgs&) -> Value { throw std::invalid_argument("bad value"); });
  const ErrorCase cases[] = {
      {"a\n{% if x %}\nb", "<string>:3:2: unexpected end of template: the 'if' tag at line 2 is not closed (expected 'elif' or 'else' or 'endif')"},
      {"{{ x |nope }}", "<string>:1:7: no filter named 'nope'"},
      {"ok\n  {{ x is shiny }}", "<string>:2:11: no test named 'shiny'"},
      {"{% frobnicate %}", "<string>:1:4: unknown tag 'frobnicate'"},
      {"{% endfor %}", "<string>:1:4: unexpected 'endfor': no open tag to close here"},
      {"{{ 1 + }}", "<string>:1:8: expected an expression, got end of print statement '}}'"},
      {"{{ 'abc }}", "<string>:1:4: unterminated string"},
      {"{{ x", "<string>:1:1: unexpected end of template, expected '}}'"},
      {"{{ x }", "<string>:1:6: unexpected '}'"},
      {"{% for x %}{% endfor %}", "<string>:1:10: expected 'in', got end of statement block '%}'"},
      {"{# never closed", "<string>:1:1: missing end of comment tag '#}'"},
      {"{% block a %}{% endblock %}{% block a %}{% endblock %}", "<string>:1:37: block 'a' defined twice"},
      {"\n\n   {{ 5() }}", "<string>:3:8: 'int' object is not callable"},
      {"{{ nothing() }}", "<string>:1:11: 'nothing' is undefined"},
      {"{{ 1 / 0 }}", "<string>:1:6: division by zero"},
      {"{{ 'a' ~ 1 + 2 }}", "<string>:1:12: unsupported operand type(s) for +: 'str' and 'int'"},
      {"{{ missing + 1 }}", "<string>:1:12: 'missing' is undefined"},
      {"{{ 1 < 'a' }}", "<string>:1:4: cannot compare 'int' with 'str'"},
      {"{% for a, b in [1] %}{% endfor %}", "<string>:1:1: cannot unpack 'int' into 2 names"},
      {"{{ boom() }}", "<string>:1:8: error in 'boom': bad value"},
      {"{% include 'nope.html' %}", "<string>:1:12: template not found: nope.html"},
      {"{% set d = {} %}{% set d.x = 1 %}", "<string>:1:17: cannot assign attribute on non-namespace object 'd'"},
      {"{% include '../etc/passwd' %}", "<string>:1:12: invalid template name: '..' leaves the templates folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // TemplateError alone is caught: an exception of another type escapes and fails the test,
    // which is wanted, since callers are to see one error type.
    try {
      env.render_string(c.source, json::object());
      ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Brackets, block tags and minus signs are three separate ways to nest, and each has to count
// towards the limit, or a long enough template would exhaust the stack. The 'if' tags are left
// open, so the depth must also be noticed while reading, before the missing 'endif' is.
TEST(TemplateErrors, DeepNestingIsAnErrorNotACrash) {
  Environment env(".");
  std::string parens = "{{ " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}";
  std::string ifs;
  for (int i = 0; i < 5000; ++i) ifs += "{% if true %}";
  for (const auto& source : {parens, ifs, "{{ " + std::string(5000, '-') + "1 }}"}) {
    try {
      env.render_string(source, json::object());
      ADD_FAILURE() << "no error";
    } catch (const TemplateError& e) {
      EXPECT_NE(std::string(e.what()).find("nests too deeply"), std::string::npos) << e.what();
    }
  }
}

// A caller may need the original exception, not just its text, so the TemplateError carries it
// nested.
TEST(TemplateErrors, FunctionErrorKeepsTheOriginal) {
  Environment env(".");
  env.add_function("boom", [](const CallArgs&) -> Value { throw std::out_of_range("no such order"); });
  try {
    env.render_string("{{ boom() }}", json::object());
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.kind, ErrorKind::runtime);
    try {
      // Throws the nested exception if there is one and otherwise returns, in which case the FAIL
      // after it is reached.
      std::rethrow_if_nested(e);
      FAIL() << "nothing nested";
    } catch (const std::out_of_range& inner) {
      // The handler names std::out_of_range, so the type has to survive the wrapping as well as
      // the text.
      EXPECT_STREQ(inner.what(), "no such order");
    }
  }
}

TEST(TemplateErrors, ErrorsInOtherFilesNameThatFile) {
  TempDir dir;
  // Three files take part in rendering page.html: it extends this one and includes runtime.html
  // from inside a block. The error has to name the included file and count lines in that file.
  dir.write("base.html", "<html>\n{% block body %}{% endblock %}\n</html>");
  dir.write("broken.html", "line one\n{{ items|nosuchfilter }}");
  dir.write("runtime.html", "ok\n\n{{ 1 // zero }}");
  dir.write("page.html", "{% extends 'base.html' %}{% block body %}\n{% include 'runtime.html' %}{% endblock %}");
  Environment env(dir.path());
  try {
    env.render("broken.html", json::object());
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.kind, ErrorKind::syntax);
    EXPECT_EQ(e.file, "broken.html");
    EXPECT_EQ(e.line, 2);
    // In the second line the filter's name follows '{{ items|', nine characters, so it starts at
    // column 10.
    EXPECT_EQ(e.column, 10);
  }
  try {
    env.render("page.html", {{"zero", 0}});
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_STREQ(e.what(), "runtime.html:3:6: integer division or modulo by zero");
  }
  try {
    env.render("missing.html", json::object());
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.kind, ErrorKind::not_found);
  }
}

TEST(TemplateFunctions, RegisteredFiltersFunctionsAndGlobals) {
  Environment env(".");
  env.add_filter("brl", [](const CallArgs& a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "R$ %.2f", a.positional.at(0).get<double>());
    std::string s = buf;
    // Two decimals are printed, so the third character from the end is the decimal point: 'R$
    // 1234.50' becomes 'R$ 1234,50'.
    s[s.size() - 3] = ',';
    return Value(s);
  });
  env.add_filter("wrap", [](const CallArgs& a) {
    // A filter gets the piped value at index 0 and its written arguments from index 1 on; keyword
    // arguments are looked up by name, and a missing one gives a null pointer. 3|wrap('<',
    // with='>') thus builds '<3>'.
    const Value* with = a.find("with");
    return Value(a.positional.at(1).get<std::string>() + a.positional.at(0).dump() + (with ? with->get<std::string>() : "?"));
  });
  env.add_global("shop", "Loja <1>");
  // Registered here and again among the functions of the render below; the one of the render wins,
  // so the page prints 'render'.
  env.add_function("version", [](const CallArgs&) { return Value("env"); });
  std::map<std::string, Function> per_render = {
      {"url_for",
       [](const CallArgs& a) {
         std::string url = "/" + a.positional.at(0).get<std::string>();
         // The first parameter gets '?' and later ones '&', decided by whether the URL holds a '?'
         // yet. Strings go in as they are, since dump() would put quotes around them. The result
         // is plain text, so its '&' is printed as &amp;.
         for (const auto& [k, v] : a.keyword) url += (url.find('?') == std::string::npos ? "?" : "&") + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
         return Value(url);
       }},
      {"version", [](const CallArgs&) { return Value("render"); }},
  };
  // The double braces make 'o' an object; with single ones {"id", 7} would be an array of two
  // elements and o.id undefined.
  json data = {{"o", {{"id", 7}}}, {"total", 1234.5}};
  EXPECT_EQ(env.render_string("{{ url_for('order_detail', order_id=o.id, print='1') }}|{{ total|brl }}|{{ 3|wrap('<', with='>') }}|{{ shop }}|{{ version() }}",
                              data, per_render),
            "/order_detail?order_id=7&amp;print=1|R$ 1234,50|&lt;3&gt;|Loja &lt;1&gt;|render");
  // Data shadows globals; undefined arguments arrive as null.
  EXPECT_EQ(env.render_string("{{ shop }}|{{ nothing|wrap('') }}", {{"shop", "data"}}), "data|null?");
}

// Arguments reach a function in place; more than a handful, and values that are not data (a loop,
// a macro, safe text, an undefined name), arrive as the JSON they print as.
TEST(TemplateFunctions, ArgumentsOfEveryKindAndNumber) {
  Environment env(".");
  // Writes the count and then each argument, strings bare and other values as JSON, so the test
  // sees how a value arrived. The returned string is plain text: '<b>' marked safe arrives as
  // ordinary text and is escaped on printing.
  env.add_function("show", [](const CallArgs& a) {
    std::string out = std::to_string(a.positional.size()) + ":";
    for (const Value& v : a.positional) out += (v.is_string() ? v.get<std::string>() : v.dump()) + ",";
    return Value(out);
  });
  // at() throws std::out_of_range if there is no second argument; the last check relies on that
  // and expects the function's name in the message.
  env.add_function("second", [](const CallArgs& a) { return a.positional.at(1); });
  const json data = {{"row", {{"name", "Ana"}, {"total", 12.5}}}};
  EXPECT_EQ(env.render_string("{{ show(row.name, row.total, 3, 'x', nothing, '<b>'|safe, [1, 2], row.name ~ '!') }}", data),
            "8:Ana,12.5,3,x,null,&lt;b&gt;,[1,2],Ana!,");
  EXPECT_EQ(env.render_string("{% for i in [7] %}{{ show(loop.index, i)|length > 0 }}{% endfor %}", data), "True");
  // What a macro prints as is left open. The output of show starts with the count and so is not
  // empty, which leaves this to check that passing a macro does not throw.
  EXPECT_EQ(env.render_string("{% macro m() %}x{% endmacro %}{{ show(m)|length > 0 }}", data), "True");
  EXPECT_EQ(env.render_string("{{ second(1, row) }}", data), "{&#39;name&#39;: &#39;Ana&#39;, &#39;total&#39;: 12.5}");
  try {
    env.render_string("{{ second(1) }}", data);
    ADD_FAILURE() << "a missing argument was read";
  } catch (const TemplateError& e) {
    EXPECT_NE(e.message.find("second"), std::string::npos) << e.message;
  }
}

TEST(TemplateLoader, RefusesNamesOutsideTheFolder) {
  TempDir dir;
  dir.write("ok.html", "ok");
  // Appending an empty name adds a trailing separator, so the loader is also tested with a folder
  // path that ends in a slash.
  Environment env(dir.path() / "");
  // 'a/../../ok.html' starts inside the folder and leaves it on the second '..', so looking at the
  // start of a name is not enough. The backslash and drive forms are refused on Linux too, and so
  // is the empty name. The kind must be invalid_name, not not_found.
  for (const char* name : {"../ok.html", "/etc/passwd", "a/../../ok.html", "..", "sub\\..\\ok.html", "C:/x.html", ""}) {
    SCOPED_TRACE(name);
    try {
      env.render(name, json::object());
      ADD_FAILURE() << "accepted";
    } catch (const TemplateError& e) {
      EXPECT_EQ(e.kind, ErrorKind::invalid_name);
    }
  }
  EXPECT_EQ(env.render("./ok.html", json::object()), "ok");
}

TEST(TemplateLoader, ReparsesWhenTheFileChanges) {
  TempDir dir;
  dir.write("p.html", "one {{ x }}");
  Environment env(dir.path());
  EXPECT_EQ(env.render("p.html", {{"x", 1}}), "one 1");
  // Comparing what load() returns tells a cached template from one parsed again, which the
  // rendered text alone could not.
  auto first = env.load("p.html");
  EXPECT_EQ(env.load("p.html"), first);  // cached
  // Same size, new content: only the modification time tells.
  dir.write("p.html", "two {{ x }}");
  // Two writes may fall within one tick of the file clock, so the time is moved on by five seconds
  // to make the change certain.
  fs::last_write_time(dir.path() / "p.html", fs::last_write_time(dir.path() / "p.html") + std::chrono::seconds(5));
  EXPECT_EQ(env.render("p.html", {{"x", 1}}), "two 1");
  EXPECT_NE(env.load("p.html"), first);
  // A syntax error in the new version is reported, and fixing it recovers.
  dir.replace("p.html", "{% if %}");
  EXPECT_THROW(env.render("p.html", json::object()), TemplateError);
  dir.replace("p.html", "three");
  EXPECT_EQ(env.render("p.html", json::object()), "three");
}

TEST(TemplateLoader, EightThreadsRenderWhileAFileIsReplaced) {
  TempDir dir;
  dir.write("base.html", "<b>{% block c %}{% endblock %}</b>");
  dir.write("page.html", "{% extends 'base.html' %}{% block c %}{% for i in range(3) %}{% include 'part.html' %}{% endfor %}{% endblock %}");
  // Versions differ in length so that every replacement is seen even within one clock tick.
  auto version = [](int n) { return "v" + std::string(static_cast<std::size_t>(n), 'x') + "{{ who }};"; };
  // What page.html must print for version n: the part three times, since the page includes it in a
  // loop over range(3).
  auto rendered = [](int n) {
    std::string part = "v" + std::string(static_cast<std::size_t>(n), 'x') + "ana;";
    return "<b>" + part + part + part + "</b>";
  };
  const int versions = 200;
  dir.write("part.html", version(1));
  Environment env(dir.path());
  std::atomic<bool> done{false};
  std::atomic<int> renders{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      json data = {{"who", "ana"}};
      while (!done.load()) {
        std::string out;
        // An exception leaving a thread's function would end the whole program, so it is counted
        // as a bad render and the loop goes on.
        try {
          out = env.render("page.html", data);
        } catch (const std::exception&) {
          ++bad;
          continue;
        }
        // Each render sees one whole version of the part (the cache entry is swapped whole).
        std::size_t n = out.find(';');
        // The output starts with '<b>v', n times 'x' and 'ana;', so the first ';' stands at index
        // 7 + n: at 9 for version 2. The test n >= 7 keeps the unsigned subtraction from wrapping.
        // Comparing the full text then demands that the three includes of one render show the same
        // version, even if the file is replaced between them.
        bool ok = n != std::string::npos && n >= 7 && out == rendered(static_cast<int>(n - 7));
        if (!ok) ++bad;
        ++renders;
      }
    });
  }
  // Starts at 2, as version 1 was written before the threads began.
  for (int v = 2; v <= versions; ++v) dir.replace("part.html", version(v));
  // Keep the readers going until they have rendered the final version at least a few times.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Taken after the last replacement. Up to eight of the next 50 renders may have begun before it,
  // one in each thread; the others start with the final version in place. The deadline keeps stuck
  // readers from hanging the test here.
  int start = renders.load();
  while (renders.load() < start + 50 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Has to come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(renders.load(), 0);
  EXPECT_EQ(env.render("page.html", {{"who", "ana"}}), rendered(versions));
}

// A stream over fixed rows that counts how many it handed out.
struct CountingStream {
  std::vector<json> rows;
  // Shared, because the stream holds a copy of what it captures: a plain counter would be advanced
  // in the copy and stay 0 here. It is also the read position, so a second stream from the same
  // object goes on where the first one stopped.
  std::shared_ptr<size_t> pulled = std::make_shared<size_t>(0);
  RowStream stream() const {
    // Captures its own copy of the rows and of the pointer, so the stream can outlive this object;
    // render_with_stream depends on that, as it calls stream() on a temporary.
    return [rows = rows, pulled = pulled](Value& row) {
      if (*pulled == rows.size()) return false;
      row = rows[(*pulled)++];
      return true;
    };
  }
};

// Renders source with empty data, so the name rows can come from nowhere but the stream. The
// folder and the stream are new for each call, which lets a table of cases reuse the same rows.
std::string render_with_stream(const std::string& source, const std::vector<json>& rows) {
  TempDir dir;
  dir.write("page.html", source);
  Environment env(dir.path());
  return env.render("page.html", json::object(), {}, {{"rows", CountingStream{rows}.stream()}});
}

// A stream does not know how many rows follow, so loop.length, revindex and nextitem print
// nothing. loop.last still works, by reading ahead: with r.q < 3, row 'c' has to be read and
// rejected before 'b' can be called the last, which gives 'ab.'. loop.index counts the rows that
// pass, so 'c' gets 2 when 'b' is left out.
TEST(TemplateRowStreams, LoopLikeListsExceptForTheLength) {
  const std::vector<json> rows = {{{"n", "a"}, {"q", 1}}, {{"n", "b"}, {"q", 2}}, {{"n", "c"}, {"q", 3}}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{% for r in rows %}{{ loop.index }}{{ r.n }}{{ '.' if loop.last }}{% endfor %}", "1a2b3c."},
      {"{% for r in rows %}{{ loop.first }}/{{ loop.index0 }} {% endfor %}", "True/0 False/1 False/2 "},
      {"{% for r in rows if r.q != 2 %}{{ loop.index }}{{ r.n }}{{ '.' if loop.last }}{% endfor %}", "1a2c."},
      // The last row is the last one that passes the condition.
      {"{% for r in rows if r.q < 3 %}{{ r.n }}{{ '.' if loop.last }}{% endfor %}", "ab."},
      {"{% for r in rows %}[{{ loop.length }}{{ loop.revindex }}{{ loop.nextitem }}]{% endfor %}", "[][][]"},
      {"{% for r in rows if r.q > 5 %}{{ r.n }}{% else %}none{% endfor %}", "none"},
      // The condition does not see what the body set, nor loop.
      {"{% for r in rows if x is not defined and loop is not defined %}{% set x = 1 %}{{ r.n }}{% endfor %}", "abc"},
      {"{{ rows }}", "&lt;RowStream&gt;"},
  };
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(source);
    EXPECT_EQ(render_with_stream(source, rows), expected);
  }
  // A row is an object, not a pair.
  EXPECT_THROW(render_with_stream("{% for n, q in rows %}{% endfor %}", rows), TemplateError);
  EXPECT_EQ(render_with_stream("{% for r in rows %}x{% else %}empty{% endfor %}", {}), "empty");
}

TEST(TemplateRowStreams, AreReadOnceAndNotAtAllWhenUnused) {
  TempDir dir;
  dir.write("twice.html", "{% for r in rows %}{% endfor %}{% for r in rows %}{% endfor %}");
  dir.write("once.html", "{% for r in rows %}{{ r }}{% endfor %}");
  Environment env(dir.path());
  // Bare numbers will do as rows, since neither template reads a column.
  CountingStream counting{{json(1), json(2)}};
  try {
    env.render("twice.html", json::object(), {}, {{"rows", counting.stream()}});
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.message, "a row stream can be looped over only once");
    // The first loop takes 31 characters, 19 for its opening tag and 12 for its end, and 'rows' is
    // the 13th character of the second: 31 + 13 = 44.
    EXPECT_EQ(e.column, 44);  // the second loop's "rows"
  }
  // A template that never loops over a stream never reads from it.
  CountingStream unused{{json(1)}};
  // The template loops over rows, which is not passed and so is undefined and empty; the stream
  // goes by another name.
  EXPECT_EQ(env.render("once.html", json::object(), {}, {{"other", unused.stream()}}), "");
  EXPECT_EQ(*unused.pulled, 0u);
}

TEST(TemplateRowStreams, AFailingStreamIsATemplateErrorCarryingTheOriginal) {
  TempDir dir;
  dir.write("page.html", "{% for r in rows %}{{ r }}{% endfor %}");
  Environment env(dir.path());
  int calls = 0;
  // Gives the rows 1 and 2 and throws on the third call, so the failure comes in mid-loop, after
  // part of the page has been written.
  RowStream failing = [&calls](Value& row) -> bool {
    if (++calls == 3) throw std::runtime_error("database is locked");
    row = calls;
    return true;
  };
  try {
    env.render("page.html", json::object(), {}, {{"rows", failing}});
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.kind, ErrorKind::runtime);
    // message leaves out the file and position that what() puts in front.
    EXPECT_EQ(e.message, "reading the next row failed: database is locked");
    try {
      std::rethrow_if_nested(e);
      FAIL() << "nothing nested";
    } catch (const std::runtime_error& inner) {
      EXPECT_STREQ(inner.what(), "database is locked");
    }
  }
}

// Rows read cell by cell that count the rows read whole into JSON, and fail on a given step.
class CountingColumnRows : public test::JsonColumnRows {
 public:
  // failing_step counts from 1, because step() increments before it compares; the default 0
  // therefore matches no step and the rows are read to the end.
  CountingColumnRows(json rows, std::size_t failing_step = 0) : JsonColumnRows(std::move(rows)), failing_step_(failing_step) {}
  // Throws before the base class moves on, so the failing step reads no row.
  bool step() override {
    if (++steps_ == failing_step_) throw std::runtime_error("database is locked");
    return JsonColumnRows::step();
  }
  // The count tells how often the engine gave up reading cells and had a JSON object built. The
  // method is const in the interface, hence the mutable counter.
  void read_into(Value& row) const override {
    ++whole_rows;
    JsonColumnRows::read_into(row);
  }
  mutable std::size_t whole_rows = 0;

 private:
  std::size_t failing_step_;
  std::size_t steps_ = 0;
};

TEST(TemplateRowStreams, ReadByCellsBuildARowOnlyWhereTheWholeRowIsNeeded) {
  const json rows = json::array({{{"n", "a"}, {"q", 1}}, {{"n", "b"}, {"q", 2}}, {{"n", "c"}, {"q", 3}}});
  // Template, expected output and the number of rows that have to be built whole. 0 means that the
  // members, written r.n or r['q'], were answered from cells; 3 means that each of the three rows
  // was turned into JSON.
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"{% for r in rows %}{{ loop.index }}{{ r.n }}{{ r['q'] * 2 }}{% endfor %}", "1a22b43c6", 0},
      {"{% for r in rows %}{% set x = r.q %}{% if x > 1 %}{{ x }}{% endif %}{% endfor %}", "23", 0},
      // The whole row, a node the program leaves to the walker, or a key the rows lack.
      {"{% for r in rows %}{{ r|length }}{% endfor %}", "222", 3},
      {"{% for r in rows %}{% for k, v in r|items %}{{ v }}{% endfor %}{% endfor %}", "a1b2c3", 3},
      {"{% for r in rows %}{{ r.zz }}{{ r.n }}{% endfor %}", "abc", 3},
      // Looking ahead reads every row as JSON, one ahead.
      {"{% for r in rows %}{{ r.n }}{{ '.' if loop.last }}{% endfor %}", "abc.", 3},
  };
  for (const auto& [source, expected, whole_rows] : cases) {
    SCOPED_TRACE(source);
    TempDir dir;
    dir.write("page.html", source);
    Environment env(dir.path());
    // A new reader for each case: it moves forward only, and its count has to start at 0.
    auto counting = std::make_shared<CountingColumnRows>(rows);
    EXPECT_EQ(env.render("page.html", json::object(), {}, {{"rows", ColumnRowStream(counting)}}), expected);
    EXPECT_EQ(counting->whole_rows, whole_rows);
  }
}

// Reading by cells is another path through the engine, so an error on it has to match the one over
// a plain list in line, column and wording.
TEST(TemplateRowStreams, ErrorsOfRowsReadByCellsAreTheSameAsOverAList) {
  const json rows = json::array({{{"n", "a"}, {"q", 1}}, {{"n", "b"}, {"q", 2}}});
  // They fail in an addition, a comparison, a filter and inside a macro. In the second the first
  // row has q = 1, so 'and' stops before comparing; the error comes from the second row, where 'b'
  // is compared with 2.
  const std::vector<std::string> sources = {
      "{% for r in rows %}{{ r.n }} {{ r.q + r.n }}{% endfor %}",
      "{% for r in rows %}{% if r.q > 1 and r.n < 2 %}x{% endif %}{% endfor %}",
      "{% for r in rows %}{{ r.n|failing }}{% endfor %}",
      "{% macro m(v) %}{{ v - 1 }}{% endmacro %}{% for r in rows %}{{ m(r.n) }}{% endfor %}",
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source);
    TempDir dir;
    dir.write("page.html", source);
    Environment env(dir.path());
    env.add_filter("failing", [](const CallArgs&) -> Value { throw std::runtime_error("no"); });
    // Rows come in as a stream or as data, and the other argument stays empty. The position is put
    // before the message so that comparing the strings compares both.
    auto error_of = [&](const RowStreams& streams, const json& data) {
      try {
        env.render("page.html", data, {}, streams);
      } catch (const TemplateError& e) {
        return std::to_string(e.line) + ":" + std::to_string(e.column) + " " + e.message;
      }
      return std::string("no error");
    };
    const std::string over_list = error_of({}, {{"rows", rows}});
    // Without this, two renders that both succeed would count as the same error.
    EXPECT_NE(over_list, "no error");
    EXPECT_EQ(error_of({{"rows", ColumnRowStream(std::make_shared<CountingColumnRows>(rows))}}, json::object()), over_list);
  }
  // A row that cannot be read stops the page with the reader's error.
  TempDir dir;
  dir.write("page.html", "{% for r in rows %}{{ r.n }}{% endfor %}");
  Environment env(dir.path());
  try {
    // Step 2 fails, so the first row has been read and printed by then; the render throws all the
    // same instead of returning the part already written.
    env.render("page.html", json::object(), {}, {{"rows", ColumnRowStream(std::make_shared<CountingColumnRows>(rows, 2))}});
    FAIL() << "no error";
  } catch (const TemplateError& e) {
    EXPECT_EQ(e.message, "reading the next row failed: database is locked");
  }
}

// The three rows hold the same 'a' on purpose. An engine that reused a macro's output for equal
// arguments would print '1a' three times, which is wrong for tick, since count() gives a new
// number on each call; plain depends on its argument alone and prints the same text each time.
TEST(TemplateRowStreams, AMacroThatCallsOutIsRunForEveryRow) {
  TempDir dir;
  dir.write("page.html",
            "{% macro tick(v) %}{{ count() }}{{ v }}{% endmacro %}{% macro plain(v) %}<{{ v }}>{% endmacro %}"
            "{% for r in rows %}{{ tick(r.n) }}{{ plain(r.n) }}{% endfor %}");
  Environment env(dir.path());
  int calls = 0;
  const std::map<std::string, Function> functions = {{"count", [&calls](const CallArgs&) -> Value { return ++calls; }}};
  const json rows = json::array({{{"n", "a"}}, {{"n", "a"}}, {{"n", "a"}}});
  EXPECT_EQ(env.render("page.html", json::object(), functions, {{"rows", ColumnRowStream(std::make_shared<CountingColumnRows>(rows))}}),
            "1a<a>2a<a>3a<a>");
}

}  // namespace
}  // namespace zv::tmpl
