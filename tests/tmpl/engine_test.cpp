/*
 * Pins down the behaviour of the template engine by rendering small sources and comparing exact
 * output or exact errors. Table-driven tests pair a source with its expected text, or with an
 * error kind and sometimes a line, and stream the source into the message so a failing row can be
 * found. String sources go through `render_str`; tests of inheritance, loading and caching write
 * real files into a temporary directory and read them through a path loader. A shared context
 * supplies the values that most expression rows refer to.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tmpl/environment.hpp"

namespace fs = std::filesystem;
using tmpl::ErrorKind;
using tmpl::List;
using tmpl::Map;
using tmpl::Value;

namespace {

// The rows depend on these exact values. `nothing` is present but none and `empty` is an empty
// string, while `missing`, used in many sources, is deliberately no key here, so the three cases
// can be told apart. `html` holds the characters that escaping has to change.
Value sample_context() {
    return Value(Map{
        {"name", Value("Mira")},
        {"html", Value("<b>&'\"/")},
        {"n", Value(7)},
        {"items", Value(List{Value("b"), Value("a"), Value("c")})},
        {"nums", Value(List{Value(3), Value(1), Value(2)})},
        {"user", Value(Map{{"name", Value("jo")}, {"age", Value(30)}, {"staff", Value(false)}})},
        {"nothing", Value::none()},
        {"empty", Value("")},
    });
}

// One row of a table: a template source and the exact text it must render to with the sample
// context.
struct Case {
    const char* source;
    const char* expected;
};

// Renders as a text template (no escaping) unless the name says otherwise.
std::string render(const tmpl::Environment& env, std::string_view src, const char* name = "t.txt") {
    auto r = env.render_str(src, sample_context(), name);
    // A failure becomes ordinary text, so a comparison in a table fails with the engine's own
    // message instead of reading a value that is not there.
    if (!r) return "ERROR: " + r.error().display();
    return *r;
}

// Owns a directory for the length of one test. The process id and a counter make the name, so
// process 4711 gets tmpl-test-4711-0 and then tmpl-test-4711-1.
class TempDir {
public:
    TempDir() {
        path_ = fs::temp_directory_path() / ("tmpl-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        // Process ids are reused, so a directory left by a run that died could carry the same
        // name; its files must not leak into this test.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    void write(const std::string& rel, const std::string& text) const {
        fs::path p = path_ / rel;
        // Parent directories are made on demand, so "partials/row.html" needs no preparation.
        // Writing to an existing name replaces its content, and the stream is closed at the end of
        // the statement, so the text is on disk when the call returns.
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    // Shared by the instances of this process and atomic, so two directories never get the same
    // number.
    static inline std::atomic<int> counter_{0};
};

}  // namespace

TEST(TmplSyntax, ExpressionsAndStatements) {
    tmpl::Environment env;
    // Integer division rounds down and the remainder takes the divisor's sign: -7 // 2 is -4, and
    // -7 % 3 is 2 because -7 = -3 * 3 + 2. Plain division gives a float even when exact, so 4 / 2
    // prints 2.0. A filtered loop counts only the items it keeps: 3 and 2 pass x > 1, each printed
    // with length 2, hence 3222. A `set` inside a loop does not reach outside it, so x stays 1,
    // while a namespace attribute does: 3 + 1 + 2 = 6.
    const Case cases[] = {
        {"Hello {{ name }}!", "Hello Mira!"},
        {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }}", "7 9 3 -4 1 2"},
        {"{{ 7 / 2 }} {{ 2 ** 10 }} {{ 1.5 + 1 }} {{ 4 / 2 }}", "3.5 1024 2.5 2.0"},
        {"{{ 'a' ~ 1 ~ none }} {{ 'x' + 'y' }}", "a1none xy"},
        {"{{ true }} {{ false }} {{ none }} [{{ missing }}]", "true false none []"},
        {"{{ [1, 'a', [2]] }} {{ {'k': 1, 'j': 'v'} }}", "[1, \"a\", [2]] {\"k\": 1, \"j\": \"v\"}"},
        {"{{ user.name }} {{ user['age'] }} {{ items[0] }} {{ items[-1] }} {{ items.1 }}", "jo 30 b c a"},
        {"{{ items[1:] }} {{ name[:2] }} {{ nums[::-1] }}", "[\"a\", \"c\"] Mi [2, 1, 3]"},
        {"{{ 'a' in items }} {{ 'z' not in items }} {{ 'ir' in name }} {{ 'name' in user }}", "true true true true"},
        {"{{ 1 < 2 and 2 <= 2 }} {{ 3 > 4 or 'x' == 'x' }} {{ not n }} {{ 1 != 1.0 }}", "true true false false"},
        {"{{ 'yes' if n > 5 else 'no' }} [{{ 'shown' if false }}]", "yes []"},
        {"{{ nothing or 'fallback' }} {{ empty and 'x' }}", "fallback "},
        {"{% if n > 10 %}big{% elif n > 5 %}mid{% else %}small{% endif %}", "mid"},
        {"{% for x in items %}{{ loop.index }}{{ x }}{% if not loop.last %},{% endif %}{% endfor %}", "1b,2a,3c"},
        {"{% for x in items %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.first }}{{ loop.length }} {% endfor %}",
         "03true3 12false3 21false3 "},
        {"{% for x in nums if x > 1 %}{{ x }}{{ loop.length }}{% endfor %}", "3222"},
        {"{% for x in [] %}x{% else %}empty{% endfor %}", "empty"},
        {"{% for k, v in user|items %}{{ k }}={{ v }};{% endfor %}", "name=jo;age=30;staff=false;"},
        {"{% for k, v in user %}{{ k }}={{ v }};{% endfor %}", "name=jo;age=30;staff=false;"},
        {"{% for x in items|sort %}{{ x }}{% endfor %}", "abc"},
        {"{% for x in items %}{{ loop.cycle('odd', 'even') }} {% endfor %}", "odd even odd "},
        {"{% for x in items %}{{ loop.previtem }}>{{ loop.nextitem }} {% endfor %}", ">a b>c a> "},
        {"{% set x = 5 %}{% set y %}in {{ x }}{% endset %}{{ y }}", "in 5"},
        {"{% set a, b = [1, 2] %}{{ a }}{{ b }}", "12"},
        {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{% endfor %}{{ x }}", "1"},
        {"{% set ns = namespace(count=0) %}{% for i in nums %}{% set ns.count = ns.count + i %}{% endfor %}{{ ns.count }}", "6"},
        {"{% with a = 1, b = n %}{{ a + b }}{% endwith %}[{{ a }}]", "8[]"},
        {"a {# comment #}b", "a b"},
        {"a  {{- name -}}  b", "aMirab"},
        {"<ul>\n  {%- for x in items %}\n  <li>{{ x }}</li>\n  {%- endfor %}\n</ul>",
         "<ul>\n  <li>b</li>\n  <li>a</li>\n  <li>c</li>\n</ul>"},
        {"{% raw %}{{ not parsed }}{% endraw %}", "{{ not parsed }}"},
        {"{{ user.missing }}|{{ nothing.attr }}|{{ items[9] }}", "||"},
        {"{{ range(3) }} {{ range(1, 7, 2) }}", "[0, 1, 2] [1, 3, 5]"},
        {"{{ dict(a=1).a }} {{ user.get('name') }} {{ user.get('x', 'd') }}", "1 jo d"},
        {"{{ 'a,b'.split(',') }} {{ name.startswith('Mi') }}", "[\"a\", \"b\"] true"},
        {"{{ 9223372036854775807 + 1 }} {{ 18446744073709551615 }}", "9223372036854775808 18446744073709551615"},
        {"{{ \"it's\" }} {{ 'say \"hi\"' }} {{ 'a\\nb' }}", "it's say \"hi\" a\nb"},
    };
    // EXPECT lets the remaining rows run after a mismatch, so one run shows every broken row.
    for (const auto& c : cases) EXPECT_EQ(render(env, c.source), c.expected) << c.source;
}

TEST(TmplSyntax, FiltersAndTests) {
    tmpl::Environment env;
    // Truncation counts the ending in the limit: 14 less 3 for the dots leaves "The quick b",
    // which is cut back to the last whole word; with the flag set, 5 less 2 leaves "abc". Length
    // counts characters, so 'héllo' is 5 although it takes 6 bytes in UTF-8. `default` replaces an
    // undefined value but not none, and an empty string only when its second argument is true.
    // `urlencode` writes a space as %20 in a plain string and as + in pairs, and keeps a repeated
    // key.
    const Case cases[] = {
        {"{{ html|e }}", "&lt;b&gt;&amp;&#x27;&quot;&#x2f;"},
        {"{{ missing|default('d') }} {{ missing|d('d') }} {{ nothing|default('d') }} {{ empty|d('d', true) }}", "d d none d"},
        {"{{ items|length }} {{ name|length }} {{ user|count }} {{ 'héllo'|length }}", "3 4 3 5"},
        {"{{ items|join(', ') }} {{ nums|join }}", "b, a, c 312"},
        {"{{ 'ÉCOLE'|lower }} {{ 'straße'|upper }} {{ 'hello wORLD'|title }} {{ 'hELLO world'|capitalize }}",
         "école STRASSE Hello World Hello world"},
        {"[{{ '  x y \t'|trim }}] [{{ 'xxaxx'|trim('x') }}]", "[x y] [a]"},
        {"{{ 'The quick brown fox'|truncate(14, false, '...', 0) }}|{{ 'short'|truncate(10) }}", "The quick...|short"},
        {"{{ 'abcdefghij'|truncate(5, true, '..', 0) }}", "abc.."},
        {"{{ 'aaa'|replace('a', 'b') }} {{ 'aaa'|replace('a', 'b', 2) }}", "bbb bba"},
        {"{{ items|first }} {{ items|last }} {{ 'abc'|list }} {{ name|reverse }} {{ nums|reverse }}",
         "b c [\"a\", \"b\", \"c\"] ariM [2, 1, 3]"},
        {"{{ nums|sort }} {{ nums|sort(reverse=true) }} {{ ['b', 'A', 'c']|sort }}", "[1, 2, 3] [3, 2, 1] [\"A\", \"b\", \"c\"]"},
        {"{{ [{'n': 2}, {'n': 1}]|sort(attribute='n')|map(attribute='n')|list }}", "[1, 2]"},
        {"{{ '42'|int }} {{ '4.7'|int }} {{ 'x'|int }} {{ 'x'|int(5) }} {{ 3.9|int }} {{ true|int }}", "42 4 0 5 3 1"},
        {"{{ 5|string }}{{ (5|string) ~ 'x' }}", "55x"},
        {"{{ {'a': [1, none, true], 'b': '<x>'}|tojson }}", "{\"a\": [1, null, true], \"b\": \"\\u003cx\\u003e\"}"},
        {"{{ 'a b/c&d'|urlencode }} {{ {'q': 'a b', 'x': '&'}|urlencode }}", "a%20b/c%26d q=a+b&x=%26"},
        {"{{ [['q', 'a b'], ['x', '&'], ['q', 'long enough to live on the heap']]|urlencode }}",
         "q=a+b&x=%26&q=long+enough+to+live+on+the+heap"},
        {"{{ 'a\\nb\\n\\nc'|indent(2) }}|{{ 'a\\nb'|indent(2, true) }}", "a\n  b\n\n  c|  a\n  b"},
        {"{{ 2.567|round(2) }} {{ 2.5|round }} {{ 2.1|round(method='ceil') }} {{ -3|abs }} {{ -2.5|abs }}", "2.57 3.0 3.0 3 2.5"},
        {"{{ nums|min }} {{ nums|max }} {{ items|max }} {{ []|min }}", "1 3 c "},
        {"{{ user|items|first }}", "[\"name\", \"jo\"]"},
        {"{{ nums|select('odd')|list }} {{ nums|reject('odd')|list }} {{ [0, 1, '', 'a']|select|list }}", "[3, 1] [2] [1, \"a\"]"},
        {"{{ [{'a': true}, {'a': false}]|selectattr('a')|list }}", "[{\"a\": true}]"},
        {"{{ nums|select('gt', 1)|list }} {{ nums|select('in', [1, 3])|list }}", "[3, 2] [3, 1]"},
        {"{{ name is defined }} {{ missing is undefined }} {{ nothing is none }} {{ name is string }}", "true true true true"},
        {"{{ n is number }} {{ user is mapping }} {{ items is sequence }} {{ n is not string }}", "true true true true"},
        {"{{ user.staff is false }} {{ true is true }} {{ 1 is true }} {{ n is odd }} {{ n is even }}", "true true false true false"},
        {"{{ n is eq 7 }} {{ n is eq(8) }} {{ 'a' is in items }} {{ 'z' is in(items) }}", "true false true false"},
        {"{{ 'x' if missing is defined and missing.attr else 'safe' }}", "safe"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(env, c.source), c.expected) << c.source;
}

TEST(TmplEscaping, ByTemplateNameAndSafeStrings) {
    tmpl::Environment env;
    // The four parts are the raw value, the value marked safe, escaped once and escaped twice. The
    // last two must match, since escaping an already escaped string has to change nothing.
    const std::string src = "{{ html }}|{{ html|safe }}|{{ html|e }}|{{ html|e|e }}";
    EXPECT_EQ(render(env, src, "page.html"),
              "&lt;b&gt;&amp;&#x27;&quot;&#x2f;|<b>&'\"/|&lt;b&gt;&amp;&#x27;&quot;&#x2f;|&lt;b&gt;&amp;&#x27;&quot;&#x2f;");
    // These suffixes switch escaping on just as .html does.
    for (const char* name : {"a.htm", "feed.xml"}) EXPECT_EQ(render(env, "{{ html }}", name), "&lt;b&gt;&amp;&#x27;&quot;&#x2f;") << name;
    // The last suffix decides: a.html.j2 ends in .j2, so it renders unescaped in spite of the
    // .html before it.
    for (const char* name : {"a.txt", "a.html.j2", "x.json"}) EXPECT_EQ(render(env, "{{ html }}", name), "<b>&'\"/") << name;

    // A safe string joined to unsafe text escapes the unsafe side only; join escapes its items.
    EXPECT_EQ(render(env, "{{ '<i>'|safe ~ html }}", "p.html"), "<i>&lt;b&gt;&amp;&#x27;&quot;&#x2f;");
    // The separator is unsafe text too, so <br> is escaped along with <a>, and only the item
    // marked safe keeps its brackets.
    EXPECT_EQ(render(env, "{{ ['<a>', '<b>'|safe]|join('<br>') }}", "p.html"), "&lt;a&gt;&lt;br&gt;<b>");
    // Block set, macros and caller() produce markup that is not escaped twice.
    EXPECT_EQ(render(env, "{% set x %}<p>{{ html }}</p>{% endset %}{{ x }}", "p.html"), "<p>&lt;b&gt;&amp;&#x27;&quot;&#x2f;</p>");
    // The argument is escaped once, where the macro prints it; the macro's result is then inserted
    // as markup, so the <i> tags survive.
    EXPECT_EQ(render(env, "{% macro m(v) %}<i>{{ v }}</i>{% endmacro %}{{ m('<') }}", "p.html"), "<i>&lt;</i>");
    // tojson is safe to place in a page: no markup characters survive.
    EXPECT_EQ(render(env, "{{ html|tojson }}", "p.html"), "\"\\u003cb\\u003e\\u0026\\u0027\\\"/\"");
}

TEST(TmplMacros, DefaultsKeywordsCallerAndArity) {
    tmpl::Environment env;
    // Keyword arguments may come in any order, and an omitted parameter without a default prints
    // as nothing, so m(1) gives "1-". A call block's body becomes `caller()`: it still sees `name`
    // from the surrounding template, and with call(item) it takes whatever the macro passes, here
    // 1 and then 2.
    const Case cases[] = {
        {"{% macro greet(who, greeting='Hi') %}{{ greeting }} {{ who }}{% endmacro %}"
         "{{ greet('a') }}/{{ greet('b', 'Yo') }}/{{ greet(greeting='Hey', who='c') }}",
         "Hi a/Yo b/Hey c"},
        {"{% macro box(title) %}[{{ title }}:{{ caller() }}]{% endmacro %}{% call box('t') %}body {{ name }}{% endcall %}",
         "[t:body Mira]"},
        {"{% macro list(xs) %}{% for x in xs %}{{ caller(x) }}{% endfor %}{% endmacro %}"
         "{% call(item) list([1, 2]) %}<{{ item }}>{% endcall %}",
         "<1><2>"},
        {"{% macro m() %}{{ name }}{% endmacro %}{{ m() }}", "Mira"},
        {"{% macro m(a, b) %}{{ a }}-{{ b }}{% endmacro %}{{ m(1) }}", "1-"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(env, c.source), c.expected) << c.source;

    auto too_many = env.render_str("{% macro m(a) %}{% endmacro %}\n{{ m(1, 2) }}", Value(Map{}));
    // ASSERT, because there is an error to read only if the render failed.
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().kind, ErrorKind::TooManyArguments);
    EXPECT_EQ(too_many.error().line, 2u);
    auto unknown_kw = env.render_str("{% macro m(a) %}{% endmacro %}{{ m(b=1) }}", Value(Map{}));
    ASSERT_FALSE(unknown_kw);
    EXPECT_EQ(unknown_kw.error().kind, ErrorKind::UnknownKeywordArgument);
}

// Neither callback below counts its arguments, yet surplus and misspelled ones must fail: the
// engine itself has to notice arguments that the callback did not ask for.
TEST(TmplFunctions, ProgramFunctionsAndFiltersAreArityChecked) {
    tmpl::Environment env;
    env.add_function("twice", [](tmpl::Args& a) -> tmpl::Result<Value> {
        auto v = a.get(0, "value");
        // A missing argument arrives as an error from `get`; handing it on unchanged is what gives
        // `twice()` its MissingArgument kind.
        if (!v) return std::unexpected(v.error());
        return Value(v->to_string() + v->to_string());
    });
    // For a filter, position 0 is the value left of the bar, so the first argument in the
    // parentheses is position 1.
    env.add_filter("wrap", [](tmpl::Args& a) -> tmpl::Result<Value> {
        auto v = a.get(0, "value");
        if (!v) return std::unexpected(v.error());
        auto left = a.get(1, "left");
        if (!left) return std::unexpected(left.error());
        // `right` can be given only by keyword and falls back to `left`: wrap('[') puts the same
        // bracket on both sides, giving [x[.
        Value right = a.kwarg("right").value_or(*left);
        return Value(left->to_string() + v->to_string() + right.to_string());
    });
    EXPECT_EQ(render(env, "{{ twice('ab') }} {{ 'x'|wrap('[') }} {{ 'x'|wrap('(', right=')') }}"), "abab [x[ (x)");

    struct ErrCase {
        const char* source;
        ErrorKind kind;
    };
    // wrap('a', 'b') is one argument too many because `right` has no position, and `left2` is a
    // keyword the filter never asks for. The other rows cover a built-in filter's arity and names
    // that do not exist.
    const ErrCase errors[] = {
        {"{{ twice() }}", ErrorKind::MissingArgument},
        {"{{ twice(1, 2) }}", ErrorKind::TooManyArguments},
        {"{{ twice(1, extra=2) }}", ErrorKind::UnknownKeywordArgument},
        {"{{ 'x'|wrap }}", ErrorKind::MissingArgument},
        {"{{ 'x'|wrap('a', 'b') }}", ErrorKind::TooManyArguments},
        {"{{ 'x'|wrap('a', left2='b') }}", ErrorKind::UnknownKeywordArgument},
        {"{{ 'x'|upper(1) }}", ErrorKind::TooManyArguments},
        {"{{ 'x'|nosuch }}", ErrorKind::UnknownFilter},
        {"{{ 1 is nosuch }}", ErrorKind::UnknownTest},
        {"{{ nosuch() }}", ErrorKind::UnknownFunction},
    };
    for (const auto& e : errors) {
        auto r = env.render_str(e.source, Value(Map{}));
        // The message streams the source because this ASSERT ends the whole test, leaving the
        // later rows unchecked.
        ASSERT_FALSE(r) << e.source;
        EXPECT_EQ(r.error().kind, e.kind) << e.source << ": " << r.error().display();
    }
}

TEST(TmplErrors, CarryTemplateNameAndLine) {
    tmpl::Environment env;
    struct ErrCase {
        const char* source;
        ErrorKind kind;
        std::size_t line;
    };
    const ErrCase cases[] = {
        {"line one\n{{ 1 + }}", ErrorKind::Syntax, 2},
        {"{% if x %}\n\nno end", ErrorKind::Syntax, 3},
        {"{% for x in y %}{% endif %}", ErrorKind::Syntax, 1},
        {"{% nosuch %}", ErrorKind::Syntax, 1},
        {"{{ 'unterminated }}", ErrorKind::Syntax, 1},
        {"{# open comment", ErrorKind::Syntax, 1},
        {"{% block a %}{% endblock b %}", ErrorKind::Syntax, 1},
        {"{% block a %}{% endblock %}{% block a %}{% endblock %}", ErrorKind::Syntax, 1},
        {"a\nb\n{{ missing.attr }}", ErrorKind::UndefinedValue, 3},
        {"\n{{ 1 / 0 }}", ErrorKind::InvalidOperation, 2},
        {"\n\n{{ 'a' - 1 }}", ErrorKind::InvalidOperation, 3},
        {"{% for x in 5 %}{% endfor %}", ErrorKind::InvalidOperation, 1},
        {"{{ 9223372036854775807 * 9223372036854775807 * 4 }}", ErrorKind::InvalidOperation, 1},
        {"x\n{% include 'nope.html' %}", ErrorKind::TemplateNotFound, 2},
        {"{% set a, b = [1] %}", ErrorKind::InvalidOperation, 1},
        {"{% set x = 1 %}{% set x.y = 2 %}", ErrorKind::InvalidOperation, 1},
    };
    for (const auto& c : cases) {
        // The context is empty, so names such as `missing` and `x` are undefined unless the source
        // sets them. The template name is passed in to check that the error repeats it.
        auto r = env.render_str(c.source, Value(Map{}), "pages/x.html");
        ASSERT_FALSE(r) << c.source;
        EXPECT_EQ(r.error().kind, c.kind) << c.source << ": " << r.error().display();
        EXPECT_EQ(r.error().template_name, "pages/x.html") << c.source;
        EXPECT_EQ(r.error().line, c.line) << c.source << ": " << r.error().display();
    }
    auto r = env.render_str("\n{{ x.y }}", Value(Map{}), "p.html");
    EXPECT_EQ(r.error().display(), "`x` is undefined (looking up `y`) (in p.html:2)");
}

// Nesting is bounded, so a template nested past the bound fails as a syntax error instead of exhausting the
// stack; templates nested as deep as real ones render.
TEST(TmplErrors, NestingPastTheBoundIsASyntaxError) {
    tmpl::Environment env;
    struct NestCase {
        // `what` labels the construct in failure messages, since printing a source of 50000 levels
        // would be useless.
        const char* what;
        std::string open, inner, close;  // repeated around `inner`, inside one `{{ }}` unless a statement
        bool statement = false;
    };
    // Rows with an empty `close` nest to the right without brackets, so a bound that counted only
    // brackets would miss them.
    const NestCase cases[] = {
        {"parentheses", "(", "1", ")"},
        {"lists", "[", "1", "]"},
        {"not", "not ", "true", ""},
        {"signs", "-", "1", ""},
        {"conditionals", "1 if false else ", "2", ""},
        {"statements", "{% if true %}", "x", "{% endif %}", true},
    };
    for (const auto& c : cases) {
        // Builds the source for a given depth: for parentheses, depth 2 gives {{ ((1)) }}, and for
        // statements the opening tag twice, x, then the closing tag twice. Statements are returned
        // bare because they bring their own delimiters.
        auto nested = [&](int depth) {
            std::string text;
            for (int i = 0; i < depth; ++i) text += c.open;
            text += c.inner;
            for (int i = 0; i < depth; ++i) text += c.close;
            return c.statement ? text : "{{ " + text + " }}";
        };
        auto fine = env.render_str(nested(40), Value(Map{}), "t.txt");
        // The error is read only when there is one; the conditional keeps a successful result from
        // being asked for its error.
        EXPECT_TRUE(fine) << c.what << ": " << (fine ? "" : fine.error().display());
        auto deep = env.render_str(nested(50000), Value(Map{}), "t.txt");
        ASSERT_FALSE(deep) << c.what;
        EXPECT_EQ(deep.error().kind, ErrorKind::Syntax) << c.what;
        // The message is compared as well, because a malformed source would also be a syntax error
        // and the kind alone could not tell them apart.
        EXPECT_EQ(deep.error().message, "the template is nested too deeply") << c.what;
    }
}

TEST(TmplInheritance, ExtendsBlocksSuperIncludesImports) {
    TempDir dir;
    // Root of the chain: page.html extends mid.html, which extends this. Block defaults show
    // through wherever no child overrides them.
    dir.write("base.html",
              "<title>{% block title %}Site{% endblock %}</title>"
              "<main>{% block body %}default{% endblock %}</main>{% block foot %}F{% endblock %}");
    // Overrides two of the three blocks and leaves `body` alone, so page.html's version has to
    // pass through this level.
    dir.write("mid.html",
              "{% extends 'base.html' %}{% block title %}Mid - {{ super() }}{% endblock %}"
              "{% block foot %}{{ super() }}+mid{% endblock %}");
    // In a child, text outside the blocks is dropped, but a `set` there still takes effect:
    // "ignored text" must not appear, while `greeting` must be visible in the block and in the
    // included row.
    dir.write("page.html",
              "{% extends 'mid.html' %}{% set greeting = 'hello' %}ignored text"
              "{% block title %}Page | {{ super() }}{% endblock %}"
              "{% block body %}{{ greeting }} {{ who }}{% include 'partials/row.html' %}{% endblock %}");
    dir.write("partials/row.html", "[row {{ who }} {{ greeting }}]");
    // The parent's name is a context variable, so it is known only at render time.
    dir.write("dyn.html", "{% extends layout %}{% block body %}dyn{% endblock %}");
    // `item` uses a variable set at the top of this file and `pair` calls `item`. Both must still
    // resolve when the macros are called from another template.
    dir.write("macros.html",
              "{% set prefix = '>' %}{% macro item(x) %}{{ prefix }}{{ x }}{% endmacro %}"
              "{% macro pair(a, b) %}{{ item(a) }}{{ item(b) }}{% endmacro %}");
    dir.write("uses.html",
              "{% import 'macros.html' as m %}{% from 'macros.html' import pair, item as it %}"
              "{{ m.item(1) }}|{{ pair(2, 3) }}|{{ it(who) }}");
    // The loop variable `who` hides the one from the context, and the included row must see it.
    // The list form takes the first template that exists.
    dir.write("incl.html",
              "{% for who in ['a', 'b'] %}{% include 'partials/row.html' %}{% endfor %}"
              "{% include name %}{% include 'missing.html' ignore missing %}"
              "{% include ['missing.html', 'partials/row.html'] %}");
    // An `extends` in a branch that is not taken must have no effect, so this file renders as its
    // own page.
    dir.write("noblock_child.html", "{% if false %}{% extends 'base.html' %}{% endif %}standalone");
    tmpl::Environment env;
    env.set_loader(tmpl::path_loader(dir.path()));
    // `who` contains markup, so the expected texts also show that escaping holds across included,
    // inherited and imported templates.
    Value ctx(Map{{"who", Value("<you>")}, {"layout", Value("base.html")}, {"name", Value("partials/row.html")}});

    auto page = env.render("page.html", ctx);
    ASSERT_TRUE(page) << page.error().display();
    // The title unwinds from the inside: base gives "Site", mid makes it "Mid - Site", and page
    // puts "Page | " in front. Page does not define `foot`, so mid's version stands: F from base,
    // then +mid.
    EXPECT_EQ(*page, "<title>Page | Mid - Site</title><main>hello &lt;you&gt;[row &lt;you&gt; hello]</main>F+mid");
    auto dyn = env.render("dyn.html", ctx);
    ASSERT_TRUE(dyn) << dyn.error().display();
    EXPECT_EQ(*dyn, "<title>Site</title><main>dyn</main>F");
    auto uses = env.render("uses.html", ctx);
    ASSERT_TRUE(uses) << uses.error().display();
    // The prefix '>' is escaped when the macro prints it, so each item starts with &gt;. `pair`
    // calls `item` twice and yields two of them.
    EXPECT_EQ(*uses, "&gt;1|&gt;2&gt;3|&gt;&lt;you&gt;");
    auto incl = env.render("incl.html", ctx);
    ASSERT_TRUE(incl) << incl.error().display();
    // `greeting` is undefined here and prints as nothing, which leaves the space before each
    // closing bracket. Four rows appear: two from the loop, one by name and one from the list; the
    // ignored missing template adds nothing.
    EXPECT_EQ(*incl, "[row a ][row b ][row &lt;you&gt; ][row &lt;you&gt; ]");
    auto standalone = env.render("noblock_child.html", ctx);
    ASSERT_TRUE(standalone) << standalone.error().display();
    EXPECT_EQ(*standalone, "standalone");

    // Errors inside an included or parent template name that template.
    dir.write("broken_row.html", "ok\n{{ 1 + none }}");
    // Files written after the loader was set are still found, because a template is read when it
    // is first asked for.
    dir.write("includes_broken.html", "{% include 'broken_row.html' %}");
    auto broken = env.render("includes_broken.html", ctx);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().template_name, "broken_row.html");
    EXPECT_EQ(broken.error().line, 2u);

    // A template including itself fails instead of overflowing the stack.
    dir.write("loop.html", "{% include 'loop.html' %}");
    auto loop = env.render("loop.html", ctx);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, ErrorKind::InvalidOperation);
}

TEST(TmplLoader, NamesCannotLeaveTheDirectory) {
    TempDir dir;
    // The loader's root is the templates directory. secret.html lies one level above it and
    // exists, so a name that escaped the root would render instead of failing.
    dir.write("templates/ok.html", "ok");
    dir.write("templates/sub/ok.html", "sub");
    dir.write("templates/.hidden.html", "hidden");
    dir.write("secret.html", "secret");
    fs::create_directories(dir.path() / "templates" / "adir");
    tmpl::Environment env;
    env.set_loader(tmpl::path_loader(dir.path() / "templates"));

    EXPECT_EQ(*env.render("ok.html", Value()), "ok");
    EXPECT_EQ(*env.render("sub/ok.html", Value()), "sub");
    // Several of these would lead to an existing file if the path were simply joined, such as
    // sub/../ok.html and ./ok.html. They must be refused by their form and give the same error
    // kind as a template that does not exist.
    for (const char* name : {"../secret.html", "sub/../ok.html", ".hidden.html", "sub\\ok.html", "/ok.html", "sub//ok.html", "",
                             "missing.html", "./ok.html"}) {
        auto r = env.get_template(name);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().kind, ErrorKind::TemplateNotFound) << name;
    }
    // A directory has a well-formed name and exists but has no text to read, so it gets a kind of
    // its own instead of passing for a missing template.
    auto dir_read = env.get_template("adir");
    ASSERT_FALSE(dir_read);
    EXPECT_EQ(dir_read.error().kind, ErrorKind::CouldNotRead);
    EXPECT_TRUE(dir_read.error().message.starts_with("could not read template"));

    // Compiled once and kept: later changes on disk are not seen.
    dir.write("templates/ok.html", "changed");
    EXPECT_EQ(*env.render("ok.html", Value()), "ok");
    // Templates added from strings win over the loader.
    ASSERT_TRUE(env.add_template("ok.html", "added"));
    // The copy already kept from disk must give way too, or this would still be "ok".
    EXPECT_EQ(*env.render("ok.html", Value()), "added");
}

// Sixteen threads render eight templates that nothing has loaded yet, so several threads ask for
// the same template while it is first being compiled. The check is on the output: 16 * 50 = 800
// renders must all be right.
TEST(TmplCache, ConcurrentFirstUseSharesOneTemplate) {
    TempDir dir;
    for (int i = 0; i < 8; ++i)
        dir.write("t" + std::to_string(i) + ".html", "{% for x in xs %}{{ x|upper }}{% endfor %}-" + std::to_string(i));
    tmpl::Environment env;
    env.set_loader(tmpl::path_loader(dir.path()));
    Value ctx(Map{{"xs", Value(List{Value("a"), Value("b")})}});
    // Workers only count failures here; the verdict is given once, on the test's own thread.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        // `t` is captured by value because the loop changes it while the threads start. The rest
        // is captured by reference and stays valid because the threads are joined before the test
        // ends.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // Threads 3 and 11 both begin with template 3, and each round moves on by one, so
                // the templates are contested in pairs from the first render.
                int i = (t + round) % 8;
                auto r = env.render("t" + std::to_string(i) + ".html", ctx);
                // The number at the end of the text shows which template was rendered: for i = 3
                // the result must be AB-3, so a mix-up in the cache would be caught.
                if (!r || *r != "AB-" + std::to_string(i)) ++failures;
            }
        });
    }
    // The joins must come before the counter is read and before the environment and context go out
    // of scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(TmplValues, JsonBridgeAndInvalidValues) {
    tmpl::Environment env;
    // `n` is larger than a signed 64-bit integer can hold and must come through exactly, both when
    // printed and in the JSON written back.
    auto doc = boost::json::parse(R"({"user": {"name": "ann", "tags": ["x", "y"], "n": 18446744073709551615,
        "f": 1.5, "ok": true, "nil": null}, "rows": [{"id": 1}, {"id": 2}]})");
    Value ctx = Value::from_json(std::move(doc));
    auto r = env.render_str(
        "{{ user.name }} {{ user.tags|join('+') }} {{ user.n }} {{ user.f }} {{ user.ok }} {{ user.nil is none }} "
        "{{ user.tags|length }} {% for r in rows %}{{ r.id }}{% endfor %} {{ rows|map(attribute='id')|list }} "
        "{{ user|tojson }}",
        ctx);
    ASSERT_TRUE(r) << r.error().display();
    // The 12 is not a number from the document but the ids 1 and 2 printed by the loop without a
    // separator. `tojson` keeps the order of the keys and turns none back into null.
    EXPECT_EQ(*r,
              "ann x+y 18446744073709551615 1.5 true true 2 12 [1, 2] "
              "{\"name\": \"ann\", \"tags\": [\"x\", \"y\"], \"n\": 18446744073709551615, \"f\": 1.5, \"ok\": true, "
              "\"nil\": null}");

    // An invalid value can sit in a context unnoticed and turns into an error only when a template
    // reaches for it.
    Value bad(Map{{"user", Value::invalid("User could not be serialized")}, {"other", Value(1)}});
    EXPECT_EQ(*env.render_str("{{ other }}", bad), "1");  // unused invalid values do no harm
    auto used = env.render_str("{{ other }}\n{{ user.name }}", bad, "p.html");
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().kind, ErrorKind::InvalidValue);
    EXPECT_EQ(used.error().line, 2u);
}
