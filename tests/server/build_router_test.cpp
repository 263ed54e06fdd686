// The assembled router in process: which layers each kind of request passes, told by what the layers leave
// in the request (the rate limiter, the session, the CSRF token), and the body limit of the inner faces.
#include "server/build_router.hpp"

#include "http/csrf.hpp"
#include "http/session.hpp"
#include "limits/rate_limiter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

struct Passed {
    int status = 0;
    bool limiter = false, session = false, csrf = false;
    std::optional<std::string> allow;
    bool set_cookie = false;
};

Passed dispatch(const http::Router& router, http::Method method, const std::string& method_text, const std::string& target,
                http::Headers headers = {}) {
    http::Request req(method, method_text, target, std::move(headers));
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, router.handle(req), boost::asio::use_future);
    io.run();
    http::Response res = done.get();
    Passed p;
    p.status = res.status;
    p.limiter = req.ext<limits::RateLimiter>() != nullptr;
    p.session = http::session(req) != nullptr;
    p.csrf = http::csrf_token(req) != nullptr;
    if (auto a = res.headers.get("allow")) p.allow = std::string(*a);
    p.set_cookie = res.headers.get("set-cookie").has_value();
    return p;
}

http::Router assembled(std::uint64_t limit = server::body_limit(10485760, 104857600)) {
    http::SessionConfig session;
    session.key.fill(3);
    auto state = core::state::AppState::create(nullptr);
    auto limiter = limits::RateLimiter::create(nullptr, std::chrono::seconds(0));
    return server::build_router(session, "/nonexistent-static-dir", base::CsrfSettings::generate(), state, limit,
                                server::rate_limiter_middleware(limiter));
}

TEST(BuildRouter, LayerStacksPerFace) {
    auto router = assembled();
    using M = http::Method;
    struct Case {
        M method;
        std::string method_text, target;
        int status;
        bool limiter, session, csrf;
    };
    const Case cases[] = {
        // REST API routes and the API's own fallback: rate limiter, session, body limit; no CSRF.
        {M::Get, "GET", "/api/v1", 303, true, true, false},
        {M::Get, "GET", "/api", 303, true, true, false},
        {M::Get, "GET", "/api/v1/no-such-resource", 404, true, true, false},
        // The MCP routes, refused by their first checks (a POST without a JSON body, a stream query that does not
        // read), pass the same layers.
        {M::Post, "POST", "/api/v1/mcp", 415, true, true, false},
        {M::Head, "HEAD", "/api/v1/mcp?last_event_id=x", 400, true, true, false},
        // Files under /static: the web router's stack, CSRF included.
        {M::Get, "GET", "/static/site.css", 404, true, true, true},
        // Any other unmatched path is the web face's 404 page, with the web router's stack.
        {M::Get, "GET", "/no/such/page/at/all", 404, true, true, true},
        // (A bare "/static" is a user's page now, which needs the state this router is given no way to reach.)
        {M::Get, "GET", "/static/", 404, true, true, true},
    };
    for (const auto& c : cases) {
        auto p = dispatch(router, c.method, c.method_text, c.target);
        EXPECT_EQ(p.status, c.status) << c.target;
        EXPECT_EQ(p.limiter, c.limiter) << c.method_text << " " << c.target;
        EXPECT_EQ(p.session, c.session) << c.method_text << " " << c.target;
        EXPECT_EQ(p.csrf, c.csrf) << c.method_text << " " << c.target;
    }
    // A known path with another method: 405 naming the path's methods.
    auto wrong = dispatch(router, M::Get, "GET", "/owner1/project/git-upload-pack");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.allow.value_or(""), "POST");
    EXPECT_EQ(dispatch(router, M::Put, "PUT", "/api/v1/mcp").allow.value_or(""), "GET,HEAD,POST");
}

TEST(BuildRouter, ADeclaredBodyOverTheLimitIsRefusedOnlyByAHandlerThatReadsIt) {
    // The small limit holds on every route that takes no uploads, whatever the upload limit, but it is the body
    // readers' to apply: a path that matches no route, on the web face or the REST face, is not found, whatever
    // its declared body, inside the outer layers.
    auto router = assembled();
    http::Headers over;
    over.add("content-length", std::to_string(1024 * 1024 + 1));
    struct Case {
        std::string target;
        bool csrf;
    };
    const Case cases[] = {{"/no/such/page/at/all", true}, {"/api/v1/anything", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto unmatched = dispatch(router, http::Method::Post, "POST", c.target, over);
        EXPECT_EQ(unmatched.status, 404);
        EXPECT_TRUE(unmatched.limiter);
        EXPECT_EQ(unmatched.csrf, c.csrf);
    }
    // A path the REST face has, asked with a method it does not take: 405 naming its methods, whatever the body.
    auto wrong = dispatch(router, http::Method::Put, "PUT", "/api/v1/mcp", over);
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.allow.value_or(""), "GET,HEAD,POST");
}

}  // namespace
