#pragma once
// The router: paths of literal, "{name}" and "{*rest}" segments (a literal beats a capture, a capture beats
// a catch-all), method routing with 405 and `allow`, HEAD answered by GET, nesting under a prefix,
// per-router fallbacks and layers.
//
//   http::Router r;
//   r.get("/healthz", [](http::Request&) -> asio::awaitable<http::Response> {
//       co_return http::Response::text(200, "OK");
//   });
//   r.post("/uploads", handler, http::BodyKind::Upload);
//   r.layer(my_layer);            // wraps every route and fallback registered so far
//   outer.merge(std::move(r));   // or outer.nest("/api/v1", std::move(r))
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

using Handler = std::function<asio::awaitable<Response>(Request&)>;
// A layer gets the request and the rest of the stack; it may answer by itself or call next(req).
using Layer = std::function<asio::awaitable<Response>(Request&, const Handler& next)>;

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;
    Router(const Router&);
    Router& operator=(const Router&);

    // Registers `handler` for `method` on `path`. Registering one method twice on one path, or a path that
    // does not start with "/", is a programming error and throws std::logic_error.
    Router& route(std::string_view path, Method method, Handler handler, BodyKind body = BodyKind::Small);
    Router& get(std::string_view path, Handler h, BodyKind body = BodyKind::Small) { return route(path, Method::Get, std::move(h), body); }
    Router& post(std::string_view path, Handler h, BodyKind body = BodyKind::Small) {
        return route(path, Method::Post, std::move(h), body);
    }
    Router& put(std::string_view path, Handler h, BodyKind body = BodyKind::Small) { return route(path, Method::Put, std::move(h), body); }
    Router& patch(std::string_view path, Handler h, BodyKind body = BodyKind::Small) {
        return route(path, Method::Patch, std::move(h), body);
    }
    Router& del(std::string_view path, Handler h, BodyKind body = BodyKind::Small) {
        return route(path, Method::Delete, std::move(h), body);
    }

    // Takes over every route and fallback of `other`. Two routers that both hold a root fallback cannot be
    // merged (std::logic_error).
    Router& merge(Router other);
    // Takes over `inner` under `prefix` ("/api/v1"): the inner "/" route becomes the prefix itself, and the
    // inner root fallback answers unmatched paths at or below the prefix only.
    Router& nest(std::string_view prefix, Router inner);
    // Answers requests that match no route (at or below this router's nesting prefix once nested).
    Router& fallback(Handler h);
    // Wraps every route and fallback held now; layers added later sit outside earlier ones.
    Router& layer(Layer l);

    // Dispatches one request: the matched route, 405 with `allow`, a fallback, or an empty 404. A capture that
    // does not decode to readable text is refused 400 "Invalid URL: Cannot parse `<raw>` to a `String`" inside
    // the route's layers, in place of its handler.
    asio::awaitable<Response> handle(Request& req) const;

    // Finds the route without running it (tests, diagnostics): the pattern, or empty when none matches.
    std::string match(Method method, std::string_view path) const;

    // Every route held, in the order it was taken over: its full pattern (with the prefixes it was nested
    // under) and its method. HEAD answered by GET is not listed. For tests and diagnostics.
    struct RouteEntry {
        std::string pattern;
        Method method;
        bool operator==(const RouteEntry&) const = default;
    };
    std::vector<RouteEntry> routes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace http
