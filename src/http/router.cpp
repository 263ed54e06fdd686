/*
 * Registers handlers under path patterns and dispatches each request to one of them. Routes are
 * kept as pattern text; the first lookup parses them into a tree with a node per segment, caches
 * it under a mutex, and every completed registration, merge, nesting or layer drops that cache. A
 * request path is split the same way and walked through the tree with backtracking, and the method
 * is chosen only at the node reached. A capture that fails to decode travels as a request
 * extension to a wrapper placed directly around the handler at registration, so layers added later
 * still run.
 */
#include "http/router.hpp"

#include <algorithm>
#include <unordered_map>
#include <mutex>
#include <stdexcept>

#include "base/unicode.hpp"
#include "base/url.hpp"

namespace http {

namespace {

struct Seg {
    enum Kind { Literal, Param, CatchAll } kind;
    std::string text;  // literal text or parameter name
};

// The path must not be empty: the scan starts past the leading slash, and taking a substring at 1
// of an empty view throws. The segments are views into the caller's text, which must outlive them;
// find_node also relies on their addresses.
std::vector<std::string_view> split_path(std::string_view path) {
    // "/a/b" -> {a, b}; "/" -> {""}; "/a/" -> {a, ""}.
    std::vector<std::string_view> out;
    out.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
    std::size_t i = 1;
    for (;;) {
        auto j = path.find('/', i);
        if (j == std::string_view::npos) {
            out.push_back(path.substr(i));
            break;
        }
        out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// A path capture that does not decode to readable text. The route's layers still run around its refusal (a
// face words its refusals in its own way); the handler does not.
struct UnreadableCapture {
    std::string raw;
};

// Takes the text by value because the coroutine starts only when awaited, and its frame must then
// own what it reads.
asio::awaitable<Response> refuse_unreadable(std::string raw) {
    co_return Response::text(400, "Invalid URL: Cannot parse `" + raw + "` to a `String`");
}

Handler refusing_unreadable(Handler handler) {
    return [handler = std::move(handler)](Request& req) -> asio::awaitable<Response> {
        if (const auto* bad = req.ext<UnreadableCapture>()) return refuse_unreadable(bad->raw);
        return handler(req);
    };
}

// "/a/{id}/{*rest}" becomes Literal a, Param id, CatchAll rest. Braces count only when they
// enclose the whole segment, so "x{id}" is a literal. A trailing slash adds an empty literal,
// which keeps "/a" and "/a/" apart.
std::vector<Seg> parse_pattern(std::string_view path) {
    if (path.empty() || path[0] != '/') throw std::logic_error("route path must start with '/': " + std::string(path));
    std::vector<Seg> segs;
    auto parts = split_path(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto p = parts[i];
        if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
            auto name = p.substr(1, p.size() - 2);
            if (!name.empty() && name[0] == '*') {
                // A catch-all takes the whole remaining path, so a segment after it could never be
                // reached.
                if (i + 1 != parts.size()) throw std::logic_error("catch-all must be the last segment: " + std::string(path));
                segs.push_back({Seg::CatchAll, std::string(name.substr(1))});
            } else {
                segs.push_back({Seg::Param, std::string(name)});
            }
        } else {
            if (!p.empty() && (p[0] == ':' || p[0] == '*')) throw std::logic_error("invalid route segment: " + std::string(path));
            segs.push_back({Seg::Literal, std::string(p)});
        }
    }
    return segs;
}

// Held by unique_ptr in Impl, so its address survives growth of the list and moves between
// routers; the index points straight at it.
struct Route {
    std::string pattern;
    Method method;
    Handler handler;
    BodyKind body;
    // The route's own names of its captures, in path order: routes sharing a capture position may name it
    // differently, and each handler reads the name its own pattern gives.
    std::vector<std::string> capture_names = {};
};

struct Fallback {
    std::vector<std::string> prefix;  // literal segments; empty for the root fallback
    Handler handler;
};

// Looked up by the request's segment as it is, without a string made of it.
struct SegmentHash {
    using is_transparent = void;
    // The standard guarantees that a string and a view of the same characters hash alike, which
    // lets a view find a string key.
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Node {
    // Hashed: a node of the API holds dozens of literals, and one hash costs less than a walk of their tree.
    std::unordered_map<std::string, std::unique_ptr<Node>, SegmentHash, std::equal_to<>> literals;
    std::unique_ptr<Node> param;
    std::unique_ptr<Node> catch_all;
    // Routes whose patterns have the same shape, at most one per method. Empty on a node that only
    // leads to deeper ones.
    std::vector<const Route*> routes;
    std::string pattern;
};

// Points into Impl::routes and holds copies of the fallbacks, so it is stale as soon as either
// changes.
struct Index {
    Node root;
    std::vector<Fallback> fallbacks;  // longest prefix first
};

constexpr Method kMethodOrder[] = {Method::Get, Method::Head, Method::Post, Method::Put, Method::Patch, Method::Delete, Method::Options};

// The captures are the raw text of each captured segment (a catch-all's: the rest of the path from its
// segment on), in path order; the route names them. Segments are views into the path, so the rest of the path
// starts where the segment does.
const Node* find_node(const Node& n, const std::vector<std::string_view>& segs, std::size_t i, std::vector<std::string_view>& caps,
                      std::string_view path) {
    // A node without routes is only a waypoint; returning null lets the callers try their capture
    // branches.
    if (i == segs.size()) return n.routes.empty() ? nullptr : &n;
    if (auto it = n.literals.find(segs[i]); it != n.literals.end()) {
        // With "/users/me/keys" and "/users/{id}/posts", the path "/users/me/posts" enters the
        // literal "me", fails below it, and then matches through the parameter with id = me.
        if (auto r = find_node(*it->second, segs, i + 1, caps, path)) return r;
    }
    if (n.param && !segs[i].empty()) {
        caps.push_back(segs[i]);
        if (auto r = find_node(*n.param, segs, i + 1, caps, path)) return r;
        // Undoes the capture of the failed branch, so that the captures stay aligned with the
        // names of the route finally found.
        caps.pop_back();
    }
    if (n.catch_all && !n.catch_all->routes.empty()) {
        // Both views must share one buffer. In "/files/a/b" the segment "a" lies at offset 7, so
        // the rest is "a/b".
        auto rest = path.substr(static_cast<std::size_t>(segs[i].data() - path.data()));
        // A catch-all needs at least one character: "/files/" does not match "/files/{*rest}".
        if (!rest.empty()) {
            caps.push_back(rest);
            return n.catch_all.get();
        }
    }
    return nullptr;
}

}  // namespace

struct Router::Impl {
    std::vector<std::unique_ptr<Route>> routes;
    std::vector<Fallback> fallbacks;
    // Built on first dispatch; the router does not change once it serves.
    mutable std::mutex mu;
    mutable std::unique_ptr<Index> index;

    void invalidate() {
        std::lock_guard g(mu);
        index.reset();
    }

    // The reference outlives the lock, so it holds only until the next invalidate. Simultaneous
    // first requests wait for one build; if the build throws, nothing is cached and the next call
    // tries again.
    const Index& idx() const {
        std::lock_guard g(mu);
        if (!index) index = build();
        return *index;
    }

    std::unique_ptr<Index> build() const {
        auto ix = std::make_unique<Index>();
        for (const auto& r : routes) {
            Node* n = &ix->root;
            // A rebuild visits the same Route objects again; without clearing, their names would
            // pile up.
            r->capture_names.clear();
            for (const auto& s : parse_pattern(r->pattern)) {
                // Added in path order, the order in which find_node pushes captures, so handle can
                // pair them by position.
                if (s.kind != Seg::Literal) r->capture_names.push_back(s.text);
                switch (s.kind) {
                    case Seg::Literal: {
                        auto& child = n->literals[s.text];
                        if (!child) child = std::make_unique<Node>();
                        n = child.get();
                        break;
                    }
                    case Seg::Param:
                        if (!n->param) n->param = std::make_unique<Node>();
                        n = n->param.get();
                        break;
                    case Seg::CatchAll:
                        if (!n->catch_all) n->catch_all = std::make_unique<Node>();
                        n = n->catch_all.get();
                        break;
                }
            }
            // Catches what the text comparison in route cannot: "/x/{a}" and "/x/{b}" with one
            // method end on the same node, and merged or nested routes were not compared at all.
            // It throws at the first lookup.
            for (const Route* other : n->routes)
                if (other->method == r->method) throw std::logic_error("method registered twice on " + r->pattern);
            n->routes.push_back(r.get());
            n->pattern = r->pattern;
        }
        ix->fallbacks = fallbacks;
        // The longest prefix comes first so that handle can take the first hit; the root fallback,
        // with its empty prefix, comes last. Equal lengths keep their registration order.
        std::stable_sort(ix->fallbacks.begin(), ix->fallbacks.end(),
                         [](const Fallback& a, const Fallback& b) { return a.prefix.size() > b.prefix.size(); });
        return ix;
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
// The moved-from router is left without an Impl and may only be destroyed or assigned to.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
// Copies each Route, so layering one router leaves the other alone. The index is not copied, since
// its pointers would lead to the other router's routes.
Router::Router(const Router& o) : impl_(std::make_unique<Impl>()) {
    for (const auto& r : o.impl_->routes) impl_->routes.push_back(std::make_unique<Route>(*r));
    impl_->fallbacks = o.impl_->fallbacks;
}
Router& Router::operator=(const Router& o) {
    // The copy is completed before the move assignment, so a throw while copying leaves this
    // router as it was.
    if (this != &o) *this = Router(o);
    return *this;
}

Router& Router::route(std::string_view path, Method method, Handler handler, BodyKind body) {
    parse_pattern(path);  // reject bad patterns at registration
    for (const auto& r : impl_->routes)
        if (r->pattern == path && r->method == method) throw std::logic_error("method registered twice on " + std::string(path));
    impl_->routes.push_back(std::make_unique<Route>(Route{std::string(path), method, refusing_unreadable(std::move(handler)), body}));
    impl_->invalidate();
    return *this;
}

// Layers already applied to `other` are part of its handlers and come along; a layer added here
// afterwards wraps both sets.
Router& Router::merge(Router other) {
    for (auto& r : other.impl_->routes) impl_->routes.push_back(std::move(r));
    for (auto& f : other.impl_->fallbacks) {
        // Only root fallbacks conflict; one that was nested under a prefix can stand beside
        // others.
        if (f.prefix.empty())
            for (const auto& mine : impl_->fallbacks)
                if (mine.prefix.empty()) throw std::logic_error("cannot merge two routers that both have a fallback");
        impl_->fallbacks.push_back(std::move(f));
    }
    impl_->invalidate();
    return *this;
}

Router& Router::nest(std::string_view prefix, Router inner) {
    if (prefix.empty() || prefix[0] != '/' || prefix.back() == '/')
        throw std::logic_error("nest prefix must start with '/' and not end with it: " + std::string(prefix));
    std::vector<std::string> pre;
    for (auto s : split_path(prefix)) pre.emplace_back(s);
    for (auto& r : inner.impl_->routes) {
        // Under "/api", the inner "/" becomes "/api" and "/users" becomes "/api/users".
        r->pattern = r->pattern == "/" ? std::string(prefix) : std::string(prefix) + r->pattern;
        impl_->routes.push_back(std::move(r));
    }
    for (auto& f : inner.impl_->fallbacks) {
        // A fallback nested before keeps its own prefix below the new one: {v1} nested under
        // "/api" becomes {api, v1}.
        std::vector<std::string> p = pre;
        p.insert(p.end(), f.prefix.begin(), f.prefix.end());
        impl_->fallbacks.push_back(Fallback{std::move(p), std::move(f.handler)});
    }
    impl_->invalidate();
    return *this;
}

Router& Router::fallback(Handler h) {
    for (const auto& f : impl_->fallbacks)
        if (f.prefix.empty()) throw std::logic_error("router already has a fallback");
    impl_->fallbacks.push_back(Fallback{{}, std::move(h)});
    impl_->invalidate();
    return *this;
}

// Adding A and then B gives B(A(handler)). Routes and fallbacks registered afterwards are not
// wrapped.
Router& Router::layer(Layer l) {
    // Each closure owns a copy of the layer and of the inner handler. The layer receives a
    // reference to that inner handler, so the router must outlive the requests it is serving.
    auto wrap = [&l](Handler inner) -> Handler { return [l, inner = std::move(inner)](Request& req) { return l(req, inner); }; };
    for (auto& r : impl_->routes) r->handler = wrap(std::move(r->handler));
    for (auto& f : impl_->fallbacks) f.handler = wrap(std::move(f.handler));
    // The index holds copies of the fallbacks, which would otherwise keep running without the new
    // layer.
    impl_->invalidate();
    return *this;
}

namespace {

// The captures are views into the path given to match_path and must not outlive it.
struct Match {
    const Node* node = nullptr;
    std::vector<std::string_view> caps;
};

Match match_path(const Index& ix, std::string_view path) {
    Match m;
    if (path.empty() || path[0] != '/') return m;
    auto segs = split_path(path);
    m.caps.reserve(segs.size());
    m.node = find_node(ix.root, segs, 0, m.caps, path);
    return m;
}

// An exact method wins wherever it stands in the list; a GET route is only remembered, to serve a
// HEAD that has no route of its own. Method::Other never selects a route.
const Route* pick(const Node& n, Method m, bool& head_from_get) {
    head_from_get = false;
    const Route* get = nullptr;
    for (const Route* r : n.routes) {
        if (r->method == m && m != Method::Other) return r;
        if (r->method == Method::Get) get = r;
    }
    if (m == Method::Head && get) {
        head_from_get = true;
        return get;
    }
    return nullptr;
}

// Follows kMethodOrder, not registration order: a node with POST and then GET lists GET, HEAD,
// POST.
std::string allow_header(const Node& n) {
    std::string out;
    bool has_get = false, has_head = false;
    for (const Route* r : n.routes) {
        has_get |= r->method == Method::Get;
        has_head |= r->method == Method::Head;
    }
    for (Method m : kMethodOrder) {
        bool present = (m == Method::Head) ? (has_head || has_get)
                                           : std::any_of(n.routes.begin(), n.routes.end(), [m](const Route* r) { return r->method == m; });
        if (!present) continue;
        if (!out.empty()) out += ',';
        out += method_name(m);
    }
    return out;
}

}  // namespace

std::string Router::match(Method method, std::string_view path) const {
    auto m = match_path(impl_->idx(), path);
    if (!m.node) return {};
    bool hg;
    return pick(*m.node, method, hg) ? m.node->pattern : std::string();
}

std::vector<Router::RouteEntry> Router::routes() const {
    std::vector<RouteEntry> out;
    out.reserve(impl_->routes.size());
    for (const auto& r : impl_->routes) out.push_back({r->pattern, r->method});
    return out;
}

namespace {

asio::awaitable<Response> answer(Response res) { co_return res; }

}  // namespace

// Everything before the handler runs at once, so this is no coroutine of its own: the handler's (or the
// answer's) awaitable is handed back as it is, and a request costs no frame here.
asio::awaitable<Response> Router::handle(Request& req) const {
    const Index& ix = impl_->idx();
    auto path = req.path();
    auto m = match_path(ix, path);
    if (m.node) {
        bool head_from_get = false;
        const Route* r = pick(*m.node, req.method(), head_from_get);
        // The path decides before the method: with GET on "/users/me" and DELETE on "/users/{id}",
        // a DELETE of "/users/me" gets 405. Neither the parameter branch nor a fallback is tried.
        if (!r) {
            Response res(405);
            res.headers.set("allow", allow_header(*m.node));
            return answer(std::move(res));
        }
        std::vector<std::pair<std::string, std::string>> params;
        params.reserve(m.caps.size());
        for (std::size_t i = 0; i < m.caps.size(); ++i) {
            const auto raw = m.caps[i];
            // Decoding comes after the split, so an encoded slash stays inside its capture:
            // "a%2Fb" is one segment and yields "a/b".
            auto dec = base::url::percent_decode_strict(raw);
            if (!dec || !base::unicode::is_readable_text(*dec)) {
                // The marker makes the wrapper around the handler answer 400. The loop stops here,
                // so layers see only the parameters decoded before this one.
                req.insert_ext(UnreadableCapture{std::string(raw)});
                break;
            }
            params.emplace_back(r->capture_names.at(i), std::move(*dec));
        }
        req.set_params(std::move(params));
        req.set_matched_route(r->pattern);
        req.set_body_kind(r->body);
        // Only Stream routes start without a body limit; every other kind starts at
        // kSmallBodyLimit.
        req.set_body_limit(r->body == BodyKind::Stream ? std::nullopt : std::optional<std::uint64_t>(kSmallBodyLimit));
        return r->handler(req);
    }
    if (!ix.fallbacks.empty()) {
        // An empty path is treated as "/", because split_path cannot take an empty one.
        auto segs = split_path(path.empty() ? std::string_view("/") : path);
        for (const auto& f : ix.fallbacks) {
            // Also keeps the index into segs below within range.
            if (f.prefix.size() > segs.size()) continue;
            bool ok = true;
            // Compares whole segments: the prefix "/api" covers "/api" and "/api/x" but not
            // "/apix".
            for (std::size_t i = 0; i < f.prefix.size() && ok; ++i) ok = segs[i] == f.prefix[i];
            if (!ok) continue;
            req.set_body_kind(BodyKind::Small);
            req.set_body_limit(kSmallBodyLimit);
            return f.handler(req);
        }
    }
    // No layer runs around this answer, since layers wrap only routes and fallbacks.
    return answer(Response(404));
}

}  // namespace http
