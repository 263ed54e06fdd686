#pragma once
// Template values. Copies are cheap: strings, lists, maps and callables are shared and immutable once built,
// and a value taken from a Boost.JSON document points into that document instead of copying it.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tmpl/error.hpp"

namespace tmpl {

class Value;
class Map;
class Args;
using List = std::vector<Value>;
using Function = std::function<Result<Value>(Args&)>;

struct Callable {
    std::string name;
    Function fn;
};

// A value with behaviour of its own (the loop variable, namespaces): attributes are looked up by name.
class Object {
public:
    virtual ~Object() = default;
    virtual std::optional<Value> attr(std::string_view name) const = 0;
    // Only namespaces accept assignment; everything else refuses it.
    virtual bool set_attr(std::string_view name, Value value);
    virtual std::string display() const;
};

class Value {
public:
    enum class Kind { Undefined, None, Bool, Int, UInt, Float, String, List, Map, Callable, Object, Invalid };

    Value() = default;  // undefined
    Value(std::nullptr_t) : v_(Null{}) {}
    Value(bool b) : v_(b) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
    Value(unsigned long i) { set_unsigned(i); }
    Value(unsigned long long i) { set_unsigned(i); }
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(Str{std::make_shared<const std::string>(std::move(s)), false}) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(const char* s) : Value(std::string(s)) {}
    Value(List list) : v_(std::make_shared<const List>(std::move(list))) {}
    Value(Map map);
    Value(Callable c) : v_(std::make_shared<const Callable>(std::move(c))) {}
    Value(std::shared_ptr<Object> o) : v_(std::move(o)) {}

    static Value none() { return Value(nullptr); }
    static Value safe(std::string s);
    static Value function(std::string name, Function fn) { return Value(Callable{std::move(name), std::move(fn)}); }
    // A value that makes every render touching it fail, for data that could not be turned into a value.
    static Value invalid(std::string reason);
    // Boost.JSON bridge: the document is shared, never copied; nested values point into it.
    static Value from_json(std::shared_ptr<const boost::json::value> doc);
    static Value from_json(boost::json::value&& doc);
    static Value from_json(const boost::json::value& doc);

    Kind kind() const;
    bool is_undefined() const { return std::holds_alternative<std::monostate>(v_); }
    bool is_none() const { return kind() == Kind::None; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_number() const;
    bool is_safe() const;
    bool is_invalid() const { return std::holds_alternative<Invalid>(v_); }
    std::string_view invalid_reason() const;

    std::optional<bool> as_bool() const;
    std::optional<std::string_view> as_str() const;
    std::optional<std::int64_t> as_i64() const;
    std::optional<std::uint64_t> as_u64() const;
    std::optional<double> as_f64() const;
    const Callable* as_callable() const;
    Object* as_object() const;
    const List* as_list() const;  // own lists only; use len()/at() to cover JSON arrays too
    const Map* as_map() const;    // own maps only; use get()/items() to cover JSON objects too

    bool truthy() const;
    // Elements of a list, keys of a map, or characters of a string; nullopt for anything else.
    std::optional<std::size_t> len() const;
    Value at(std::size_t index) const;                     // list element or undefined
    std::optional<Value> get(std::string_view key) const;  // map entry or object attribute
    // Every element as a list: list items, map keys, string characters. Fails for other kinds.
    Result<List> iterate() const;
    // Map entries in order as (key, value); empty for non-maps.
    std::vector<std::pair<std::string, Value>> items() const;

    // The text a template prints: strings unchanged, none as "none", true as "true", undefined as "".
    std::string to_string() const;
    void append_to(std::string& out) const;
    // The form used inside printed lists and maps (strings quoted).
    std::string repr() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    struct Null {};
    struct Str {
        std::shared_ptr<const std::string> s;
        bool safe;
    };
    struct Json {
        std::shared_ptr<const boost::json::value> root;
        const boost::json::value* v;
    };
    struct Invalid {
        std::shared_ptr<const std::string> reason;
    };
    void set_unsigned(std::uint64_t u);
    Value json_child(const boost::json::value* v) const;

    std::variant<std::monostate, Null, bool, std::int64_t, std::uint64_t, double, Str, std::shared_ptr<const List>,
                 std::shared_ptr<const Map>, std::shared_ptr<const Callable>, std::shared_ptr<Object>, Json, Invalid>
        v_;
};

// An insertion-ordered map with string keys. Inserting an existing key replaces its value in place.
class Map {
public:
    using Entry = std::pair<std::string, Value>;
    Map() = default;
    Map(std::initializer_list<Entry> entries);
    void insert(std::string key, Value value);
    const Value* find(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

// Arguments of one call of a function, filter, test or macro. Callees take what they need; the engine then
// refuses the call when a positional argument was left over or a keyword argument was never looked at.
class RenderState;
class Args {
public:
    Args(std::vector<Value> positional, std::vector<std::pair<std::string, Value>> keywords, RenderState* state = nullptr);

    std::size_t size() const { return positional_.size(); }
    // Required argument at position `index`, or given by keyword `name`.
    Result<Value> get(std::size_t index, std::string_view name);
    // Optional argument at position `index` or by keyword `name`, else `fallback`.
    Value get_or(std::size_t index, std::string_view name, Value fallback);
    // Keyword-only argument.
    std::optional<Value> kwarg(std::string_view name);
    // Positional arguments from `index` on (for variadic callees).
    std::vector<Value> rest(std::size_t index);
    // Keyword arguments not taken yet (for macros that collect them).
    std::vector<std::pair<std::string, Value>> take_keywords();
    Result<void> finish(std::string_view callee) const;

    // Whether the calling template escapes its output; filters that build HTML follow it.
    bool autoescape() const;
    RenderState* state() const { return state_; }

private:
    std::vector<Value> positional_;
    std::vector<std::pair<std::string, Value>> keywords_;
    std::vector<bool> used_;
    std::size_t consumed_ = 0;
    RenderState* state_;
};

// HTML escaping of & < > " ' and /.
void escape_html_into(std::string& out, std::string_view text);
std::string escape_html(std::string_view text);

}  // namespace tmpl
