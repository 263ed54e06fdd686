#include "server/build_router.hpp"

#include "http/csrf.hpp"
#include "http/extract.hpp"
#include "server/faces.hpp"
#include "web/page.hpp"

#include <limits>

namespace asio = boost::asio;

namespace server {

std::uint64_t body_limit(std::uint64_t a, std::uint64_t b) {
    std::uint64_t m = std::max(a, b);
    constexpr std::uint64_t mib = 1024 * 1024;
    return m > std::numeric_limits<std::uint64_t>::max() - mib ? std::numeric_limits<std::uint64_t>::max() : m + mib;
}

http::Layer rate_limiter_middleware(limits::RateLimiter limiter) {
    // No coroutine of its own: the next handler's answer is this layer's.
    return [limiter](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
        req.insert_ext(limiter);
        return next(req);
    };
}

http::Router build_router(http::SessionConfig session, std::filesystem::path static_dir, base::CsrfSettings csrf,
                          core::state::AppState state, std::uint64_t limit, http::Layer rate_limiter) {
    http::Router outer;
    // The Git routes count only their password checks, under the sign-in throttle the web's form shares; they
    // read the client address through the limiter's trusted proxies, as every other face does.
    http::Router git = faces::git_router();
    git.layer(rate_limiter);
    outer.merge(std::move(git));

    // Every face's handlers read what comes ahead of their body (the caller, the path, the content type, a page's
    // sign-in guard) and refuse a declared body over the limit when they ask for it, before a byte of it is taken
    // in; a path that matches nothing, or a handler that reads no body, answers as it would without one.
    http::Router inner;
    inner.merge(faces::api_router());
    inner.merge(faces::mcp_router());
    http::Router web = faces::web_router(std::move(static_dir), std::move(state));
    web.layer(web::refusal_pages());
    // Outside the pages of refusals: a refusal's page carries a form token, and its cookie goes out with it.
    web.layer(http::csrf_layer(std::move(csrf)));
    inner.merge(std::move(web));

    inner.layer(http::body_limit_layer(limit));
    inner.layer(http::session_layer(std::move(session)));
    inner.layer(std::move(rate_limiter));

    outer.merge(std::move(inner));
    return outer;
}

}  // namespace server
