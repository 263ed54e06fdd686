// Route matching, fallbacks, 405, HEAD and layer order, dispatched through Router::handle.
#include "http/router.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;

// The answer names the route that ran and the captures it saw, so one comparison checks both:
// "repo" on `/api/v2` gives "repo|username=api;repo_slug=v2;".
http::Handler tag(std::string name) {
    // The name is captured by copy because the handler stays in the router long after `tag` has
    // returned.
    return [name](http::Request& req) -> asio::awaitable<http::Response> {
        std::string params;
        for (const auto& [k, v] : req.params()) params += k + "=" + v + ";";
        co_return http::Response::text(200, name + "|" + params);
    };
}

http::Response dispatch(const http::Router& r, http::Method m, std::string target) {
    // A runtime of its own per call, gone when the call is: one that lived on would stay the process's current
    // runtime and take the blocking work of the suites that run their own server after it.
    runtime::Runtime rt(1, 1);
    // The request is a local that the handler sees by reference; `block_on` returns only once the
    // answer is there, so it lives long enough. The target may carry a query, which matching
    // leaves aside.
    http::Request req(m, std::string(http::method_name(m)), std::move(target), {});
    return rt.block_on(r.handle(req));
}

// The capture routes are registered before some of the literal ones, so the order of registration
// cannot be what decides.
TEST(Router, MatchesLiteralsBeforeCapturesBeforeCatchAll) {
    http::Router r;
    r.get("/api/v1", tag("api"));
    r.get("/api/v1/mcp", tag("mcp"));
    r.get("/{username}/{repo_slug}", tag("repo"));
    r.get("/{username}/{repo_slug}/info/refs", tag("refs"));
    r.get("/teams/{team_slug}/{repo_slug}/info/refs", tag("team-refs"));
    r.get("/static/{*path}", tag("static"));
    r.get("/", tag("root"));
    r.get("/a/", tag("slash"));

    struct Case {
        std::string target, body;
        // Rows that expect an answer leave the status out; only the 404 rows name it.
        int status = 200;
    };
    // `/api/v2` starts like the literal `/api/v1` but fails at its second segment, so matching
    // must go back and try the captures. In `/owner1/p%2Fq` the path is split before it is
    // decoded: decoded first, it would have three segments and match nothing.
    const Case cases[] = {
        {"/api/v1", "api|"},
        {"/api/v1/mcp", "mcp|"},
        {"/api/v2", "repo|username=api;repo_slug=v2;"},
        {"/owner1/project.git/info/refs?service=git-upload-pack", "refs|username=owner1;repo_slug=project.git;"},
        {"/teams/core/app/info/refs", "team-refs|team_slug=core;repo_slug=app;"},
        {"/static/css/site.css", "static|path=css/site.css;"},
        {"/static/a%20b", "static|path=a b;"},
        {"/", "root|"},
        {"/a/", "slash|"},
        {"/owner1/p%2Fq", "repo|username=owner1;repo_slug=p/q;"},
        {"/owner1/", "", 404},  // a capture never matches an empty segment
        {"/static/", "", 404},  // nor does a catch-all match nothing
        {"/a", "", 404},        // no trailing-slash redirect
        {"/x/y/z/w", "", 404},
    };
    for (const auto& c : cases) {
        auto res = dispatch(r, http::Method::Get, c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        // This router has no fallback, so an unmatched path gets a bare 404 with an empty body.
        if (c.status == 200) EXPECT_EQ(res.body, c.body) << c.target;
        else EXPECT_EQ(res.body, "") << c.target;
    }
}

// The routes below share the position after `/staff/repos/` but call it `uuid` or `repo_uuid`.
// Names must therefore belong to the route that matched, not to the position, or a handler would
// look up a name that is not there.
TEST(Router, EachRouteReadsItsOwnCaptureNames) {
    http::Router r;
    r.get("/staff/repos/{uuid}", tag("repo"));
    r.post("/staff/repos/{uuid}/status", tag("status"));
    r.get("/staff/repos/{repo_uuid}/protections", tag("protections"));
    r.get("/staff/repos/{repo_uuid}/protections/{protection_uuid}", tag("protection"));
    // Registered after `/staff/repos/{uuid}`, which fits the same path; the literal must still
    // win.
    r.get("/staff/repos/new", tag("new"));
    r.get("/files/{name}", tag("get"));
    r.post("/files/{id}", tag("post"));
    const std::pair<std::string, std::string> cases[] = {
        {"/staff/repos/a1", "repo|uuid=a1;"},
        {"/staff/repos/a1/protections", "protections|repo_uuid=a1;"},
        {"/staff/repos/a1/protections/p2", "protection|repo_uuid=a1;protection_uuid=p2;"},
        {"/staff/repos/new", "new|"},
        {"/files/x", "get|name=x;"},
    };
    for (const auto& [target, body] : cases) EXPECT_EQ(dispatch(r, http::Method::Get, target).body, body) << target;
    EXPECT_EQ(dispatch(r, http::Method::Post, "/staff/repos/a1/status").body, "status|uuid=a1;");
    // Two methods on one path may name the same position differently.
    EXPECT_EQ(dispatch(r, http::Method::Post, "/files/x").body, "post|id=x;");
}

TEST(Router, MethodsAllowAndHead) {
    http::Router r;
    // One path with POST alone and one with GET and POST, so that the allow list and HEAD can be
    // compared with and without a GET route.
    r.post("/x/git-upload-pack", tag("post"));
    r.get("/x/mcp", tag("get"));
    r.post("/x/mcp", tag("post"));
    auto wrong = dispatch(r, http::Method::Get, "/x/git-upload-pack");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(*wrong.headers.get("allow"), "POST");
    auto put = dispatch(r, http::Method::Put, "/x/mcp");
    EXPECT_EQ(put.status, 405);
    // HEAD is listed though nothing registered it, because the GET route answers it too.
    EXPECT_EQ(*put.headers.get("allow"), "GET,HEAD,POST");
    // HEAD runs the GET handler (the connection drops the body).
    EXPECT_EQ(dispatch(r, http::Method::Head, "/x/mcp").body, "get|");
    // With no GET handler to run, HEAD is refused like any other method the path lacks.
    EXPECT_EQ(dispatch(r, http::Method::Head, "/x/git-upload-pack").status, 405);
}

TEST(Router, NestedFallbackAnswersOnlyUnderItsPrefix) {
    http::Router api;
    api.get("/users", tag("users"));
    api.fallback(tag("api-fallback"));
    http::Router outer;
    // The prefix itself belongs to the outer router here. The nested one has no "/" route, which
    // would take the same path when nested.
    outer.get("/api/v1", tag("redirect"));
    outer.nest("/api/v1", std::move(api));
    // This also fits `/api/v1`, with `api` as the username, so the redirect answers there only
    // because literals come first.
    outer.get("/{username}/{repo_slug}", tag("repo"));
    EXPECT_EQ(dispatch(outer, http::Method::Get, "/api/v1/users").body, "users|");
    EXPECT_EQ(dispatch(outer, http::Method::Get, "/api/v1").body, "redirect|");
    EXPECT_EQ(dispatch(outer, http::Method::Get, "/api/v1/nope/deeper").body, "api-fallback|");
    // The prefix is compared by whole segments: `v1x` begins with `v1` but is not below it. The
    // outer router has no fallback, so this and the next path end in 404.
    EXPECT_EQ(dispatch(outer, http::Method::Get, "/api/v1x/a/b").status, 404);
    EXPECT_EQ(dispatch(outer, http::Method::Get, "/other/a/b").status, 404);
}

TEST(Router, LayersWrapWhatIsHeldAndLaterLayersSitOutside) {
    // The mark is added after `next` has answered, so the body lists the layers from the innermost
    // outwards.
    auto mark = [](std::string m) -> http::Layer {
        return [m](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
            auto res = co_await next(req);
            res.body += "<" + m;
            co_return res;
        };
    };
    http::Router r;
    r.get("/inner", tag("inner"));
    r.fallback(tag("fb"));
    // A layer wraps the routes and the fallback held at this moment, so moving a registration
    // across these lines changes what it is wrapped in.
    r.layer(mark("first"));
    r.layer(mark("second"));
    r.get("/late", tag("late"));  // registered after the layers: none applies
    EXPECT_EQ(dispatch(r, http::Method::Get, "/inner").body, "inner|<first<second");
    EXPECT_EQ(dispatch(r, http::Method::Get, "/nothing").body, "fb|<first<second");
    EXPECT_EQ(dispatch(r, http::Method::Get, "/late").body, "late|");
}

TEST(Router, AnUnreadableCaptureIsRefusedInsideTheRoutesLayers) {
    // The refusal passes through the route's layers, as any answer of the route would (a face words it in its
    // own way there); the handler never sees the capture.
    http::Router r;
    r.get("/items/{name}/{rest}", tag("item"));
    // The header is set on whatever comes back from `next`, so its presence on a 400 shows that
    // the refusal was made inside the layer and not before it.
    r.layer([](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
        auto res = co_await next(req);
        res.header("x-layer", "ran");
        co_return res;
    });
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // `%C3%A9` is a whole UTF-8 character. In `%C3%28` the first byte announces a second that 0x28
    // cannot be, and `%00` is a NUL. The refusal quotes the capture still encoded, as it was sent.
    // The last row shows that one bad capture is enough, even after a good one.
    const Case cases[] = {
        {"/items/caf%C3%A9/x", 200, "item|name=caf\xC3\xA9;rest=x;"},
        {"/items/%C3%28/x", 400, "Invalid URL: Cannot parse `%C3%28` to a `String`"},
        {"/items/ok/a%00b", 400, "Invalid URL: Cannot parse `a%00b` to a `String`"},
    };
    for (const auto& c : cases) {
        auto res = dispatch(r, http::Method::Get, c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.body, c.body) << c.target;
        EXPECT_EQ(res.headers.get("x-layer").value_or(""), "ran") << c.target;
    }
}

// The route list carries the full patterns after merging and nesting (the inner "/" becomes the prefix
// itself), in the order the routes were taken over; a copy lists the same, and a fallback is no route.
TEST(Router, ListsItsRoutesWithTheirNestedPatterns) {
    using M = http::Method;
    http::Router inner;
    inner.get("/", tag("root")).post("/items/{id}", tag("post")).del("/items/{id}", tag("del"));
    inner.fallback(tag("fb"));
    http::Router other;
    other.put("/files/{*path}", tag("put"));
    // The merged route comes after the ones `inner` already held, which is why the PUT stands last
    // in the expected list.
    inner.merge(std::move(other));
    // This layer only passes the request on. It is here because wrapping the handlers must leave
    // the listed patterns and methods as they were.
    inner.layer([](http::Request& req, const http::Handler& next) { return next(req); });
    http::Router outer;
    outer.get("/healthz", tag("health"));
    outer.nest("/api/v1", std::move(inner));
    // Compared as a vector, so order counts as well as content. One pattern with two methods gives
    // two entries, and the nested "/" is listed without a trailing slash.
    const std::vector<http::Router::RouteEntry> expected = {{"/healthz", M::Get},
                                                            {"/api/v1", M::Get},
                                                            {"/api/v1/items/{id}", M::Post},
                                                            {"/api/v1/items/{id}", M::Delete},
                                                            {"/api/v1/files/{*path}", M::Put}};
    EXPECT_EQ(outer.routes(), expected);
    const http::Router copy = outer;
    EXPECT_EQ(copy.routes(), expected);
    EXPECT_TRUE(http::Router().routes().empty());
}

TEST(Router, RegistrationFaultsAreRefused) {
    http::Router r;
    r.get("/a/{x}", tag("a"));
    // The same method on the same pattern is refused when it is registered, instead of one handler
    // silently replacing the other. A different method there would be accepted, as with
    // `/files/{name}` and `/files/{id}` above.
    EXPECT_THROW(r.get("/a/{x}", tag("again")), std::logic_error);
    EXPECT_THROW(r.get("no-slash", tag("x")), std::logic_error);
    EXPECT_THROW(r.get("/a/:x", tag("x")), std::logic_error);
    // A catch-all takes the rest of the path, so nothing may follow it.
    EXPECT_THROW(r.get("/{*rest}/more", tag("x")), std::logic_error);
    http::Router f1, f2;
    f1.fallback(tag("1"));
    f2.fallback(tag("2"));
    // Each router brings a fallback and the merged one can hold only one, so the merge throws
    // instead of choosing.
    EXPECT_THROW(f1.merge(std::move(f2)), std::logic_error);
}

}  // namespace
