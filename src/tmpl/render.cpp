// The evaluator: expressions yield values, statements append to the output.

#include "tmpl/render.hpp"

#include <fmt/format.h>

#include <cmath>

#include "tmpl/utf8.hpp"

namespace tmpl {

namespace {

// Evaluates a compiled template: render_template collects blocks up the `extends` chain, then
// render_body runs a tree of nodes that get values through eval_at and write text through emit or
// nested bodies. A Ctx travels with each call and carries the current scope, the template being
// run, the block chains and a RenderShared whose depth counter limits nesting. Scopes are Frames
// linked to their parents: reads climb the links, while writes stay in the innermost frame. Errors
// come back as return values and take their location from the first locate call that sees them.
// Macros, `super` and `caller` are closures that render a body later, so what they capture decides
// which scope and template they run with.
constexpr int kMaxDepth = 200;  // nested includes and macro calls; catches runaway recursion
// Counts steps from child to parent, so a chain may hold 64 parents; it also ends a template
// cycle, which would otherwise loop forever in render_template.
constexpr int kMaxExtends = 64;

using K = Value::Kind;

std::unexpected<Error> fail_at(ErrorKind kind, std::string msg, const Ctx& ctx, std::size_t line) {
    return std::unexpected(locate(Error(kind, std::move(msg)), ctx, line));
}

// Evaluates and attaches this node's location to an error that has none yet.
Result<Value> eval_at(const Expr& e, Ctx& ctx) {
    // The innermost eval_at sees a failure first, so its line is the one reported; outer calls
    // pass the located error on unchanged.
    auto r = e.eval(ctx);
    if (!r) return std::unexpected(locate(std::move(r.error()), ctx, e.line));
    return r;
}

// An invalid value is an ordinary value until something reads it. The lookups pass what they find
// through here, so its stored reason surfaces at the line that used it.
Result<Value> check_valid(Value v, const Ctx& ctx, std::size_t line) {
    if (v.is_invalid()) return fail_at(ErrorKind::InvalidValue, fmt::format("invalid value: {}", v.invalid_reason()), ctx, line);
    return v;
}

// Evaluates positionals before keywords, each from left to right, and stops at the first error.
// `leading` goes in front of the written arguments, which is how filters and tests receive their
// subject. The Args keep the address of ctx as their state, so they must not outlive it;
// Args::autoescape and macros cast that state back to a Ctx.
Result<Args> eval_args(const CallArgs& a, Ctx& ctx, std::vector<Value> leading = {}) {
    std::vector<Value> pos = std::move(leading);
    for (const auto& e : a.positional) {
        auto v = eval_at(*e, ctx);
        if (!v) return std::unexpected(v.error());
        pos.push_back(std::move(*v));
    }
    std::vector<std::pair<std::string, Value>> kw;
    for (const auto& [name, e] : a.keywords) {
        auto v = eval_at(*e, ctx);
        if (!v) return std::unexpected(v.error());
        kw.emplace_back(name, std::move(*v));
    }
    return Args(std::move(pos), std::move(kw), &ctx);
}

// Escapes only when the current template asks for it and the value is not already marked safe. The
// string case works on the view directly and so avoids building a copy with to_string.
void emit(const Value& v, const Ctx& ctx, std::string& out) {
    if (ctx.tpl->autoescape && !v.is_safe()) {
        if (auto s = v.as_str()) escape_html_into(out, *s);
        else escape_html_into(out, v.to_string());
    } else {
        v.append_to(out);
    }
}

// Text rendered with autoescape on was already escaped piece by piece in emit. Marking it safe
// stops a second pass when the result is printed, which would turn `&lt;` into `&amp;lt;`.
Value wrap_output(std::string s, const Ctx& ctx) { return ctx.tpl->autoescape ? Value::safe(std::move(s)) : Value(std::move(s)); }

// ---- arithmetic

std::optional<__int128> as_int128(const Value& v) {
    // Signed and unsigned 64-bit values both fit in 128 bits, so mixed operands need no special
    // case. A bool counts as 0 or 1; a float gives nullopt, which sends the caller down the double
    // path.
    if (auto k = v.kind(); k == K::Int) return *v.as_i64();
    if (v.kind() == K::UInt) return *v.as_u64();
    if (v.kind() == K::Bool) return *v.as_bool() ? 1 : 0;
    return std::nullopt;
}

// Tries the signed type first, so an unsigned result appears only above INT64_MAX: 5 comes back as
// long long, 2^63 as unsigned long long, and 2^64 is an overflow error.
Result<Value> from_int128(__int128 r) {
    if (r >= INT64_MIN && r <= INT64_MAX) return Value(static_cast<long long>(r));
    if (r >= 0 && r <= static_cast<__int128>(UINT64_MAX)) return Value(static_cast<unsigned long long>(r));
    return fail(ErrorKind::InvalidOperation, "integer overflow");
}

bool numeric(const Value& v) { return v.is_number() || v.kind() == K::Bool; }

// Gives the remainder the sign of the divisor, as the integer `%` does. For -7.5 and 2, fmod
// yields -1.5, the signs differ, and adding 2 gives 0.5.
double floor_mod(double a, double b) {
    double m = std::fmod(a, b);
    if (m != 0 && ((m < 0) != (b < 0))) m += b;
    return m;
}

// Tries string and list joining first, then exact integer arithmetic, then doubles. Errors leave
// here without a location, which BinaryExpr::eval adds.
Result<Value> arith(const std::string& op, const Value& a, const Value& b) {
    if (op == "+") {
        if (auto sa = a.as_str(), sb = b.as_str(); sa && sb) {
            std::string s(*sa);
            s += *sb;
            // The sum is marked safe only if both sides are. Otherwise the whole string stays
            // unmarked and is escaped on output, unlike `~`, which escapes just the unmarked side.
            return (a.is_safe() && b.is_safe()) ? Value::safe(std::move(s)) : Value(std::move(s));
        }
        // A list joins only with another list; a mixed pair falls through to the numeric check and
        // fails there.
        if (a.kind() == K::List && b.kind() == K::List) {
            auto la = a.iterate(), lb = b.iterate();
            la->insert(la->end(), lb->begin(), lb->end());
            return Value(std::move(*la));
        }
    }
    if (!numeric(a) || !numeric(b))
        return fail(ErrorKind::InvalidOperation, fmt::format("unsupported operand kinds for `{}`: {} and {}", op, a.repr(), b.repr()));
    auto ia = as_int128(a), ib = as_int128(b);
    // `/` skips the integer branch, so division always gives a float: 7 / 2 is 3.5 and 6 / 2 is
    // 3.0.
    if (ia && ib && op != "/") {
        __int128 x = *ia, y = *ib;
        if (op == "+") return from_int128(x + y);
        if (op == "-") return from_int128(x - y);
        if (op == "*") {
            if (x != 0 && (y > INT64_MAX * static_cast<__int128>(4) || y < INT64_MIN * static_cast<__int128>(4) ||
                           x > INT64_MAX * static_cast<__int128>(4) || x < INT64_MIN * static_cast<__int128>(4)))
                return fail(ErrorKind::InvalidOperation, "integer overflow");
            return from_int128(x * y);
        }
        if (y == 0 && (op == "//" || op == "%")) return fail(ErrorKind::InvalidOperation, "division by zero");
        if (op == "//") {
            // C++ division truncates toward zero, while `//` rounds down. For -7 // 2, q starts at
            // -3 with remainder -1; the signs differ, so q becomes -4.
            __int128 q = x / y;
            if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
            return from_int128(q);
        }
        if (op == "%") {
            // Matches the rounding of `//`, so that q * y + m gives x again: -7 % 2 starts at -1
            // and becomes 1, and 7 % -2 starts at 1 and becomes -1.
            __int128 m = x % y;
            if (m != 0 && ((m < 0) != (y < 0))) m += y;
            return from_int128(m);
        }
        if (op == "**") {
            // A negative exponent leaves the integer branch and is computed by std::pow below, so
            // 2 ** -1 is 0.5.
            if (y >= 0) {
                __int128 r = 1;
                for (__int128 k = 0; k < y; ++k) {
                    r *= x;
                    if (r > static_cast<__int128>(UINT64_MAX) || r < INT64_MIN)
                        return fail(ErrorKind::InvalidOperation, "integer overflow");
                    if (r == 0 || r == 1) break;
                }
                return from_int128(r);
            }
        }
    }
    double x = *a.as_f64(), y = *b.as_f64();
    if (a.kind() == K::Bool) x = *a.as_bool() ? 1 : 0;
    if (b.kind() == K::Bool) y = *b.as_bool() ? 1 : 0;
    if (op == "+") return Value(x + y);
    if (op == "-") return Value(x - y);
    if (op == "*") return Value(x * y);
    if (op == "**") return Value(std::pow(x, y));
    // Sits after the operators that accept a zero right side. Integer `/` arrives here too, so 1 /
    // 0 is caught by this check and not by the integer one.
    if (y == 0) return fail(ErrorKind::InvalidOperation, "division by zero");
    if (op == "/") return Value(x / y);
    if (op == "//") return Value(std::floor(x / y));
    if (op == "%") return Value(floor_mod(x, y));
    return fail(ErrorKind::InvalidOperation, fmt::format("unknown operator `{}`", op));
}

}  // namespace

// Orders two values for comparisons and sorting: numbers numerically, strings bytewise, lists by element.
Result<int> compare_values(const Value& a, const Value& b) {
    if (numeric(a) && numeric(b)) {
        auto ia = as_int128(a), ib = as_int128(b);
        // Comparing in 128 bits keeps mixed signs right: -1 sorts below 18446744073709551615,
        // where a conversion to unsigned would make the two equal.
        if (ia && ib) return *ia < *ib ? -1 : *ia > *ib ? 1 : 0;
        double x = *a.as_f64(), y = *b.as_f64();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    // Two strings compare by their bytes; a string against a number reaches the error at the end,
    // as no conversion is tried.
    if (auto sa = a.as_str(), sb = b.as_str(); sa && sb) {
        int c = sa->compare(*sb);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.kind() == K::List && b.kind() == K::List) {
        std::size_t n = std::min(*a.len(), *b.len());
        for (std::size_t i = 0; i < n; ++i) {
            auto c = compare_values(a.at(i), b.at(i));
            // The first unequal pair decides the order, and an incomparable pair ends the whole
            // comparison with its error.
            if (!c || *c != 0) return c;
        }
        // All shared positions were equal, so the shorter list comes first: [1, 2] sorts before
        // [1, 2, 0].
        return *a.len() < *b.len() ? -1 : *a.len() > *b.len() ? 1 : 0;
    }
    return fail(ErrorKind::InvalidOperation, fmt::format("cannot compare {} with {}", a.repr(), b.repr()));
}

// Means a substring search for a string, a key lookup for a map and an element search for a list;
// other containers are an error.
Result<bool> contains(const Value& container, const Value& item) {
    if (auto s = container.as_str()) {
        auto needle = item.as_str();
        if (!needle) return fail(ErrorKind::InvalidOperation, "`in` a string needs a string on the left");
        // An empty needle is found at position 0, so the empty string is `in` every string.
        return s->find(*needle) != std::string_view::npos;
    }
    if (container.kind() == K::Map) {
        auto key = item.as_str();
        // An item that is not a string gives false here, not an error, whereas the string case
        // above rejects it.
        return key && container.get(*key).has_value();
    }
    if (container.kind() == K::List) {
        // Elements are matched with ==, which yields a plain bool, so a list of mixed kinds can be
        // searched without the errors compare_values gives.
        std::size_t n = *container.len();
        for (std::size_t i = 0; i < n; ++i)
            if (container.at(i) == item) return true;
        return false;
    }
    return fail(ErrorKind::InvalidOperation, fmt::format("cannot test membership in {}", container.repr()));
}

// Does nothing to an error that already has a location, so callers can apply it at every level. A
// line the error already carries is kept, and a missing template leaves the name empty.
Error locate(Error e, const Ctx& ctx, std::size_t line) {
    if (!e.located()) {
        e.template_name = ctx.tpl ? ctx.tpl->name : std::string();
        if (e.line == 0) e.line = line;
    }
    return e;
}

// Calls the function first and checks the arguments with finish afterwards, when the function has
// read what it wants. A finish error replaces the function's result; a failed call returns at once
// and skips the check.
Result<Value> invoke(const Callable& c, Args& args) {
    auto r = c.fn(args);
    if (!r) return r;
    if (auto f = args.finish(c.name); !f) return std::unexpected(f.error());
    return r;
}

bool Args::autoescape() const {
    // The state must be a Ctx or null, because the cast cannot check it. Null reads as escaping
    // off.
    auto* ctx = static_cast<const Ctx*>(state_);
    return ctx && ctx->tpl && ctx->tpl->autoescape;
}

// Walks from this frame outward, so an inner name hides an outer one. The pointer refers to the
// frame's own storage: a later set of the same name changes the value behind it, so use it at once
// or copy it.
const Value* Frame::find(std::string_view name) const {
    for (const Frame* f = this; f; f = f->parent_.get()) {
        for (const auto& [k, v] : f->vars_)
            if (k == name) return &v;
    }
    return nullptr;
}

// Searches this frame alone. Setting a name that exists in an outer frame creates a new variable
// here that hides the outer one, which is why a plain `set` in a loop body has no effect after the
// loop.
void Frame::set(std::string_view name, Value value) {
    for (auto& [k, v] : vars_) {
        if (k == name) {
            v = std::move(value);
            return;
        }
    }
    vars_.emplace_back(std::string(name), std::move(value));
}

// Runs the nodes in order in the given ctx without opening a scope. On an error, the text already
// appended to `out` stays there.
Result<void> render_body(const Body& body, Ctx& ctx, std::string& out) {
    for (const auto& n : body) {
        auto r = n->render(ctx, out);
        if (!r) return std::unexpected(locate(std::move(r.error()), ctx, n->line));
    }
    return {};
}

// Climbs from the given template to the topmost parent, running each child's body for its side
// effects only, and renders real output from the template that extends nothing. The `parent` frame
// lets an included template read its includer's variables, while its own go into a new root frame.
Result<void> render_template(RenderShared& shared, const CompiledTemplate& tpl, std::shared_ptr<Frame> parent, std::string& out) {
    BlockChains chains;
    std::vector<std::shared_ptr<const CompiledTemplate>> keep;  // parents stay alive while their blocks render
    auto root = std::make_shared<Frame>(std::move(parent));
    const CompiledTemplate* cur = &tpl;
    for (int hops = 0;; ++hops) {
        // The child's blocks are added before its parent's, so entry 0 of a chain is the most
        // derived version and each next entry is what `super` reaches.
        for (const auto& [name, node] : cur->blocks) chains[name].push_back({node, cur});
        Ctx c;
        c.shared = &shared;
        // One root frame serves the whole chain, so a variable or macro set at the top level of a
        // child is visible in the parent's layout.
        c.frame = root;
        c.tpl = cur;
        c.blocks = &chains;
        // Child mode keeps blocks silent during the first pass; they are reached later through the
        // chains, at the place where the parent puts them.
        c.child_mode = cur->has_extends;
        if (!cur->has_extends) return render_body(cur->body, c, out);
        // Text outside blocks in a child is thrown away, but the body still has to run, because it
        // is what reaches the `extends` node and fills c.parent.
        std::string discard;
        if (auto r = render_body(cur->body, c, discard); !r) return r;
        if (!c.parent) {
            // `extends` sat in a branch that was not taken: the template stands alone.
            c.child_mode = false;
            return render_body(cur->body, c, out);
        }
        // Tested after the parent is known, so a template at the limit that extends nothing still
        // renders.
        if (hops >= kMaxExtends) return fail_at(ErrorKind::InvalidOperation, "too many levels of `extends`", c, 0);
        keep.push_back(c.parent);
        cur = c.parent.get();
    }
}

// ---- expressions

Result<Value> NameExpr::eval(Ctx& ctx) const {
    // Local frames come first, then the render context, then the environment's globals, so a
    // template variable can hide a global. A name found nowhere is an undefined value and not an
    // error; the code that uses it decides.
    if (const Value* v = ctx.frame ? ctx.frame->find(name) : nullptr) return check_valid(*v, ctx, line);
    if (auto v = ctx.shared->context.get(name)) return check_valid(std::move(*v), ctx, line);
    if (const Value* g = ctx.shared->env->global(name)) return *g;
    return Value();
}

Result<Value> ListExpr::eval(Ctx& ctx) const {
    List out;
    out.reserve(items.size());
    for (const auto& e : items) {
        auto v = eval_at(*e, ctx);
        if (!v) return v;
        out.push_back(std::move(*v));
    }
    return Value(std::move(out));
}

Result<Value> MapExpr::eval(Ctx& ctx) const {
    Map out;
    for (const auto& [ke, ve] : entries) {
        auto k = eval_at(*ke, ctx);
        if (!k) return k;
        auto v = eval_at(*ve, ctx);
        if (!v) return v;
        // Map keys are strings, so other keys are stored in their printed form: {1: 'a'} has the
        // key "1", and ItemExpr converts an integer index on a map the same way.
        out.insert(k->as_str() ? std::string(*k->as_str()) : k->to_string(), std::move(*v));
    }
    return Value(std::move(out));
}

namespace {
// Rebuilds a readable path for error messages: a name gets backquotes and each attribute is added
// with a dot, while other expressions become "value".
std::string describe_expr(const Expr& e) {
    if (auto* n = dynamic_cast<const NameExpr*>(&e)) return "`" + n->name + "`";
    if (auto* a = dynamic_cast<const AttrExpr*>(&e)) return describe_expr(*a->object) + "." + a->name;
    return "value";
}
}  // namespace

Result<Value> AttrExpr::eval(Ctx& ctx) const {
    auto obj = eval_at(*object, ctx);
    if (!obj) return obj;
    // One missing step is tolerated and the next is not. With a map `user` that lacks x, `user.x`
    // is undefined, but `user.x.y` fails with "`user`.x is undefined (looking up `y`)".
    if (obj->is_undefined())
        return fail_at(ErrorKind::UndefinedValue, fmt::format("{} is undefined (looking up `{}`)", describe_expr(*object), name), ctx,
                       line);
    auto v = obj->get(name);
    if (!v) return Value();
    return check_valid(std::move(*v), ctx, line);
}

// Accepts a string key or an integer index. A missing key, an index out of range or an index of
// another kind gives undefined; only indexing into something undefined is an error.
Result<Value> ItemExpr::eval(Ctx& ctx) const {
    auto obj = eval_at(*object, ctx);
    if (!obj) return obj;
    auto idx = eval_at(*index, ctx);
    if (!idx) return idx;
    if (obj->is_undefined())
        return fail_at(ErrorKind::UndefinedValue, fmt::format("{} is undefined (indexing)", describe_expr(*object)), ctx, line);
    if (auto key = idx->as_str()) {
        auto v = obj->get(*key);
        return v ? check_valid(std::move(*v), ctx, line) : Result<Value>(Value());
    }
    if (auto i = idx->as_i64()) {
        auto n = obj->len();
        // An integer on a map is looked up as text, so m[1] finds the key "1". A value without a
        // length gives undefined.
        if (!n || obj->kind() == K::Map) {
            if (obj->kind() == K::Map) {
                auto v = obj->get(idx->to_string());
                return v ? *v : Value();
            }
            return Value();
        }
        // Negative indexes count from the end: with three items, -1 becomes 2, while -4 becomes -1
        // and is rejected on the next line.
        std::int64_t k = *i < 0 ? *i + static_cast<std::int64_t>(*n) : *i;
        if (k < 0 || static_cast<std::size_t>(k) >= *n) return Value();
        if (auto s = obj->as_str()) {
            // k counts characters, not bytes, so it is turned into a byte offset and the whole
            // UTF-8 sequence found there is returned.
            std::size_t b = utf8::offset_of(*s, static_cast<std::size_t>(k));
            return Value(s->substr(b, utf8::seq_len(*s, b)));
        }
        return check_valid(obj->at(static_cast<std::size_t>(k)), ctx, line);
    }
    return Value();
}

// Turns the three optional bounds into a start, an end and a step, and picks elements from the
// iterated object. Bounds past either end are clipped and never fail; a non-integer bound or a
// zero step does.
Result<Value> SliceExpr::eval(Ctx& ctx) const {
    auto obj = eval_at(*object, ctx);
    if (!obj) return obj;
    auto bound = [&](const ExprPtr& e) -> Result<std::optional<std::int64_t>> {
        if (!e) return std::optional<std::int64_t>();
        auto v = eval_at(*e, ctx);
        if (!v) return std::unexpected(v.error());
        // A bound of none counts as left out, so a template can pass a variable that may be none.
        if (v->is_none()) return std::optional<std::int64_t>();
        auto i = v->as_i64();
        if (!i) return fail_at(ErrorKind::InvalidOperation, "slice bounds must be integers", ctx, line);
        return std::optional<std::int64_t>(*i);
    };
    auto b0 = bound(start), b1 = bound(stop), b2 = bound(step);
    if (!b0) return std::unexpected(b0.error());
    if (!b1) return std::unexpected(b1.error());
    if (!b2) return std::unexpected(b2.error());
    std::int64_t st = b2->value_or(1);
    if (st == 0) return fail_at(ErrorKind::InvalidOperation, "slice step cannot be zero", ctx, line);
    auto items = obj->iterate();
    if (!items) return std::unexpected(locate(items.error(), ctx, line));
    auto n = static_cast<std::int64_t>(items->size());
    // Adds n to a negative bound, then clips it to where the walk may begin or end: 0 to n going
    // forward, -1 to n - 1 going backward. With three items, [1:10] stops at 3.
    auto norm = [&](std::optional<std::int64_t> v, std::int64_t dflt) {
        if (!v) return dflt;
        std::int64_t x = *v < 0 ? *v + n : *v;
        return st > 0 ? std::clamp<std::int64_t>(x, 0, n) : std::clamp<std::int64_t>(x, -1, n - 1);
    };
    // The default end for a backward walk is -1, one place before the first item, so [::-1] over
    // five items visits 4 down to 0. The default skips the negative adjustment, which would turn
    // -1 into 4.
    std::int64_t lo = norm(*b0, st > 0 ? 0 : n - 1), hi = norm(*b1, st > 0 ? n : -1);
    List out;
    for (std::int64_t i = lo; st > 0 ? i < hi : i > hi; i += st) out.push_back((*items)[static_cast<std::size_t>(i)]);
    // A string is sliced through its iterated elements and joined again, so the result is a string
    // and not a list.
    if (obj->is_string()) {
        std::string s;
        for (const auto& c : out) s += *c.as_str();
        return Value(std::move(s));
    }
    return Value(std::move(out));
}

namespace {
// The few methods templates commonly call on maps and strings.
std::optional<Result<Value>> call_method(const Value& obj, std::string_view name, Args& args) {
    // The outer optional tells "no such method" apart from a method that ran and failed, so the
    // caller knows whether to go on looking.
    if (obj.kind() == K::Map) {
        if (name == "items") {
            List out;
            for (auto& [k, v] : obj.items()) out.push_back(Value(List{Value(k), v}));
            return Result<Value>(Value(std::move(out)));
        }
        if (name == "keys") {
            List out;
            for (auto& [k, v] : obj.items()) out.emplace_back(k);
            return Result<Value>(Value(std::move(out)));
        }
        if (name == "values") {
            List out;
            for (auto& [k, v] : obj.items()) out.push_back(v);
            return Result<Value>(Value(std::move(out)));
        }
        if (name == "get") {
            auto key = args.get(0, "key");
            if (!key) return Result<Value>(std::unexpected(key.error()));
            Value dflt = args.get_or(1, "default", Value::none());
            // A key that is not a string counts as missing and gives the default, which is none
            // unless the caller passes one.
            auto v = key->as_str() ? obj.get(*key->as_str()) : std::nullopt;
            return Result<Value>(v ? *v : dflt);
        }
    }
    if (auto s = obj.as_str()) {
        if (name == "startswith" || name == "endswith") {
            auto a = args.get(0, "prefix");
            if (!a) return Result<Value>(std::unexpected(a.error()));
            auto p = a->as_str();
            if (!p) return Result<Value>(fail(ErrorKind::BadArgument, fmt::format("`{}` needs a string", name)));
            return Result<Value>(Value(name == "startswith" ? s->starts_with(*p) : s->ends_with(*p)));
        }
        if (name == "split") {
            Value sep = args.get_or(0, "sep", Value::none());
            List out;
            std::string_view text = *s;
            // A given separator keeps empty fields: "a,,b" split on "," gives "a", "" and "b", and
            // a trailing comma adds a last empty field. A missing or empty separator splits on
            // whitespace instead.
            if (auto d = sep.as_str(); d && !d->empty()) {
                std::size_t from = 0;
                while (true) {
                    auto at = text.find(*d, from);
                    out.emplace_back(text.substr(from, at == std::string_view::npos ? at : at - from));
                    if (at == std::string_view::npos) break;
                    from = at + d->size();
                }
            } else {
                std::size_t i = 0;
                while (i < text.size()) {
                    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
                    std::size_t b = i;
                    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
                    // Runs of whitespace count as one separator, and this test drops the empty
                    // piece left after trailing blanks, so " a  b " gives just "a" and "b".
                    if (i > b) out.emplace_back(text.substr(b, i - b));
                }
            }
            return Result<Value>(Value(std::move(out)));
        }
    }
    return std::nullopt;
}
}  // namespace

Result<Value> CallExpr::eval(Ctx& ctx) const {
    // `x.name(...)` is first tried as a method. A callable stored under that name wins over the
    // built-in one, but a plain value does not: a map with a number under "items" still answers
    // `.items()`.
    if (auto* attr = dynamic_cast<const AttrExpr*>(callee.get())) {
        auto obj = eval_at(*attr->object, ctx);
        if (!obj) return obj;
        auto member = obj->is_undefined() ? std::nullopt : obj->get(attr->name);
        if (!member || !member->as_callable()) {
            auto args_r = eval_args(args, ctx);
            if (!args_r) return std::unexpected(args_r.error());
            // When no method matches, control goes on to the general path below, which reports the
            // callee as undefined or not callable.
            if (auto m = call_method(*obj, attr->name, *args_r)) {
                if (!*m) return std::unexpected(locate(m->error(), ctx, line));
                if (auto f = args_r->finish(attr->name); !f) return std::unexpected(locate(f.error(), ctx, line));
                return *m;
            }
        }
    }
    auto fn = eval_at(*callee, ctx);
    if (!fn) return fn;
    const Callable* c = fn->as_callable();
    if (!c) {
        // An undefined callee is reported as an unknown function, so a misspelt name can be told
        // apart from calling a value such as a number.
        return fail_at(fn->is_undefined() ? ErrorKind::UnknownFunction : ErrorKind::InvalidOperation,
                       fmt::format("{} is not callable", describe_expr(*callee)), ctx, line);
    }
    auto a = eval_args(args, ctx);
    if (!a) return std::unexpected(a.error());
    auto r = invoke(*c, *a);
    if (!r) return std::unexpected(locate(std::move(r.error()), ctx, line));
    return r;
}

Result<Value> FilterExpr::eval(Ctx& ctx) const {
    // The name is looked up before the base is evaluated, so an unknown filter is reported ahead
    // of any error in its input.
    const Function* f = ctx.shared->env->filter(name);
    if (!f) return fail_at(ErrorKind::UnknownFilter, fmt::format("unknown filter `{}`", name), ctx, line);
    auto v = eval_at(*base, ctx);
    if (!v) return v;
    // The filtered value becomes the first positional argument, so a filter is an ordinary
    // function whose argument 0 is its input.
    auto a = eval_args(args, ctx, {std::move(*v)});
    if (!a) return std::unexpected(a.error());
    Callable c{name, *f};
    auto r = invoke(c, *a);
    if (!r) return std::unexpected(locate(std::move(r.error()), ctx, line));
    return r;
}

Result<Value> TestExpr::eval(Ctx& ctx) const {
    const Function* t = ctx.shared->env->test(name);
    if (!t) return fail_at(ErrorKind::UnknownTest, fmt::format("unknown test `{}`", name), ctx, line);
    auto v = base->eval(ctx);  // an undefined name is fine here: `is defined` asks exactly that
    if (!v) return std::unexpected(locate(std::move(v.error()), ctx, line));
    auto a = eval_args(args, ctx, {std::move(*v)});
    if (!a) return std::unexpected(a.error());
    Callable c{name, *t};
    auto r = invoke(c, *a);
    if (!r) return std::unexpected(locate(std::move(r.error()), ctx, line));
    // Comparing with `negated` flips the answer for `is not`: a false result with negated set
    // gives true.
    return Value(r->truthy() != negated);
}

Result<Value> UnaryExpr::eval(Ctx& ctx) const {
    auto v = eval_at(*operand, ctx);
    if (!v) return v;
    if (op == "not") return Value(!v->truthy());
    if (!numeric(*v)) return fail_at(ErrorKind::InvalidOperation, fmt::format("cannot apply unary `{}` to {}", op, v->repr()), ctx, line);
    // Unary plus returns the operand as it is, so a bool stays a bool.
    if (op == "+") return v;
    // Negating in 128 bits handles both ends of the range: minus 2^63 fits the signed type, and
    // negating that gives 2^63 as an unsigned value. A bool becomes 0 or -1.
    if (auto i = as_int128(*v)) {
        auto r = from_int128(-*i);
        if (!r) return std::unexpected(locate(r.error(), ctx, line));
        return r;
    }
    return Value(-*v->as_f64());
}

Result<Value> BinaryExpr::eval(Ctx& ctx) const {
    auto a = eval_at(*lhs, ctx);
    if (!a) return a;
    // `and` and `or` return one of the operands, not a bool, and evaluate the right side only when
    // needed: '' or 'x' gives 'x', so `or` can supply a fallback.
    if (op == "and") return a->truthy() ? eval_at(*rhs, ctx) : a;
    if (op == "or") return a->truthy() ? a : eval_at(*rhs, ctx);
    auto b = eval_at(*rhs, ctx);
    if (!b) return b;
    Result<Value> r = Value();
    if (op == "==") return Value(*a == *b);
    if (op == "!=") return Value(!(*a == *b));
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
        auto c = compare_values(*a, *b);
        if (!c) return std::unexpected(locate(c.error(), ctx, line));
        bool res = op == "<" ? *c < 0 : op == ">" ? *c > 0 : op == "<=" ? *c <= 0 : *c >= 0;
        return Value(res);
    }
    if (op == "in" || op == "not in") {
        // The operands swap places: the container is on the right in the template but comes first
        // in contains.
        auto c = contains(*b, *a);
        if (!c) return std::unexpected(locate(c.error(), ctx, line));
        // For `not in`, op == "in" is false, so a missing item (false) compares equal and yields
        // true.
        return Value(*c == (op == "in"));
    }
    if (op == "~") {
        // With escaping on, joining a safe string keeps it safe and escapes the other side.
        bool safe = ctx.tpl->autoescape && (a->is_safe() || b->is_safe());
        std::string s;
        for (const Value* v : {&*a, &*b}) {
            if (safe && !v->is_safe()) escape_html_into(s, v->to_string());
            else v->append_to(s);
        }
        return safe ? Value::safe(std::move(s)) : Value(std::move(s));
    }
    r = arith(op, *a, *b);
    if (!r) return std::unexpected(locate(r.error(), ctx, line));
    return r;
}

Result<Value> CondExpr::eval(Ctx& ctx) const {
    auto c = eval_at(*cond, ctx);
    if (!c) return c;
    // Only the chosen branch is evaluated, so the other may hold an expression that would fail.
    // Without an `else`, a false condition gives undefined.
    if (c->truthy()) return eval_at(*then_expr, ctx);
    if (else_expr) return eval_at(*else_expr, ctx);
    return Value();
}

// ---- statements

Result<void> PrintNode::render(Ctx& ctx, std::string& out) const {
    auto v = eval_at(*expr, ctx);
    if (!v) return std::unexpected(v.error());
    emit(*v, ctx, out);
    return {};
}

Result<void> IfNode::render(Ctx& ctx, std::string& out) const {
    for (const auto& [cond, body] : branches) {
        auto c = eval_at(*cond, ctx);
        if (!c) return std::unexpected(c.error());
        // The body runs in the surrounding frame, so variables set inside an `if` remain after it.
        // Later conditions are not evaluated once one holds.
        if (c->truthy()) return render_body(body, ctx, out);
    }
    return render_body(else_body, ctx, out);
}

namespace {

// Supplies the `loop` variable. One object serves all iterations: ForNode::render moves `index`
// forward and each attribute is computed when it is read.
class LoopObject : public Object {
public:
    std::size_t index = 0, length = 0;
    // Borrowed from ForNode::render, which finishes filtering the list before pointing here and
    // leaves it unchanged while the loop runs.
    const List* items = nullptr;
    std::optional<Value> attr(std::string_view name) const override {
        if (name == "index") return Value(static_cast<unsigned long long>(index + 1));
        if (name == "index0") return Value(static_cast<unsigned long long>(index));
        // For three items, index 0 gives revindex 3 and revindex0 2, and the last pass gives 1 and
        // 0.
        if (name == "revindex") return Value(static_cast<unsigned long long>(length - index));
        if (name == "revindex0") return Value(static_cast<unsigned long long>(length - index - 1));
        if (name == "first") return Value(index == 0);
        if (name == "last") return Value(index + 1 == length);
        if (name == "length") return Value(static_cast<unsigned long long>(length));
        if (name == "depth") return Value(1);
        if (name == "depth0") return Value(0);
        if (name == "previtem") return index > 0 ? (*items)[index - 1] : Value();
        if (name == "nextitem") return index + 1 < length ? (*items)[index + 1] : Value();
        if (name == "cycle") {
            // The position is copied, so a stored cycle function keeps the index it was read at.
            // At index 3 with two values, 3 % 2 picks the second one.
            std::size_t i = index;
            return Value::function("loop.cycle", [i](Args& a) -> Result<Value> {
                auto all = a.rest(0);
                if (all.empty()) return fail(ErrorKind::MissingArgument, "loop.cycle needs at least one value");
                return all[i % all.size()];
            });
        }
        return std::nullopt;
    }
    std::string display() const override { return "<loop>"; }
};

// A single target takes the whole value, even a list. With several targets the value must be a
// list of exactly that length, and this is checked before the first write, so a mismatch changes
// no variable.
Result<void> assign_targets(Frame& frame, const std::vector<std::string>& targets, const Value& v) {
    if (targets.size() == 1) {
        frame.set(targets[0], v);
        return {};
    }
    auto n = v.len();
    if (v.kind() != K::List || !n || *n != targets.size())
        return fail(ErrorKind::InvalidOperation, fmt::format("cannot unpack {} into {} names", v.repr(), targets.size()));
    for (std::size_t i = 0; i < targets.size(); ++i) frame.set(targets[i], v.at(i));
    return {};
}

}  // namespace

Result<void> ForNode::render(Ctx& ctx, std::string& out) const {
    auto seq = eval_at(*iter, ctx);
    if (!seq) return std::unexpected(seq.error());
    // Iterating a map in a two-name loop gives its pairs, so `for k, v in m` works without `|items`.
    Result<List> items = (seq->kind() == K::Map && targets.size() == 2) ? Result<List>([&] {
        List l;
        for (auto& [k, v] : seq->items()) l.push_back(Value(List{Value(k), v}));
        return l;
    }())
                                                                        : seq->iterate();
    if (!items) return std::unexpected(locate(items.error(), ctx, line));
    // One child frame is shared by all iterations, so a variable set in one pass is still there in
    // the next, but is gone after the loop.
    Ctx c = ctx.with_frame();
    // The filter runs over the whole sequence before the first pass, so loop.length, loop.last and
    // loop.nextitem count only the items kept. `loop` for this loop does not exist yet while the
    // condition is evaluated.
    if (condition) {
        List kept;
        for (const auto& item : *items) {
            if (auto r = assign_targets(*c.frame, targets, item); !r) return std::unexpected(locate(r.error(), ctx, line));
            auto ok = eval_at(*condition, c);
            if (!ok) return std::unexpected(ok.error());
            if (ok->truthy()) kept.push_back(item);
        }
        *items = std::move(kept);
    }
    // Covers both an empty sequence and one whose items were all filtered out. The else body uses
    // the outer ctx, so it does not see the loop targets.
    if (items->empty()) return render_body(else_body, ctx, out);
    auto loop = std::make_shared<LoopObject>();
    loop->length = items->size();
    loop->items = &*items;
    c.frame->set("loop", Value(std::shared_ptr<Object>(loop)));
    for (std::size_t i = 0; i < items->size(); ++i) {
        loop->index = i;
        if (auto r = assign_targets(*c.frame, targets, (*items)[i]); !r) return std::unexpected(locate(r.error(), ctx, line));
        if (auto r = render_body(body, c, out); !r) return r;
    }
    return {};
}

Result<void> SetNode::render(Ctx& ctx, std::string&) const {
    auto v = eval_at(*expr, ctx);
    if (!v) return std::unexpected(v.error());
    // Writing to a namespace attribute changes the object itself, found through any outer frame.
    // This lets a loop body update something that outlives the loop, which a plain `set` cannot
    // do.
    if (!ns_attr.empty()) {
        const Value* ns = ctx.frame->find(targets[0]);
        Object* o = ns ? ns->as_object() : nullptr;
        if (!o || !o->set_attr(ns_attr, *v))
            return fail_at(ErrorKind::InvalidOperation, fmt::format("cannot assign to `{}.{}`: not a namespace", targets[0], ns_attr), ctx,
                           line);
        return {};
    }
    auto r = assign_targets(*ctx.frame, targets, *v);
    if (!r) return std::unexpected(locate(r.error(), ctx, line));
    return {};
}

Result<void> SetBlockNode::render(Ctx& ctx, std::string&) const {
    std::string captured;
    // The body runs in the current scope, so variables set inside it stay set, while its text goes
    // to `captured` and not to the output.
    if (auto r = render_body(body, ctx, captured); !r) return r;
    ctx.frame->set(target, wrap_output(std::move(captured), ctx));
    return {};
}

namespace {
// Renders one version of a block and, if the chain goes on, offers the next one as `super`. Each
// level gets a new frame under the place where the block stands, so it sees the variables there
// and its own do not leak out.
Result<void> render_block_level(const Ctx& base, const std::vector<BlockEntry>& chain, std::size_t level, std::string& out) {
    const BlockEntry& entry = chain[level];
    Ctx c = base.with_frame();
    // The block body runs as part of the template that wrote it, so that template's autoescape
    // setting and name apply, not those of the layout around it.
    c.tpl = entry.owner;
    if (level + 1 < chain.size()) {
        // A separate context is captured because c's frame will hold `super`; capturing c itself
        // would make the frame own a function that owns the frame.
        Ctx captured = base.with_frame();
        const auto* chain_ptr = &chain;
        c.frame->set("super", Value::function("super", [captured, chain_ptr, level](Args&) -> Result<Value> {
                         std::string s;
                         if (auto r = render_block_level(captured, *chain_ptr, level + 1, s); !r) return std::unexpected(r.error());
                         // The text came from the next level's template, so the setting of that
                         // template decides whether it is marked safe.
                         const auto* owner = (*chain_ptr)[level + 1].owner;
                         return owner->autoescape ? Value::safe(std::move(s)) : Value(std::move(s));
                     }));
    }
    return render_body(entry.node->body, c, out);
}
}  // namespace

Result<void> BlockNode::render(Ctx& ctx, std::string& out) const {
    // While a child template or an imported module is being run for its side effects, blocks give
    // no output.
    if (ctx.child_mode) return {};
    // The chain's first entry may belong to a derived template and replaces this node's own body.
    // The body below is used where no chain applies, such as inside a macro, whose context sets no
    // chains.
    if (ctx.blocks) {
        if (auto it = ctx.blocks->find(name); it != ctx.blocks->end() && !it->second.empty())
            return render_block_level(ctx, it->second, 0, out);
    }
    Ctx c = ctx.with_frame();
    return render_body(body, c, out);
}

namespace {
Result<std::string> template_name_of(const Value& v, const Ctx& ctx, std::size_t line) {
    if (auto s = v.as_str()) return std::string(*s);
    return fail_at(ErrorKind::InvalidOperation, fmt::format("a template name must be a string, not {}", v.repr()), ctx, line);
}
}  // namespace

Result<void> ExtendsNode::render(Ctx& ctx, std::string&) const {
    auto v = eval_at(*name, ctx);
    if (!v) return std::unexpected(v.error());
    auto n = template_name_of(*v, ctx, line);
    if (!n) return std::unexpected(n.error());
    auto parent = ctx.shared->env->load(*n);
    if (!parent) return std::unexpected(locate(parent.error(), ctx, line));
    // Only records the parent; render_template acts on it after the rest of this body has run. If
    // two `extends` are reached, the last one counts.
    ctx.parent = *parent;
    ctx.child_mode = true;
    return {};
}

Result<void> IncludeNode::render(Ctx& ctx, std::string& out) const {
    auto v = eval_at(*name, ctx);
    if (!v) return std::unexpected(v.error());
    List candidates;
    // A list names alternatives in order of preference and the first that loads is used; a single
    // name is handled as a list of one.
    if (v->kind() == K::List) candidates = *v->iterate();
    else candidates.push_back(*v);
    std::shared_ptr<const CompiledTemplate> found;
    for (const auto& cand : candidates) {
        auto n = template_name_of(cand, ctx, line);
        if (!n) return std::unexpected(n.error());
        auto t = ctx.shared->env->load(*n);
        if (t) {
            found = *t;
            break;
        }
        // Only a missing template moves on to the next candidate. Any other failure, such as a
        // syntax error in a template that does exist, is reported even with ignore_missing.
        if (t.error().kind != ErrorKind::TemplateNotFound) return std::unexpected(locate(t.error(), ctx, line));
    }
    if (!found) {
        if (ignore_missing) return {};
        return fail_at(ErrorKind::TemplateNotFound, fmt::format("template not found: {}", v->to_string()), ctx, line);
    }
    if (ctx.shared->depth >= kMaxDepth) return fail_at(ErrorKind::InvalidOperation, "include nesting too deep", ctx, line);
    // The depth is raised for the nested render alone. Errors are returned, not thrown, so the
    // decrement also runs when the include fails.
    ++ctx.shared->depth;
    auto r = render_template(*ctx.shared, *found, ctx.frame, out);
    --ctx.shared->depth;
    return r;
}

namespace {
// Keeps an imported module's top-level scope alive for as long as the importer can reach its macros.
class ModuleKeepalive : public Object {
public:
    explicit ModuleKeepalive(std::shared_ptr<Frame> f) : frame(std::move(f)) {}
    std::shared_ptr<Frame> frame;
    std::optional<Value> attr(std::string_view) const override { return std::nullopt; }
};

// Needed because macros hold plain pointers to their node and template, which this shared pointer
// keeps in memory.
struct TemplateKeepalive : Object {
    explicit TemplateKeepalive(std::shared_ptr<const CompiledTemplate> t) : tpl(std::move(t)) {}
    std::shared_ptr<const CompiledTemplate> tpl;
    std::optional<Value> attr(std::string_view) const override { return std::nullopt; }
};

// Runs a template for its top-level definitions and returns the frame that holds them. Its text is
// discarded, and the caller must keep the frame alive for the macros to reach their module's
// variables.
Result<std::shared_ptr<Frame>> run_module(const Expr& name_expr, Ctx& ctx, std::size_t line) {
    auto v = eval_at(name_expr, ctx);
    if (!v) return std::unexpected(v.error());
    auto n = template_name_of(*v, ctx, line);
    if (!n) return std::unexpected(n.error());
    auto t = ctx.shared->env->load(*n);
    if (!t) return std::unexpected(locate(t.error(), ctx, line));
    if (ctx.shared->depth >= kMaxDepth) return fail_at(ErrorKind::InvalidOperation, "import nesting too deep", ctx, line);
    // A module sees globals only, never the importer's variables.
    RenderShared module_shared{ctx.shared->env, Value(Map{}), ctx.shared->depth + 1};
    auto frame = std::make_shared<Frame>();
    Ctx m;
    m.shared = &module_shared;
    m.frame = frame;
    m.tpl = t->get();
    m.child_mode = true;  // blocks of a module render nothing
    std::string discard;
    if (auto r = render_body((*t)->body, m, discard); !r) return std::unexpected(r.error());
    // The compiled module must outlive the macros that point into it.
    frame->set(" template", Value(std::shared_ptr<Object>(std::make_shared<TemplateKeepalive>(*t))));
    return frame;
}
}  // namespace

Result<void> ImportNode::render(Ctx& ctx, std::string&) const {
    auto frame = run_module(*name, ctx, line);
    if (!frame) return std::unexpected(frame.error());
    Map exports;
    for (const auto& [k, v] : (*frame)->own())
        if (k[0] != ' ') exports.insert(k, v);
    // The alias map owns the module's frame through this entry, and the frame owns the template in
    // turn, so the macros work for as long as the map exists.
    exports.insert(" module", Value(std::shared_ptr<Object>(std::make_shared<ModuleKeepalive>(*frame))));
    ctx.frame->set(alias, Value(std::move(exports)));
    return {};
}

Result<void> FromImportNode::render(Ctx& ctx, std::string&) const {
    auto frame = run_module(*name, ctx, line);
    if (!frame) return std::unexpected(frame.error());
    for (const auto& [exported, local] : names) {
        const Value* v = nullptr;
        for (const auto& [k, val] : (*frame)->own())
            if (k == exported) v = &val;
        // Names that start with an underscore are treated as private to the module and give the
        // same error as names that do not exist.
        if (!v || exported[0] == '_')
            return fail_at(ErrorKind::InvalidOperation, fmt::format("the module does not export `{}`", exported), ctx, line);
        ctx.frame->set(local, *v);
    }
    // The frame's address makes the key different for each module, so a second `from ... import`
    // in the same scope does not overwrite the keepalive of the first.
    ctx.frame->set(" module:" + std::to_string(reinterpret_cast<std::uintptr_t>(frame->get())),
                   Value(std::shared_ptr<Object>(std::make_shared<ModuleKeepalive>(*frame))));
    return {};
}

namespace {
// Fills each parameter from the positional argument, then the keyword, then the default, and
// leaves it undefined if there is none. Surplus arguments are not looked at here but left to the
// finish check in invoke.
Result<void> bind_params(const std::vector<std::pair<std::string, ExprPtr>>& params, Args& args, Ctx& c) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto& [pname, dflt] = params[i];
        Value v;
        if (i < args.size()) {
            v = *args.get(i, pname);
        } else if (auto k = args.kwarg(pname)) {
            v = *k;
        } else if (dflt) {
            // Defaults are evaluated at call time in the macro's own frame, after earlier
            // parameters are set, so with parameters a and b=a, calling with 5 makes b 5 as well.
            auto d = eval_at(*dflt, c);
            if (!d) return std::unexpected(d.error());
            v = std::move(*d);
        }
        c.frame->set(pname, std::move(v));
    }
    return {};
}
}  // namespace

// Rendering a macro definition only stores a function in the current frame; the body runs on each
// call.
Result<void> MacroNode::render(Ctx& ctx, std::string&) const {
    const MacroNode* node = this;
    const CompiledTemplate* owner = ctx.tpl;
    // Weak: the defining scope holds this macro, so a strong pointer back would never be freed.
    std::weak_ptr<Frame> closure = ctx.frame;
    ctx.frame->set(name, Value::function(name, [node, owner, closure](Args& args) -> Result<Value> {
                       // This is the Ctx of the calling template, put there by eval_args. It
                       // supplies the shared state, so depth is counted along the actual chain of
                       // calls, even for a macro from an imported module.
                       auto* caller = static_cast<Ctx*>(args.state());
                       if (!caller) return fail(ErrorKind::InvalidOperation, "a macro can only be called from a template");
                       if (caller->shared->depth >= kMaxDepth)
                           return fail(ErrorKind::InvalidOperation, fmt::format("macro `{}` nested too deep", node->name));
                       Ctx c;
                       c.shared = caller->shared;
                       // The new frame hangs off the defining scope and not the caller's, so a
                       // macro sees its own module's variables and itself, but not the variables
                       // around the call.
                       c.frame = std::make_shared<Frame>(closure.lock());
                       c.tpl = owner;
                       if (auto r = bind_params(node->params, args, c); !r) return std::unexpected(r.error());
                       // CallBlockNode passes its body under this keyword. Binding it in the frame
                       // lets the macro body write `caller()`.
                       if (auto k = args.kwarg("caller")) c.frame->set("caller", *k);
                       std::string out;
                       ++c.shared->depth;
                       auto r = render_body(node->body, c, out);
                       --c.shared->depth;
                       if (!r) return std::unexpected(r.error());
                       return wrap_output(std::move(out), c);
                   }));
    return {};
}

// Calls a macro with the block's body packed as the function `caller`. The callee must be a
// callable value, since the built-in map and string methods are handled only in CallExpr::eval.
Result<void> CallBlockNode::render(Ctx& ctx, std::string& out) const {
    auto fn = eval_at(*call->callee, ctx);
    if (!fn) return std::unexpected(fn.error());
    const Callable* c = fn->as_callable();
    if (!c) return fail_at(ErrorKind::InvalidOperation, "`call` needs a macro", ctx, line);
    auto a = eval_args(call->args, ctx);
    if (!a) return std::unexpected(a.error());
    const CallBlockNode* node = this;
    // The body keeps the scope of the call site, so it reads the variables around the `call` block
    // and not those of the macro that invokes it.
    Ctx captured = ctx.with_frame();
    Value caller = Value::function("caller", [node, captured](Args& args) -> Result<Value> {
        // Each call of `caller` gets its own frame, so arguments and variables from one call do
        // not show up in the next.
        Ctx c = captured.with_frame();
        if (auto r = bind_params(node->caller_params, args, c); !r) return std::unexpected(r.error());
        std::string s;
        if (auto r = render_body(node->body, c, s); !r) return std::unexpected(r.error());
        return wrap_output(std::move(s), c);
    });
    // The evaluated arguments are unpacked and rebuilt, so that `caller` can be added as one more
    // keyword.
    std::vector<Value> pos;
    for (std::size_t i = 0; i < a->size(); ++i) pos.push_back(*a->get(i, ""));
    auto kws = a->take_keywords();
    kws.emplace_back("caller", std::move(caller));
    Args full(std::move(pos), std::move(kws), &ctx);
    auto r = invoke(*c, full);
    if (!r) return std::unexpected(locate(r.error(), ctx, line));
    // A macro's result is already marked safe when its template escapes, so emit does not escape
    // it again; a plain value from another function is escaped here.
    emit(*r, ctx, out);
    return {};
}

Result<void> WithNode::render(Ctx& ctx, std::string& out) const {
    Ctx c = ctx.with_frame();
    for (const auto& [name, e] : assignments) {
        // Values are evaluated in the outer ctx, so the assignments do not see each other: in
        // `with a=1, b=a`, b takes the value `a` had outside.
        auto v = eval_at(*e, ctx);
        if (!v) return std::unexpected(v.error());
        c.frame->set(name, std::move(*v));
    }
    return render_body(body, c, out);
}

}  // namespace tmpl
