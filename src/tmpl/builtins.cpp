// Built-in filters, tests and globals.

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/url.hpp"
#include "tmpl/render.hpp"
#include "tmpl/utf8.hpp"

namespace tmpl {

// Declared outside the unnamed namespace on purpose: inside it they would become names private to
// this source, and the link would fail.
Result<int> compare_values(const Value& a, const Value& b);
Result<bool> contains(const Value& container, const Value& item);

namespace {

using K = Value::Kind;

// Unwraps a Result<Value> into a new variable `var`, or returns its error from the enclosing
// function. It expands to several statements and declares two names, so it needs a block of its
// own scope and cannot be the unbraced body of an `if`. The expression is evaluated once.
#define TRY_ARG(var, expr)                                 \
    auto var##_r = (expr);                                 \
    if (!var##_r) return std::unexpected(var##_r.error()); \
    Value var = std::move(*var##_r)

// The text of any value: a string's own content, or the display form of everything else. The safe
// flag is lost here, so a caller that wants to keep it has to restore it with like() or
// Value::safe.
std::string text_of(const Value& v) {
    if (auto s = v.as_str()) return std::string(*s);
    return v.to_string();
}

// A filter's result keeps the input's safety when the change cannot introduce markup.
Value like(const Value& input, std::string s) { return input.is_safe() ? Value::safe(std::move(s)) : Value(std::move(s)); }

// Uses the root locale so the result does not depend on the language the server runs under; with a
// Turkish locale, "I" would not become "i". The byte length may differ from the input's, so
// offsets into the old string must not be reused.
std::string icu_lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}
std::string icu_upper(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Decodes the character that starts at byte i, which must be below s.size(), and stores its byte
// length in `len` whether or not it is white space. Ill-formed UTF-8 decodes to a negative c and
// counts as not white, so trimming stops there.
bool is_white(std::string_view s, std::size_t i, std::size_t& len) {
    UChar32 c;
    int32_t off = static_cast<int32_t>(i);
    U8_NEXT(s.data(), off, static_cast<int32_t>(s.size()), c);
    len = static_cast<std::size_t>(off) - i;
    return c >= 0 && u_isUWhiteSpace(c);
}

// Trims Unicode white space at both ends. The result is a view into `s`, so the string behind it
// must outlive it. For empty or all-white text b reaches the end, the second loop does not run and
// the view is empty.
std::string_view trim_white(std::string_view s) {
    std::size_t b = 0, len = 0;
    while (b < s.size() && is_white(s, b, len)) b += len;
    std::size_t e = s.size();
    while (e > b) {
        // Characters cannot be decoded backwards, so step back over continuation bytes (10xxxxxx)
        // to the lead byte and test from there. A no-break space, bytes C2 A0, moves p from A0 to
        // C2 and is then dropped as a whole.
        std::size_t p = e - 1;
        while (p > b && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        if (!is_white(s, p, len)) break;
        e = p;
    }
    return s.substr(b, e - b);
}

// Capitalises the first letter of each word (or of the text only) and lower-cases the rest.
std::string recase(std::string_view s, bool every_word) {
    std::string out;
    bool at_start = true;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8::seq_len(s, i);
        std::string_view ch = s.substr(i, n);
        UChar32 c;
        int32_t off = static_cast<int32_t>(i);
        U8_NEXT(s.data(), off, static_cast<int32_t>(s.size()), c);
        // An ill-formed sequence gives a negative c and is treated like punctuation.
        bool alnum = c >= 0 && u_isalnum(c);
        out += at_start && alnum ? icu_upper(ch) : icu_lower(ch);
        // In word mode any character that is not a letter or digit starts a new word, except the
        // apostrophe: "don't stop" becomes "Don't Stop" and not "Don'T Stop". In text mode the
        // flag is cleared by the first letter or digit and stays cleared.
        if (every_word) at_start = !alnum && !(c == '\'');
        else if (alnum) at_start = false;
        i += n;
    }
    return out;
}

// Follows a dotted path such as "author.name" or "tags.0" one part at a time. It has no error
// return: a part that is not found turns the current value into undefined and the walk goes on.
// This is why callers dereference the result without checking it.
Result<Value> attr_path(const Value& v, std::string_view path) {
    Value cur = v;
    std::size_t start = 0;
    while (true) {
        auto dot = path.find('.', start);
        std::string_view part = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
        std::optional<Value> next;
        std::int64_t idx = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), idx);
        // A part is an index only if all of it parses as a number and the current value is a list.
        // For "tags.0" the "0" picks the first tag, while on a map the same "0" is looked up as a
        // key.
        if (ec == std::errc() && p == part.data() + part.size() && cur.kind() == K::List) next = cur.at(static_cast<std::size_t>(idx));
        else next = cur.get(part);
        cur = next ? *next : Value();
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return cur;
}

Result<List> as_list(const Value& v) { return v.iterate(); }

// Reads an integer argument; true and false count as 1 and 0. `what` is the argument's name and
// goes into the error message only.
Result<std::int64_t> int_arg(const Value& v, std::string_view what) {
    if (auto i = v.as_i64()) return *i;
    if (v.kind() == K::Bool) return *v.as_bool() ? 1 : 0;
    return fail(ErrorKind::BadArgument, fmt::format("`{}` must be an integer, not {}", what, v.repr()));
}

// Writes s as a quoted JSON string, for values and map keys alike.
void json_escape_into(std::string& out, std::string_view s) {
    out += '"';
    // The bytes must be unsigned: as signed chars, the bytes of a multi-byte UTF-8 character would
    // be negative and fall under the `< 0x20` test below. As it is, they pass through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Characters that could end a script element or start markup in an HTML page.
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            case '\'': out += "\\u0027"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Appends v to `out` and calls itself for the elements of lists and maps. `level` is the depth of
// the current bracket: elements go one level deeper and the closing bracket returns to `level`.
// With indent 2, {"a": [1]} puts "a" after 2 spaces, the 1 after 4 and the "]" after 2. On failure
// `out` holds a partial text, so the caller must drop it.
Result<void> to_json(std::string& out, const Value& v, int indent, int level) {
    // With an indent of zero or less this does nothing, and everything stays on one line with ", "
    // between elements.
    auto nl = [&](int lvl) {
        if (indent <= 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent * lvl), ' ');
    };
    switch (v.kind()) {
        case K::Undefined:
        case K::None: out += "null"; return {};
        case K::Bool: out += *v.as_bool() ? "true" : "false"; return {};
        case K::Int:
        case K::UInt: out += v.to_string(); return {};
        case K::Float: {
            double d = *v.as_f64();
            // JSON has no notation for infinity or NaN, so both are written as null.
            if (!std::isfinite(d)) {
                out += "null";
                return {};
            }
            out += fmt::format("{}", d);
            return {};
        }
        case K::String: json_escape_into(out, *v.as_str()); return {};
        case K::List: {
            out += '[';
            std::size_t n = *v.len();
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out += indent > 0 ? "," : ", ";
                nl(level + 1);
                if (auto r = to_json(out, v.at(i), indent, level + 1); !r) return r;
            }
            // Only a list with elements gets a line break before the bracket, so an empty one
            // stays "[]". The map branch does the same through `first`.
            if (n) nl(level);
            out += ']';
            return {};
        }
        case K::Map: {
            out += '{';
            bool first = true;
            for (const auto& [k, val] : v.items()) {
                if (!first) out += indent > 0 ? "," : ", ";
                first = false;
                nl(level + 1);
                json_escape_into(out, k);
                out += ": ";
                if (auto r = to_json(out, val, indent, level + 1); !r) return r;
            }
            if (!first) nl(level);
            out += '}';
            return {};
        }
        default: return fail(ErrorKind::InvalidOperation, fmt::format("cannot serialize {} to JSON", v.repr()));
    }
}

// Percent-encodes everything except letters, digits, "_.-~" and the characters in `safe`.
// `plus_for_space` picks the form style, where a space becomes "+" instead of "%20".
std::string url_quote(std::string_view s, std::string_view safe, bool plus_for_space) {
    auto escaped = base::url::EncodeSet::all_but_alphanumerics(std::string("_.-~") + std::string(safe));
    return base::url::percent_encode(s, escaped, plus_for_space ? base::url::Space::plus : base::url::Space::percent);
}

// The object behind the template function `namespace(...)`. A value holds it through a shared
// pointer, so an attribute set through one holder is seen by all the others.
class Namespace : public Object {
public:
    Map values;
    std::optional<Value> attr(std::string_view name) const override {
        if (const Value* v = values.find(name)) return *v;
        return std::nullopt;
    }
    // Returns true because any name is accepted, including one that was not given when the
    // namespace was made.
    bool set_attr(std::string_view name, Value value) override {
        values.insert(std::string(name), std::move(value));
        return true;
    }
    std::string display() const override { return "<namespace>"; }
};

// Sorts a copy of the sequence by a key worked out once per item: the item itself or its
// `attribute` path, lower-cased when it is a string and case does not matter. The items come out
// unchanged, so ["b", "A"] gives ["A", "b"].
Result<Value> sort_impl(Args& a, bool reverse_default) {
    TRY_ARG(seq, a.get(0, "value"));
    bool reverse = a.get_or(1, "reverse", Value(reverse_default)).truthy();
    bool case_sensitive = a.get_or(2, "case_sensitive", Value(false)).truthy();
    Value attribute = a.get_or(3, "attribute", Value());
    auto items = as_list(seq);
    if (!items) return std::unexpected(items.error());
    std::vector<std::pair<Value, Value>> keyed;
    for (auto& it : *items) {
        Value key = it;
        if (auto path = attribute.as_str()) key = *attr_path(it, *path);
        if (!case_sensitive)
            if (auto s = key.as_str()) key = Value(icu_lower(*s));
        keyed.emplace_back(std::move(key), it);
    }
    // A comparator cannot return an error, so the first failure is kept here and reported after
    // the sort, in place of a list whose order would mean nothing.
    std::optional<Error> err;
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
        auto c = compare_values(x.first, y.first);
        if (!c) {
            if (!err) err = c.error();
            return false;
        }
        // Reversing the comparison, and not the finished list, keeps items with equal keys in
        // their original order in both directions.
        return reverse ? *c > 0 : *c < 0;
    });
    if (err) return std::unexpected(*err);
    List out;
    for (auto& [k, v] : keyed) out.push_back(std::move(v));
    return Value(std::move(out));
}

// The common body of select, reject, selectattr and rejectattr. `keep` tells which outcome of the
// test stays in the list; `by_attr` tests an attribute of the item instead of the item. Either way
// it is the whole item that is put out.
Result<Value> select_impl(Args& a, bool keep, bool by_attr) {
    TRY_ARG(seq, a.get(0, "value"));
    auto items = as_list(seq);
    if (!items) return std::unexpected(items.error());
    std::string attr;
    // The position of the test name, which moves up by one when an attribute comes first. In
    // `selectattr("age", "ge", 18)` the attribute is argument 1, the test argument 2 and the extra
    // arguments start at 3; in `select("ge", 18)` the test is argument 1.
    std::size_t next = 1;
    if (by_attr) {
        TRY_ARG(at, a.get(1, "attribute"));
        attr = text_of(at);
        next = 2;
    }
    Value test_name = a.get_or(next, "test", Value());
    std::vector<Value> extra = a.rest(next + 1);
    // Stays null when no test is named; items are then judged by their truthiness.
    const Function* test = nullptr;
    if (!test_name.is_undefined()) {
        // Tests are looked up by name in the environment, which is reached through the render's
        // Ctx. Without that state a named test cannot be found, while the form without a test
        // still works.
        auto* ctx = static_cast<Ctx*>(a.state());
        if (!ctx) return fail(ErrorKind::InvalidOperation, "select needs a template");
        test = ctx->shared->env->test(text_of(test_name));
        if (!test) return fail(ErrorKind::UnknownTest, fmt::format("unknown test `{}`", text_of(test_name)));
    }
    List out;
    for (auto& it : *items) {
        Value subject = by_attr ? *attr_path(it, attr) : it;
        bool ok;
        if (test) {
            // The tested value comes first and the extra arguments follow, so `select("ge", 18)`
            // calls the test as ge(item, 18). The arguments are built anew for each item.
            std::vector<Value> pos{subject};
            pos.insert(pos.end(), extra.begin(), extra.end());
            Args targs(std::move(pos), {}, a.state());
            auto r = invoke(Callable{text_of(test_name), *test}, targs);
            if (!r) return std::unexpected(r.error());
            ok = r->truthy();
        } else {
            ok = subject.truthy();
        }
        if (ok == keep) out.push_back(it);
    }
    return Value(std::move(out));
}

// Finds the smallest or largest item in one pass, with the same kind of keys as sorting. The key
// only decides; the item itself is returned, so the minimum of ["b", "A"] is "A" and not "a".
Result<Value> minmax(Args& a, bool want_max) {
    TRY_ARG(seq, a.get(0, "value"));
    bool case_sensitive = a.get_or(1, "case_sensitive", Value(false)).truthy();
    Value attribute = a.get_or(2, "attribute", Value());
    auto items = as_list(seq);
    if (!items) return std::unexpected(items.error());
    std::optional<Value> best, best_key;
    for (auto& it : *items) {
        Value key = it;
        if (auto path = attribute.as_str()) key = *attr_path(it, *path);
        if (!case_sensitive)
            if (auto s = key.as_str()) key = Value(icu_lower(*s));
        // The first item is taken without a comparison, so a list of one succeeds even if its item
        // has no order.
        if (!best) {
            best = it;
            best_key = key;
            continue;
        }
        auto c = compare_values(key, *best_key);
        if (!c) return std::unexpected(c.error());
        // Strict on both sides: among equal keys the earliest item wins.
        if (want_max ? *c > 0 : *c < 0) {
            best = it;
            best_key = key;
        }
    }
    // An empty sequence gives undefined and not an error, so a template can follow it with
    // `default`.
    return best ? *best : Value();
}

}  // namespace

// Adds every built-in to `env` under its template name. The helper lambdas here hold references to
// `env` and to each other, but the functions they register capture by value only. Keep it so: the
// registered functions are called long after this one has returned and its locals are gone.
void register_builtins(Environment& env) {
    auto filter = [&](std::string name, Function fn) { env.add_filter(std::move(name), std::move(fn)); };
    auto test = [&](std::string name, Function fn) { env.add_test(std::move(name), std::move(fn)); };

    // Text already marked safe is returned as it is; escaping it again would turn "&lt;" into
    // "&amp;lt;". The result is marked safe, so applying the filter twice equals applying it once.
    auto escape = [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        if (v.is_safe()) return v;
        return Value::safe(escape_html(text_of(v)));
    };
    filter("e", escape);
    filter("escape", escape);
    filter("safe", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        return Value::safe(text_of(v));
    });
    // Normally only an undefined value is replaced, so `false|default(5)` stays false. With the
    // second argument true any falsy value is replaced, and `false|default(5, true)` gives 5.
    auto dflt = [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        Value fallback = a.get_or(1, "default_value", Value(""));
        bool boolean = a.get_or(2, "boolean", Value(false)).truthy();
        if (v.is_undefined() || (boolean && !v.truthy())) return fallback;
        return v;
    };
    filter("default", dflt);
    filter("d", dflt);
    // Undefined and none count as empty and give 0. Other values without a length are an error.
    auto length = [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        if (v.is_undefined() || v.is_none()) return Value(0);
        auto n = v.len();
        if (!n) return fail(ErrorKind::BadArgument, fmt::format("{} has no length", v.repr()));
        return Value(static_cast<unsigned long long>(*n));
    };
    filter("length", length);
    filter("count", length);
    filter("join", [](Args& a) -> Result<Value> {
        TRY_ARG(seq, a.get(0, "value"));
        std::string sep = text_of(a.get_or(1, "d", Value("")));
        Value attribute = a.get_or(2, "attribute", Value());
        auto items = as_list(seq);
        if (!items) return std::unexpected(items.error());
        // With autoescape on, the separator and the items not yet marked safe are escaped one by
        // one while joining, which is what allows the whole result to be marked safe. Joining
        // ["<b>", "c"] with "&" gives "&lt;b&gt;&amp;c". With autoescape off nothing is escaped
        // and the result is a plain string.
        bool escape = a.autoescape();
        std::string out;
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (i) escape ? escape_html_into(out, sep) : void(out += sep);
            Value it = (*items)[i];
            if (auto path = attribute.as_str()) it = *attr_path(it, *path);
            if (escape && !it.is_safe()) escape_html_into(out, text_of(it));
            else it.append_to(out);
        }
        return escape ? Value::safe(std::move(out)) : Value(std::move(out));
    });
    filter("lower", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        return like(v, icu_lower(text_of(v)));
    });
    filter("upper", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        return like(v, icu_upper(text_of(v)));
    });
    filter("title", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        return like(v, recase(text_of(v), true));
    });
    filter("capitalize", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        return like(v, recase(text_of(v), false));
    });
    filter("trim", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        Value chars = a.get_or(1, "chars", Value());
        std::string s = text_of(v);
        // `chars` is a set and not a prefix: with "xy", the text "yxabcx" becomes "abc". Without
        // it, Unicode white space is trimmed.
        if (auto c = chars.as_str()) {
            auto b = s.find_first_not_of(*c);
            // Nothing but characters of the set: the trimmed text is empty, and there is no last
            // position to search for.
            if (b == std::string::npos) return like(v, "");
            auto e = s.find_last_not_of(*c);
            return like(v, s.substr(b, e - b + 1));
        }
        return like(v, std::string(trim_white(s)));
    });
    // Lengths are counted in characters, not bytes, and the end text counts towards `length`.
    filter("truncate", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        auto length = int_arg(a.get_or(1, "length", Value(255)), "length");
        if (!length) return std::unexpected(length.error());
        bool killwords = a.get_or(2, "killwords", Value(false)).truthy();
        std::string end = text_of(a.get_or(3, "end", Value("...")));
        auto leeway = int_arg(a.get_or(4, "leeway", Value(5)), "leeway");
        if (!leeway) return std::unexpected(leeway.error());
        std::string s = text_of(v);
        auto n = static_cast<std::int64_t>(utf8::count(s));
        auto end_len = static_cast<std::int64_t>(utf8::count(end));
        // Without this check the subtraction below could go negative and turn into a huge unsigned
        // count.
        if (*length < end_len) return fail(ErrorKind::BadArgument, "truncate: length is shorter than the end text");
        // Text only slightly too long is left whole. With length 10 and leeway 5, a text of 15
        // characters comes back untouched, flag included, while one of 16 is cut to 7 characters
        // plus "...", which makes 10.
        if (n <= *length + *leeway) return v;
        std::string cut = s.substr(0, utf8::offset_of(s, static_cast<std::size_t>(*length - end_len)));
        // Goes back to the last space so that no word is cut in two: "hello big world" with length
        // 10 and leeway 0 is cut to "hello b" and becomes "hello...". If the cut has no space, the
        // word is split after all.
        if (!killwords) {
            auto sp = cut.rfind(' ');
            if (sp != std::string::npos) cut.resize(sp);
        }
        // A plain string even for safe input, since the cut may have landed inside a tag or an
        // entity.
        return Value(cut + end);
    });
    filter("replace", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        TRY_ARG(old_v, a.get(1, "old"));
        TRY_ARG(new_v, a.get(2, "new"));
        Value count_v = a.get_or(3, "count", Value::none());
        std::string s = text_of(v), from = text_of(old_v), to = text_of(new_v);
        // A negative limit means that every occurrence is replaced, which is also what an omitted
        // count gives. A count of 0 replaces nothing.
        std::int64_t limit = -1;
        if (!count_v.is_none()) {
            auto c = int_arg(count_v, "count");
            if (!c) return std::unexpected(c.error());
            limit = *c;
        }
        std::string out;
        std::size_t pos = 0;
        std::int64_t done = 0;
        if (from.empty()) {
            // Like inserting between every character, as the familiar string method does.
            for (std::size_t i = 0; i <= s.size(); ++done) {
                // The limit counts insertions, including the ones before the first and after the
                // last character. Putting "-" into "ab" gives "-a-b-" without a limit and "-ab"
                // with a limit of 1.
                if (limit >= 0 && done >= limit) {
                    out += s.substr(i);
                    break;
                }
                out += to;
                if (i == s.size()) break;
                std::size_t n = utf8::seq_len(s, i);
                out += s.substr(i, n);
                i += n;
            }
        } else {
            // The search goes on behind each match in the original text, so matches do not overlap
            // and inserted text is not searched again: replacing "aa" by "b" in "aaa" gives "ba".
            while (limit < 0 || done < limit) {
                auto at = s.find(from, pos);
                if (at == std::string::npos) break;
                out += s.substr(pos, at - pos);
                out += to;
                pos = at + from.size();
                ++done;
            }
            out += s.substr(pos);
        }
        // Replacing inside a safe string with unsafe text must not let that text through unescaped.
        if (v.is_safe() && !new_v.is_safe() && a.autoescape()) {
            // Replaces again from the original text, this time with the new part escaped: putting
            // "<i>" for "x" into the safe "<b>x</b>" gives "<b>&lt;i&gt;</b>". Escaping the
            // finished result instead would also destroy the markup that was already marked safe.
            std::string esc_to = escape_html(to);
            std::string redo;
            std::size_t p = 0;
            std::int64_t k = 0;
            if (!from.empty()) {
                while (limit < 0 || k < limit) {
                    auto at = s.find(from, p);
                    if (at == std::string::npos) break;
                    redo += s.substr(p, at - p);
                    redo += esc_to;
                    p = at + from.size();
                    ++k;
                }
                redo += s.substr(p);
                return Value::safe(std::move(redo));
            }
            // With an empty search text there is no second pass; the result loses its safe mark
            // and is treated as plain text from here on.
            return Value(std::move(out));
        }
        return like(v, std::move(out));
    });
    filter("first", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        auto items = as_list(v);
        if (!items) return std::unexpected(items.error());
        // An empty sequence gives undefined, as it does for `last`.
        return items->empty() ? Value() : items->front();
    });
    filter("last", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        auto items = as_list(v);
        if (!items) return std::unexpected(items.error());
        return items->empty() ? Value() : items->back();
    });
    filter("list", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        auto items = as_list(v);
        if (!items) return std::unexpected(items.error());
        return Value(std::move(*items));
    });
    filter("sort", [](Args& a) { return sort_impl(a, false); });
    filter("reverse", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        // A string is taken apart into one-character strings and put together backwards. The
        // result is a plain string even if the input was marked safe, because reversed markup is
        // no longer the same markup.
        if (auto s = v.as_str()) {
            auto chars = *v.iterate();
            std::string out;
            for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it->as_str();
            return Value(std::move(out));
        }
        auto items = as_list(v);
        if (!items) return std::unexpected(items.error());
        std::reverse(items->begin(), items->end());
        return Value(std::move(*items));
    });
    // Tries the number kinds first and text last; whatever cannot be converted gives the fallback
    // and not an error.
    filter("int", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        Value fallback = a.get_or(1, "default", Value(0));
        Value base_v = a.get_or(2, "base", Value(10));
        if (auto i = v.as_i64()) return Value(static_cast<long long>(*i));
        // An unsigned value that gets this far did not fit a signed 64-bit integer, so it is kept
        // as it is.
        if (v.kind() == K::UInt) return v;
        if (auto b = v.as_bool()) return Value(*b ? 1 : 0);
        if (v.kind() == K::Float) {
            double d = *v.as_f64();
            // Converting a double outside the 64-bit range is undefined behaviour in C++. The
            // bound 9.2e18 lies just below 2^63, about 9.22e18. Values within it are cut towards
            // zero, so -3.9 gives -3.
            if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return fallback;
            return Value(static_cast<long long>(d));
        }
        if (auto s = v.as_str()) {
            std::string_view t = trim_white(*s);
            int base = static_cast<int>(base_v.as_i64().value_or(10));
            std::int64_t i = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), i, base);
            // The whole trimmed text must be used up; "12px" stops at "p" and is not accepted as
            // 12.
            if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return Value(static_cast<long long>(i));
            double d = 0;
            // Text that is no integer is tried as a decimal number, so "12.7" gives 12. The same
            // range limit applies before the cast.
            auto [p2, ec2] = std::from_chars(t.data(), t.data() + t.size(), d);
            if (ec2 == std::errc() && p2 == t.data() + t.size() && !t.empty() && std::isfinite(d) && std::abs(d) < 9.2e18)
                return Value(static_cast<long long>(d));
        }
        return fallback;
    });
    filter("float", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        Value fallback = a.get_or(1, "default", Value(0.0));
        if (v.is_number()) return Value(*v.as_f64());
        if (auto s = v.as_str()) {
            std::string_view t = trim_white(*s);
            double d = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
            // As with `int`, the number must use up the whole trimmed text; otherwise the fallback
            // is returned.
            if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return Value(d);
        }
        return fallback;
    });
    filter("string", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        // A string is returned as it is, which keeps its safe mark; other values become plain
        // text.
        if (v.is_string()) return v;
        return Value(v.to_string());
    });
    filter("tojson", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        auto indent = int_arg(a.get_or(1, "indent", Value(0)), "indent");
        if (!indent) return std::unexpected(indent.error());
        std::string out;
        if (auto r = to_json(out, v, static_cast<int>(*indent), 0); !r) return std::unexpected(r.error());
        // Marked safe so that printing does not turn the JSON quotes into entities. The strings
        // inside were written by json_escape_into, so they contain no raw <, >, & or single quote.
        return Value::safe(std::move(out));
    });
    // Two styles. A map or a list of pairs becomes a query string, where a space is "+" and "/" is
    // encoded: {"q": "a b/c"} gives "q=a+b%2Fc". Any other value is encoded as path text, where
    // "/" stays and a space is "%20": "a b/c" gives "a%20b/c".
    filter("urlencode", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        if (v.kind() == K::Map || v.kind() == K::List) {
            std::vector<std::pair<std::string, std::string>> pairs;
            if (v.kind() == K::Map) {
                for (auto& [k, val] : v.items()) pairs.emplace_back(k, text_of(val));
            } else {
                // Named: a loop over the value inside a temporary result would read freed memory.
                auto items = v.iterate();
                if (!items) return std::unexpected(std::move(items.error()));
                for (auto& it : *items) {
                    // The kind is checked first, so the length is read only from a list, which has
                    // one.
                    if (it.kind() != K::List || *it.len() != 2)
                        return fail(ErrorKind::BadArgument, "urlencode needs a map or a list of pairs");
                    pairs.emplace_back(text_of(it.at(0)), text_of(it.at(1)));
                }
            }
            std::string out;
            for (auto& [k, val] : pairs) {
                // Every pair adds at least "=", so after the first one `out` is not empty, even if
                // key and value both are.
                if (!out.empty()) out += '&';
                out += url_quote(k, "", true) + "=" + url_quote(val, "", true);
            }
            return Value(std::move(out));
        }
        return Value(url_quote(text_of(v), "/", false));
    });
    filter("indent", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        Value width = a.get_or(1, "width", Value(4));
        bool first = a.get_or(2, "first", Value(false)).truthy();
        bool blank = a.get_or(3, "blank", Value(false)).truthy();
        std::string pad;
        // A string as width is the padding itself, for example "> "; a number is a count of
        // spaces.
        if (auto s = width.as_str()) pad = std::string(*s);
        else {
            auto w = int_arg(width, "width");
            if (!w) return std::unexpected(w.error());
            // Kept within 0 to 1000: a negative width adds nothing, and a huge one cannot blow up
            // the page line by line.
            pad.assign(static_cast<std::size_t>(std::clamp<std::int64_t>(*w, 0, 1000)), ' ');
        }
        std::string s = text_of(v), out;
        std::size_t start = 0;
        bool is_first = true;
        // `<=` and not `<`, so that empty text and the empty piece after a final newline still
        // count as a line, which matters when `blank` is set.
        while (start <= s.size()) {
            auto nl = s.find('\n', start);
            std::string_view line = std::string_view(s).substr(start, nl == std::string::npos ? nl : nl - start);
            // The first line is padded only with `first`, and empty lines only with `blank`. With
            // width 2, "a\n\nb" becomes "a\n\n  b".
            if ((is_first ? first : true) && (blank || !line.empty())) out += pad;
            out += line;
            if (nl == std::string::npos) break;
            out += '\n';
            start = nl + 1;
            is_first = false;
        }
        return like(v, std::move(out));
    });
    // Scales, rounds to a whole number and scales back: 2.346 with precision 2 becomes 234.6, then
    // 235, then 2.35. A negative precision rounds to tens or hundreds. The result is a float, also
    // for an integer input.
    filter("round", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        auto precision = int_arg(a.get_or(1, "precision", Value(0)), "precision");
        if (!precision) return std::unexpected(precision.error());
        std::string method = text_of(a.get_or(2, "method", Value("common")));
        auto d = v.as_f64();
        if (!d) return fail(ErrorKind::BadArgument, fmt::format("round needs a number, not {}", v.repr()));
        // The clamp keeps the power of ten finite and above zero, since it is also the divisor at
        // the end.
        double scale = std::pow(10.0, static_cast<double>(std::clamp<std::int64_t>(*precision, -300, 300)));
        double x = *d * scale;
        // std::round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
        if (method == "common") x = std::round(x);
        else if (method == "ceil") x = std::ceil(x);
        else if (method == "floor") x = std::floor(x);
        else return fail(ErrorKind::BadArgument, "round: method must be common, ceil or floor");
        return Value(x / scale);
    });
    filter("abs", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        if (auto i = v.as_i64()) {
            // The smallest signed integer has no positive counterpart in the signed type, so its
            // absolute value, 2^63, is returned as unsigned.
            if (*i == INT64_MIN) return Value(static_cast<unsigned long long>(1ULL << 63));
            return Value(static_cast<long long>(*i < 0 ? -*i : *i));
        }
        if (v.kind() == K::UInt) return v;
        if (auto d = v.as_f64()) return Value(std::fabs(*d));
        return fail(ErrorKind::BadArgument, fmt::format("abs needs a number, not {}", v.repr()));
    });
    filter("min", [](Args& a) { return minmax(a, false); });
    filter("max", [](Args& a) { return minmax(a, true); });
    // Turns a map into a list of [key, value] pairs, which a loop can unpack into two names.
    // Undefined and none give an empty list, so a loop over a missing map simply does not run.
    filter("items", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        if (v.is_undefined() || v.is_none()) return Value(List{});
        if (v.kind() != K::Map) return fail(ErrorKind::BadArgument, fmt::format("items needs a map, not {}", v.repr()));
        List out;
        for (auto& [k, val] : v.items()) out.push_back(Value(List{Value(k), val}));
        return Value(std::move(out));
    });
    filter("select", [](Args& a) { return select_impl(a, true, false); });
    filter("reject", [](Args& a) { return select_impl(a, false, false); });
    filter("selectattr", [](Args& a) { return select_impl(a, true, true); });
    filter("rejectattr", [](Args& a) { return select_impl(a, false, true); });
    filter("map", [](Args& a) -> Result<Value> {
        TRY_ARG(seq, a.get(0, "value"));
        // Only the keyword form is supported, as in `users|map(attribute="name")`.
        auto attribute = a.kwarg("attribute");
        if (!attribute) return fail(ErrorKind::MissingArgument, "map needs `attribute=`");
        Value fallback = a.kwarg("default").value_or(Value());
        auto items = as_list(seq);
        if (!items) return std::unexpected(items.error());
        List out;
        for (auto& it : *items) {
            Value x = *attr_path(it, text_of(*attribute));
            // The fallback replaces undefined only; an attribute that exists and is none stays
            // none. Each item yields one entry, so the result is as long as the input.
            out.push_back(x.is_undefined() ? fallback : x);
        }
        return Value(std::move(out));
    });

    // ---- tests
    auto one = [](auto pred) -> Function {
        // Makes a test out of a predicate on a single value. The predicate is captured by value
        // because the stored function outlives this call.
        return [pred](Args& a) -> Result<Value> {
            TRY_ARG(v, a.get(0, "value"));
            return Value(pred(v));
        };
    };
    test("defined", one([](const Value& v) { return !v.is_undefined(); }));
    test("undefined", one([](const Value& v) { return v.is_undefined(); }));
    test("none", one([](const Value& v) { return v.is_none(); }));
    test("string", one([](const Value& v) { return v.is_string(); }));
    test("number", one([](const Value& v) { return v.is_number(); }));
    test("integer", one([](const Value& v) { return v.kind() == K::Int || v.kind() == K::UInt; }));
    test("float", one([](const Value& v) { return v.kind() == K::Float; }));
    test("boolean", one([](const Value& v) { return v.kind() == K::Bool; }));
    test("mapping", one([](const Value& v) { return v.kind() == K::Map; }));
    test("sequence", one([](const Value& v) { return v.kind() == K::List || v.is_string(); }));
    test("iterable", one([](const Value& v) { return v.kind() == K::List || v.kind() == K::Map || v.is_string(); }));
    test("callable", one([](const Value& v) { return v.as_callable() != nullptr; }));
    test("true", one([](const Value& v) { return v.as_bool() == std::optional<bool>(true); }));
    test("false", one([](const Value& v) { return v.as_bool() == std::optional<bool>(false); }));
    test("safe", one([](const Value& v) { return v.is_safe(); }));
    auto parity = [](bool want_odd) -> Function {
        return [want_odd](Args& a) -> Result<Value> {
            TRY_ARG(v, a.get(0, "value"));
            auto i = v.as_i64();
            if (!i) {
                // Integers too large for the signed type are checked as unsigned.
                if (auto u = v.as_u64()) return Value((*u % 2 == 1) == want_odd);
                return fail(ErrorKind::BadArgument, fmt::format("odd/even need an integer, not {}", v.repr()));
            }
            // Compared with 0 and not with 1, because the remainder of a negative odd number is
            // negative in C++: -3 % 2 is -1.
            return Value(((*i % 2) != 0) == want_odd);
        };
    };
    test("odd", parity(true));
    test("even", parity(false));
    test("divisibleby", [](Args& a) -> Result<Value> {
        TRY_ARG(v, a.get(0, "value"));
        TRY_ARG(d, a.get(1, "num"));
        auto x = int_arg(v, "value"), y = int_arg(d, "num");
        if (!x) return std::unexpected(x.error());
        if (!y) return std::unexpected(y.error());
        // Checked before the remainder is taken, which C++ leaves undefined for a divisor of zero.
        if (*y == 0) return fail(ErrorKind::InvalidOperation, "division by zero");
        return Value(*x % *y == 0);
    });
    // Makes a test out of a predicate on two values: x is the value left of `is`, y the test's
    // argument. Unlike those of `one`, the predicate returns a Result, so a comparison can fail
    // with an error.
    auto cmp_test = [](auto pred) -> Function {
        return [pred](Args& a) -> Result<Value> {
            TRY_ARG(x, a.get(0, "value"));
            TRY_ARG(y, a.get(1, "other"));
            return pred(x, y);
        };
    };
    auto eq = cmp_test([](const Value& x, const Value& y) -> Result<Value> { return Value(x == y); });
    test("eq", eq);
    test("equalto", eq);
    test("==", eq);
    test("ne", cmp_test([](const Value& x, const Value& y) -> Result<Value> { return Value(!(x == y)); }));
    // Registers one ordering test. compare_values gives a sign, and `pred` decides which signs
    // pass: for `le`, both a negative result and 0.
    auto ord = [&](std::string name, auto pred) {
        test(std::move(name), cmp_test([pred](const Value& x, const Value& y) -> Result<Value> {
                 auto c = compare_values(x, y);
                 if (!c) return std::unexpected(c.error());
                 return Value(pred(*c));
             }));
    };
    ord("lt", [](int c) { return c < 0; });
    ord("le", [](int c) { return c <= 0; });
    ord("gt", [](int c) { return c > 0; });
    ord("ge", [](int c) { return c >= 0; });
    test("in", cmp_test([](const Value& x, const Value& y) -> Result<Value> {
             // The arguments change places: in `x is in(y)` the tested value is the item and the
             // argument is the container.
             auto c = contains(y, x);
             if (!c) return std::unexpected(c.error());
             return Value(*c);
         }));

    // ---- globals
    env.add_function("range", [](Args& a) -> Result<Value> {
        // One argument is the end, two are start and end, three add the step. The end itself is
        // left out: range(3) gives 0, 1, 2, range(2, 8, 3) gives 2, 5, and range(5, 0, -2) gives
        // 5, 3, 1.
        auto all = a.rest(0);
        if (all.empty() || all.size() > 3) return fail(ErrorKind::MissingArgument, "range takes 1 to 3 integers");
        std::int64_t b = 0, e = 0, s = 1;
        std::vector<std::int64_t> n;
        for (auto& v : all) {
            auto i = int_arg(v, "range bound");
            if (!i) return std::unexpected(i.error());
            n.push_back(*i);
        }
        if (n.size() == 1) e = n[0];
        else {
            b = n[0];
            e = n[1];
            if (n.size() == 3) s = n[2];
        }
        // A step of zero would never reach the end.
        if (s == 0) return fail(ErrorKind::BadArgument, "range step cannot be zero");
        List out;
        constexpr std::size_t kLimit = 100000;  // a template asking for more is a mistake, not a page
        // The direction of the comparison follows the sign of the step, so a start already past
        // the end gives an empty list and not an error.
        for (std::int64_t i = b; s > 0 ? i < e : i > e; i += s) {
            // Checked before each append, so exactly 100000 elements still pass and the next one
            // fails.
            if (out.size() >= kLimit) return fail(ErrorKind::BadArgument, "range is too long");
            out.push_back(Value(static_cast<long long>(i)));
        }
        return Value(std::move(out));
    });
    env.add_function("dict", [](Args& a) -> Result<Value> {
        Map m;
        // The entries come from the keyword arguments, so keys are names written in the template:
        // dict(a=1) gives {"a": 1}.
        for (auto& [k, v] : a.take_keywords()) m.insert(k, v);
        return Value(std::move(m));
    });
    env.add_function("namespace", [](Args& a) -> Result<Value> {
        // The keywords become the first attributes. The value refers to this one object, so a
        // template can change it later with `set ns.attr = ...`.
        auto ns = std::make_shared<Namespace>();
        for (auto& [k, v] : a.take_keywords()) ns->values.insert(k, v);
        return Value(std::shared_ptr<Object>(ns));
    });
}

}  // namespace tmpl
