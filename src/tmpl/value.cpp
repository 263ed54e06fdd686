/*
 * Implements the dynamically typed template value, its insertion-ordered map, the argument reader
 * used by callables, and HTML escaping. A value holds either native data or a pointer into a
 * shared JSON document, and kind() folds both into one set of kinds, so printing, truth tests and
 * comparison switch on the kind and then read through the as_*, len, at, get and items accessors.
 * Those switches dereference the accessor results unchecked, so kind() and the accessors must
 * agree on which values belong to which kind. Args records what a callable has read, and finish()
 * turns the leftovers into errors, so it has to run after the reads.
 */
#include "tmpl/value.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <cmath>

#include "tmpl/utf8.hpp"

namespace tmpl {

namespace json = boost::json;

// Default for objects without writable attributes: the assignment is refused and the value
// dropped.
bool Object::set_attr(std::string_view, Value) { return false; }
std::string Object::display() const { return "<object>"; }

// The map is frozen behind a shared pointer to const, so copies of the Value share one map instead
// of duplicating its entries.
Value::Value(Map map) : v_(std::make_shared<const Map>(std::move(map))) {}

// Sets the flag that is_safe() reports. The flag lives beside the text in Str, so it travels with
// copies of the Value but is not part of the characters, and equality ignores it.
Value Value::safe(std::string s) {
    Value v;
    v.v_ = Str{std::make_shared<const std::string>(std::move(s)), true};
    return v;
}

// Carries an error message as a value. Printing gives a fixed placeholder, so the message is
// reached through invalid_reason().
Value Value::invalid(std::string reason) {
    Value v;
    v.v_ = Invalid{std::make_shared<const std::string>(std::move(reason))};
    return v;
}

// The document must not be null, because kind() dereferences the pointer without a check.
Value Value::from_json(std::shared_ptr<const json::value> doc) {
    Value v;
    // Taken before the move on the next line, which leaves doc empty.
    const json::value* p = doc.get();
    v.v_ = Json{std::move(doc), p};
    return v;
}
Value Value::from_json(json::value&& doc) { return from_json(std::make_shared<const json::value>(std::move(doc))); }
// Copies the whole document so that the Value does not depend on the caller's lifetime. The
// overload above moves it instead.
Value Value::from_json(const json::value& doc) { return from_json(std::make_shared<const json::value>(doc)); }

// Keeps numbers that fit in int64 in the signed alternative: 5 is stored as int64, while
// 9223372036854775808 stays uint64. as_i64() does not look at the uint64 alternative, so a small
// number left there would have no signed reading.
void Value::set_unsigned(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) v_ = static_cast<std::int64_t>(u);
    else v_ = u;
}

// Shares ownership of the root, so the child stays valid after the parent Value is gone. The
// pointer must lie inside that same document, and this Value must hold JSON, or std::get throws.
Value Value::json_child(const json::value* child) const {
    Value v;
    v.v_ = Json{std::get<Json>(v_).root, child};
    return v;
}

Value::Kind Value::kind() const {
    // The numbers are positions in the variant's type list, so reordering or inserting
    // alternatives means updating this switch. JSON is the one that falls through to the code
    // below.
    switch (v_.index()) {
        case 0: return Kind::Undefined;
        case 1: return Kind::None;
        case 2: return Kind::Bool;
        case 3: return Kind::Int;
        case 4: return Kind::UInt;
        case 5: return Kind::Float;
        case 6: return Kind::String;
        case 7: return Kind::List;
        case 8: return Kind::Map;
        case 9: return Kind::Callable;
        case 10: return Kind::Object;
        case 12: return Kind::Invalid;
        default: break;
    }
    const json::value& j = *std::get<Json>(v_).v;
    switch (j.kind()) {
        case json::kind::null: return Kind::None;
        case json::kind::bool_: return Kind::Bool;
        case json::kind::int64: return Kind::Int;
        // A JSON unsigned number in int64 range counts as Int, matching as_i64(), which accepts
        // the same range.
        case json::kind::uint64: return j.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX) ? Kind::Int : Kind::UInt;
        case json::kind::double_: return Kind::Float;
        case json::kind::string: return Kind::String;
        case json::kind::array: return Kind::List;
        case json::kind::object: return Kind::Map;
    }
    return Kind::Undefined;
}

bool Value::is_number() const {
    auto k = kind();
    return k == Kind::Int || k == Kind::UInt || k == Kind::Float;
}

// JSON strings carry no flag, so they report false.
bool Value::is_safe() const {
    if (auto* s = std::get_if<Str>(&v_)) return s->safe;
    return false;
}

std::string_view Value::invalid_reason() const {
    if (auto* i = std::get_if<Invalid>(&v_)) return *i->reason;
    return {};
}

std::optional<bool> Value::as_bool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    if (auto* j = std::get_if<Json>(&v_); j && j->v->is_bool()) return j->v->get_bool();
    return std::nullopt;
}

// The view points into shared storage and is valid only while some Value still holds that string
// or document.
std::optional<std::string_view> Value::as_str() const {
    if (auto* s = std::get_if<Str>(&v_)) return std::string_view(*s->s);
    if (auto* j = std::get_if<Json>(&v_); j && j->v->is_string()) {
        const auto& s = j->v->get_string();
        return std::string_view(s.data(), s.size());
    }
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (auto* j = std::get_if<Json>(&v_)) {
        if (j->v->is_int64()) return j->v->get_int64();
        if (j->v->is_uint64() && j->v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
            return static_cast<std::int64_t>(j->v->get_uint64());
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
    if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    if (auto* j = std::get_if<Json>(&v_); j && j->v->is_uint64()) return j->v->get_uint64();
    // Signed values are accepted when not negative: 7 gives 7, -1 gives nothing.
    if (auto i = as_i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

// Integers convert too, and beyond 2^53 the result may be rounded. Booleans are not numbers here
// and give nothing.
std::optional<double> Value::as_f64() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    if (auto* j = std::get_if<Json>(&v_); j && j->v->is_double()) return j->v->get_double();
    if (auto i = as_i64()) return static_cast<double>(*i);
    if (auto u = as_u64()) return static_cast<double>(*u);
    return std::nullopt;
}

const Callable* Value::as_callable() const {
    if (auto* c = std::get_if<std::shared_ptr<const Callable>>(&v_)) return c->get();
    return nullptr;
}
Object* Value::as_object() const {
    if (auto* o = std::get_if<std::shared_ptr<Object>>(&v_)) return o->get();
    return nullptr;
}
const List* Value::as_list() const {
    if (auto* l = std::get_if<std::shared_ptr<const List>>(&v_)) return l->get();
    return nullptr;
}
const Map* Value::as_map() const {
    if (auto* m = std::get_if<std::shared_ptr<const Map>>(&v_)) return m->get();
    return nullptr;
}

bool Value::truthy() const {
    switch (kind()) {
        case Kind::Undefined:
        case Kind::None:
        case Kind::Invalid: return false;
        case Kind::Bool: return *as_bool();
        case Kind::Int: return *as_i64() != 0;
        case Kind::UInt: return *as_u64() != 0;
        // NaN differs from 0.0, so it counts as true.
        case Kind::Float: return *as_f64() != 0.0;
        case Kind::String: return !as_str()->empty();
        case Kind::List:
        case Kind::Map: return *len() != 0;
        case Kind::Callable:
        case Kind::Object: return true;
    }
    return false;
}

std::optional<std::size_t> Value::len() const {
    if (auto* l = as_list()) return l->size();
    if (auto* m = as_map()) return m->size();
    if (auto* j = std::get_if<Json>(&v_)) {
        if (j->v->is_array()) return j->v->get_array().size();
        if (j->v->is_object()) return j->v->get_object().size();
    }
    // Strings are measured in UTF-8 characters, not bytes: "né" takes three bytes and has length
    // 2.
    if (auto s = as_str()) return utf8::count(*s);
    return std::nullopt;
}

// An index past the end, or a value that is not a list, yields an empty Value rather than an
// error.
Value Value::at(std::size_t index) const {
    if (auto* l = as_list()) return index < l->size() ? (*l)[index] : Value();
    if (auto* j = std::get_if<Json>(&v_); j && j->v->is_array()) {
        const auto& a = j->v->get_array();
        return index < a.size() ? json_child(&a[index]) : Value();
    }
    return Value();
}

// An empty optional means the key is absent, which differs from a key that is present with an
// undefined value. For objects the answer is whatever attr() returns.
std::optional<Value> Value::get(std::string_view key) const {
    if (auto* m = as_map()) {
        if (const Value* v = m->find(key)) return *v;
        return std::nullopt;
    }
    if (auto* j = std::get_if<Json>(&v_); j && j->v->is_object()) {
        const auto& o = j->v->get_object();
        auto it = o.find(json::string_view(key.data(), key.size()));
        if (it == o.end()) return std::nullopt;
        return json_child(&it->value());
    }
    if (auto* o = as_object()) return o->attr(key);
    return std::nullopt;
}

// Maps yield their keys, strings one item per UTF-8 character, and undefined or none an empty
// list. Numbers, booleans, callables, objects and invalid values fail.
Result<List> Value::iterate() const {
    if (auto* l = as_list()) return *l;
    List out;
    if (auto* m = as_map()) {
        out.reserve(m->size());
        for (const auto& [k, v] : *m) out.emplace_back(k);
        return out;
    }
    if (auto* j = std::get_if<Json>(&v_)) {
        if (j->v->is_array()) {
            const auto& a = j->v->get_array();
            out.reserve(a.size());
            for (const auto& e : a) out.push_back(json_child(&e));
            return out;
        }
        if (j->v->is_object()) {
            for (const auto& kv : j->v->get_object()) out.emplace_back(std::string_view(kv.key()));
            return out;
        }
    }
    // JSON strings also arrive here, since the JSON branch above returns only for arrays and
    // objects.
    if (auto s = as_str()) {
        for (std::size_t i = 0; i < s->size();) {
            std::size_t n = utf8::seq_len(*s, i);
            out.emplace_back(s->substr(i, n));
            // seq_len() returns at least 1, even on malformed bytes, so the loop always advances.
            i += n;
        }
        return out;
    }
    if (is_undefined() || is_none()) return out;
    return fail(ErrorKind::InvalidOperation, fmt::format("cannot iterate over a value of this kind ({})", repr()));
}

// Gives an empty vector for anything that is not a map, so callers check the kind first if the
// difference matters.
std::vector<std::pair<std::string, Value>> Value::items() const {
    std::vector<std::pair<std::string, Value>> out;
    if (auto* m = as_map()) {
        out.reserve(m->size());
        for (const auto& e : *m) out.push_back(e);
    } else if (auto* j = std::get_if<Json>(&v_); j && j->v->is_object()) {
        for (const auto& kv : j->v->get_object()) out.emplace_back(std::string(kv.key()), json_child(&kv.value()));
    }
    return out;
}

namespace {
// Handles NaN and infinity first, because their text has neither a dot nor an "e" and would
// otherwise gain a ".0".
void append_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "nan";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    std::string s = fmt::format("{}", d);
    out += s;
    // Keeps floats distinguishable from integers: "3" becomes "3.0", while "2.5" and "1e+20" are
    // left alone.
    if (s.find_first_of(".eE") == std::string::npos) out += ".0";
}
}  // namespace

void Value::append_to(std::string& out) const {
    switch (kind()) {
        // Undefined prints as nothing at the top level, but repr() spells it out inside lists and
        // maps.
        case Kind::Undefined: return;
        case Kind::None: out += "none"; return;
        case Kind::Bool: out += *as_bool() ? "true" : "false"; return;
        case Kind::Int: out += fmt::format("{}", *as_i64()); return;
        case Kind::UInt: out += fmt::format("{}", *as_u64()); return;
        case Kind::Float: append_float(out, *as_f64()); return;
        case Kind::String: out += *as_str(); return;
        case Kind::List: {
            out += '[';
            std::size_t n = *len();
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out += ", ";
                // Elements go through repr(), so nested strings are quoted: a list of the string a
                // and the float 1 prints as ["a", 1.0].
                out += at(i).repr();
            }
            out += ']';
            return;
        }
        case Kind::Map: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : items()) {
                if (!first) out += ", ";
                first = false;
                out += Value(k).repr();
                out += ": ";
                out += v.repr();
            }
            out += '}';
            return;
        }
        case Kind::Callable: out += "<callable " + as_callable()->name + ">"; return;
        case Kind::Object: out += as_object()->display(); return;
        case Kind::Invalid: out += "<invalid value>"; return;
    }
}

std::string Value::to_string() const {
    std::string out;
    append_to(out);
    return out;
}

// Quotes strings, escaping only the double quote and the backslash; other characters, newlines
// included, pass through unchanged.
std::string Value::repr() const {
    if (auto s = as_str()) {
        std::string out = "\"";
        for (char c : *s) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
        return out;
    }
    if (is_undefined()) return "undefined";
    return to_string();
}

// Native and JSON values of the same kind compare equal when their contents match, because the
// comparison uses the accessors, not the storage.
bool operator==(const Value& a, const Value& b) {
    using K = Value::Kind;
    K ka = a.kind(), kb = b.kind();
    // Numbers compare across kinds, so 1 equals 1.0, but true does not equal 1 because Bool is not
    // a number.
    if (a.is_number() && b.is_number()) {
        if (ka == K::Float || kb == K::Float) return *a.as_f64() == *b.as_f64();
        // At least one side is above the int64 range here. A negative Int has no unsigned form, so
        // it compares unequal.
        if (ka == K::UInt || kb == K::UInt) return a.as_u64() == b.as_u64() && a.as_u64().has_value();
        return *a.as_i64() == *b.as_i64();
    }
    if (ka != kb) return false;
    switch (ka) {
        case K::Undefined:
        case K::None: return true;
        case K::Bool: return *a.as_bool() == *b.as_bool();
        case K::String: return *a.as_str() == *b.as_str();
        case K::List: {
            if (*a.len() != *b.len()) return false;
            for (std::size_t i = 0; i < *a.len(); ++i)
                if (!(a.at(i) == b.at(i))) return false;
            return true;
        }
        case K::Map: {
            if (*a.len() != *b.len()) return false;
            // Order does not matter. With equal sizes and unique keys, finding each key of one map
            // in the other is enough.
            for (const auto& [k, v] : a.items()) {
                auto other = b.get(k);
                if (!other || !(v == *other)) return false;
            }
            return true;
        }
        // Callables and objects compare by identity, not by content.
        case K::Callable: return a.as_callable() == b.as_callable();
        case K::Object: return a.as_object() == b.as_object();
        // Reached by Invalid, which is not equal even to itself.
        default: return false;
    }
}

Map::Map(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) insert(e.first, e.second);
}

// A repeated key replaces the value but keeps its original position: inserting a=3 into {a: 1, b:
// 2} gives {a: 3, b: 2}. The scan is linear, so building a map costs quadratic time in its size.
void Map::insert(std::string key, Value value) {
    for (auto& e : entries_) {
        if (e.first == key) {
            e.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers to the stored entry and must not outlive the map. Null means the key is
// absent.
const Value* Map::find(std::string_view key) const {
    for (const auto& e : entries_)
        if (e.first == key) return &e.second;
    return nullptr;
}

// used_ is sized from the member keywords_, not from the moved-from parameter, so keywords_ must
// be declared before used_.
Args::Args(std::vector<Value> positional, std::vector<std::pair<std::string, Value>> keywords, RenderState* state)
    : positional_(std::move(positional)), keywords_(std::move(keywords)), used_(keywords_.size(), false), state_(state) {}

// A positional argument wins over a keyword of the same name. That keyword then stays unused, so
// reading index 0 as x from a call with (1, x=2) makes finish() report x.
Result<Value> Args::get(std::size_t index, std::string_view name) {
    if (index < positional_.size()) {
        // consumed_ is a high-water mark: reading index 1 also counts index 0 as read.
        consumed_ = std::max(consumed_, index + 1);
        return positional_[index];
    }
    if (auto kw = kwarg(name)) return *kw;
    return fail(ErrorKind::MissingArgument, fmt::format("missing argument `{}`", name));
}

Value Args::get_or(std::size_t index, std::string_view name, Value fallback) {
    if (index < positional_.size()) {
        consumed_ = std::max(consumed_, index + 1);
        return positional_[index];
    }
    if (auto kw = kwarg(name)) return *kw;
    return fallback;
}

// With duplicate names the first is returned and marked, leaving the second for finish() to
// reject.
std::optional<Value> Args::kwarg(std::string_view name) {
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
        if (keywords_[i].first == name) {
            used_[i] = true;
            return keywords_[i].second;
        }
    }
    return std::nullopt;
}

std::vector<Value> Args::rest(std::size_t index) {
    std::vector<Value> out;
    for (std::size_t i = index; i < positional_.size(); ++i) out.push_back(positional_[i]);
    // Marks all positional arguments as read, including any before index that were not fetched.
    consumed_ = std::max(consumed_, positional_.size());
    return out;
}

// Hands over the keywords not yet read, so named parameters must be fetched first or they end up
// in this result as well.
std::vector<std::pair<std::string, Value>> Args::take_keywords() {
    std::vector<std::pair<std::string, Value>> out;
    for (std::size_t i = 0; i < keywords_.size(); ++i) {
        if (!used_[i]) {
            used_[i] = true;
            out.push_back(keywords_[i]);
        }
    }
    return out;
}

// Positional leftovers are reported before keyword ones, and the count in the message is the total
// passed, not the surplus.
Result<void> Args::finish(std::string_view callee) const {
    if (consumed_ < positional_.size())
        return fail(ErrorKind::TooManyArguments, fmt::format("too many arguments for `{}` ({} given)", callee, positional_.size()));
    for (std::size_t i = 0; i < keywords_.size(); ++i)
        if (!used_[i])
            return fail(ErrorKind::UnknownKeywordArgument,
                        fmt::format("unexpected keyword argument `{}` for `{}`", keywords_[i].first, callee));
    return {};
}

// Appends to out, so text must not be a view into out: the reserve may move its buffer. Text that
// is already escaped gets escaped again, turning "&lt;" into "&amp;lt;". Working byte by byte
// leaves multi-byte UTF-8 intact, since its bytes never match these ASCII characters.
void escape_html_into(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            case '/': out += "&#x2f;"; break;
            default: out += c;
        }
    }
}

std::string escape_html(std::string_view text) {
    std::string out;
    escape_html_into(out, text);
    return out;
}

}  // namespace tmpl
