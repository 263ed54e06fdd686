/*
 * Turns what page handlers and inner layers produce into final HTTP answers. A handler's response
 * goes out as it stands, its WebError goes through `error_answer`, and a plain-text refusal is
 * rebuilt by `refusal_pages`. Both error paths share `navbar_of`, which reads the session again,
 * so the kinds sent through `into_response` and the 5xx refusals branch off before it.
 */
#include "web/page.hpp"

#include "db/user.hpp"
#include "face/state.hpp"
#include "http/headers.hpp"
#include "http/session.hpp"
#include "web/context.hpp"
#include "web/forms.hpp"
#include "web/session.hpp"
#include "web/templates.hpp"

namespace web {

namespace {

// Takes the handler by value: the copy lives in the coroutine frame and stays valid across
// suspensions.
boost::asio::awaitable<http::Response> answer(PageHandler handler, http::Request& req) {
    PageResult result = co_await handler(req);
    if (result) co_return std::move(*result);
    co_return co_await error_answer(req, std::move(result.error()));
}

}  // namespace

namespace {

struct Navbar {
    boost::json::value user = nullptr;
    std::string csrf;
};

// The navbar as on every other page; a session that cannot name its user shows the signed-out one.
boost::asio::awaitable<Navbar> navbar_of(http::Request& req) {
    // Failures here are swallowed and leave the defaults, a null user or an empty token, so that a
    // second error never replaces the one being answered.
    Navbar out;
    http::Session* s = http::session(req);
    const core::state::AppState* state = core::state::find(req);
    if (s && state) {
        auto loaded = co_await session::load_session_user(*state, *s);
        if (loaded && *loaded) out.user = models::user::serialize_user(**loaded);
    }
    auto token = forms::authenticity_token(req);
    if (token) out.csrf = std::move(*token);
    co_return out;
}

// The statuses whose answers are pages in the layout; the readers' 415 and 422 stay their plain text.
bool answered_as_page(int status) {
    switch (status) {
        case 400:
        case 401:
        case 403:
        case 404:
        case 409:
        case 413: return true;
        default: return status >= 500 && status <= 599;
    }
}

// The type test is a prefix match, so "text/plain; charset=utf-8" counts too, while an answer
// already in HTML passes through untouched.
bool bare_refusal(const http::Request& req, const http::Response& res) {
    if (!answered_as_page(res.status) || res.stream || res.body.empty() || is_htmx_request(req)) return false;
    if (req.path().starts_with("/static/")) return false;
    const auto type = res.headers.get("content-type");
    return type && type->starts_with("text/plain");
}

boost::asio::awaitable<http::Response> refusal_answer(http::Request& req, int status, std::string text) {
    if (status == 413) co_return co_await error_answer(req, WebError(WebError::Kind::PayloadTooLarge, std::move(text)));
    // As for Internal: no user in the navbar of a server error, the store may be what failed.
    if (status >= 500) co_return error::status_page(status, text, nullptr, {});
    Navbar nav = co_await navbar_of(req);
    co_return error::status_page(status, text, std::move(nav.user), nav.csrf);
}

}  // namespace

boost::asio::awaitable<http::Response> error_answer(http::Request& req, WebError err) {
    using K = WebError::Kind;
    const K kind = err.kind();
    // Must come before `navbar_of`: an Internal error may stem from the store, which the user
    // lookup would query again.
    if (kind == K::Redirect || kind == K::HtmxRedirect || kind == K::Internal) co_return error::into_response(std::move(err));
    Navbar nav = co_await navbar_of(req);
    co_return error::error_page(err, std::move(nav.user), nav.csrf, sending_page(req));
}

http::Layer refusal_pages() {
    return [](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        http::Response res = co_await next(req);
        if (!bare_refusal(req, res)) co_return res;
        http::Response page = co_await refusal_answer(req, res.status, std::move(res.body));
        // retry-after, allow, vary and the like still hold; the page's own headers describe its body.
        const http::Headers own = page.headers;
        // Tests against `own`, the copy taken before the loop, not the growing `page.headers`: two
        // "set-cookie" fields of the refusal are then both kept. The old content-length is dropped
        // because it counts the replaced text, 6 for "bad id".
        for (const auto& [name, value] : res.headers.fields())
            if (!own.has(name) && !http::iequals(name, "content-length")) page.headers.add(name, value);
        co_return page;
    };
}

http::Handler page(PageHandler handler) {
    auto shared = std::make_shared<const PageHandler>(std::move(handler));
    // This lambda is a coroutine whose capture stays in the closure, so the returned Handler must
    // outlive the call until `answer` has copied the handler.
    return [shared](http::Request& req) -> boost::asio::awaitable<http::Response> { co_return co_await answer(*shared, req); };
}

PageResult render_page(const std::shared_ptr<tmpl::Environment>& env, std::string_view name, const tmpl::Value& context, int status,
                       std::source_location caller) {
    auto html = templates::render(env, name, context, caller);
    if (!html) return std::unexpected(std::move(html.error()));
    return http::Response::html(status, std::move(*html));
}

}  // namespace web
