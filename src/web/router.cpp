/*
 * Assembles the web face's router from the routers of its areas and wraps it in layers. A layer
 * covers what was added before it, so the order of merges and layers in router() decides which
 * answers get the theme, the error pages, the security headers and the logging. A request that
 * matches no route reaches the fallback, which answers machines with an empty 404 and people with
 * an error page.
 */
#include "web/router.hpp"

#include "http/static_files.hpp"
#include "web/docs/routes.hpp"
#include "web/docs/template_functions.hpp"
#include "web/page.hpp"
#include "web/pages/home.hpp"
#include "web/pages/preview.hpp"
#include "web/pages/signin.hpp"
#include "web/pages/signup.hpp"
#include "web/people/pages.hpp"
#include "web/profile/invites.hpp"
#include "web/profile/router.hpp"
#include "web/repo/routes.hpp"
#include "web/server_errors.hpp"
#include "web/skills/pages.hpp"
#include "web/staff/router.hpp"
#include "web/theme.hpp"

namespace web {

namespace {

http::Router preview_router() {
    http::Router r;
    r.post("/preview/markdown", page(preview::markdown_preview));
    return r;
}

http::Router signin_router() {
    http::Router r;
    r.get("/signup/invite/{uuid}", page(auth::signup_invite_page));
    r.post("/signup/invite/{uuid}", page(auth::signup_invite_submit));
    r.get("/signup", page(auth::signup_page));
    r.post("/signup", page(auth::signup_submit));
    r.get("/signin", page(auth::signin_page));
    r.post("/signin", page(auth::signin_submit));
    r.post("/signout", page(auth::signout));
    return r;
}

// Scripts, styles, fonts and connections from this site only (htmx is told to inject no style of its own);
// images may also come from data: and https: addresses that rendered Markdown names. No page runs inside a
// frame.
constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; font-src 'self' data:; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'self'; object-src 'none'";

// A handler's own headers stay: a raw file keeps its sandboxing policy.
http::Layer security_headers() {
    return [](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        http::Response res = co_await next(req);
        // Runs after the handler, because only then can it be seen which headers the answer
        // already carries.
        add_security_headers(res);
        co_return res;
    };
}

// Paths that machines ask for: the API (the MCP endpoint among it) and Git's own paths keep the frame's empty 404.
bool machine_path(std::string_view path) {
    // Matches the path itself or anything below it, so a page such as "/apis" still gets the error
    // page.
    if (path == "/api" || path.starts_with("/api/")) return true;
    for (std::string_view tail : {"/info/refs", "/git-upload-pack", "/git-receive-pack", "/HEAD"})
        if (path.ends_with(tail)) return true;
    return path.find("/objects/") != std::string_view::npos || path.find(".git/") != std::string_view::npos;
}

boost::asio::awaitable<http::Response> no_such_page(http::Request& req) {
    if (machine_path(req.path())) co_return http::Response::empty(404);
    co_return co_await error_answer(req, WebError(WebError::Kind::NotFound, "page"));
}

}  // namespace

// Takes over the state and the static directory; reference is shared with the template functions
// and the docs routes.
http::Router router(std::filesystem::path static_dir, core::state::AppState state, std::shared_ptr<const docs::LazySources> reference) {
    http::Router r;
    r.get("/healthz", healthz);
    r.get("/", page(home_page));
    r.merge(preview_router());
    r.merge(signin_router());
    // Must come before the next line, which moves reference away, and before state is moved into
    // the theme layer. Without templates there is nothing to add the functions to.
    if (state.templates) docs::add_template_functions(*state.templates, reference, state.api_base_url);
    r.merge(docs::router(std::move(reference)));
    r.merge(profile::router());
    r.merge(profile_invites::router());
    r.merge(repo::router());
    r.merge(staff::router());
    r.merge(skills::mounts());
    r.merge(people::router());
    r.fallback(no_such_page);
    // Added before the theme layer and so runs inside it, which lets the theme middleware see the
    // finished error page.
    r.layer(refusal_pages());
    r.layer(theme::theme_middleware(std::make_shared<const core::state::AppState>(std::move(state))));
    // Merged after the theme layer and before the last two, so static files skip the theme but
    // still get the security headers and the error logging.
    r.merge(http::static_files("/static", std::move(static_dir)));
    r.layer(security_headers());
    r.layer(log_server_errors());
    return r;
}

void add_security_headers(http::Response& res) {
    // Sets a header only when the answer has none of that name, so calling this twice on one
    // answer changes nothing the second time.
    auto keep = [&res](std::string_view name, std::string value) {
        if (!res.headers.get(name)) res.headers.set(name, std::move(value));
    };
    auto type = res.headers.get("content-type");
    // Searches within the value because it may carry parameters, as in "text/html; charset=utf-8".
    // Other content types get no policy from here.
    if (type && type->find("text/html") != std::string_view::npos) keep("content-security-policy", kContentSecurityPolicy);
    keep("x-frame-options", "DENY");
    keep("referrer-policy", "same-origin");
    keep("x-content-type-options", "nosniff");
}

}  // namespace web
