/*
 * Loads the session's user and turns the result into a user, an error or a redirect to the sign-in
 * page. The guards build on each other: the staff ones first run a user guard and test the role
 * only when it gave a user. The redirecting ones take a `next` target, which own_target draws from
 * the request through local_redirect_target, and signin_error puts it into the address.
 * refused_form uses the same guard to decide between the sign-in page and the reader's own answer.
 */
#include "web/guards.hpp"

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "ops/user.hpp"
#include "web/op_error.hpp"
#include "web/session.hpp"

namespace web::session {

namespace {

// Only the scheme and host of the resolved reference are compared with it; it is the address of nothing.
constexpr std::string_view kCheckBase = "http://redirect-check.invalid/";
// Must stay the host of kCheckBase, or local_redirect_target would refuse every path.
constexpr std::string_view kCheckHost = "redirect-check.invalid";

// Only a GET may be told to load the sign-in page in place of the part htmx meant to swap: a form post is
// answered with a plain redirect whatever sent it.
WebError signin_error(const RequestContext& ctx, const std::optional<std::string>& target) {
    std::string address = path_with_next("/signin", target);
    if (ctx.method == http::Method::Get && ctx.htmx) return WebError(WebError::Kind::HtmxRedirect, std::move(address));
    return WebError(WebError::Kind::Redirect, std::move(address));
}

}  // namespace

// Cheap tests on the text come first, then the reference is resolved as a URL and must still have
// the base's scheme and host. What comes back is the trimmed text, not the resolved address, so it
// stays relative to the site.
std::optional<std::string> local_redirect_target(std::string_view text) {
    std::string_view t = base::unicode::trim(text);
    if (t.empty()) return std::nullopt;
    if (t.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    if (t[0] != '/') return std::nullopt;
    // "//host" names another host, and browsers read a backslash here as a slash, so both forms
    // are refused.
    if (t.size() > 1 && (t[1] == '/' || t[1] == '\\')) return std::nullopt;
    static const base::url::Url base = *base::url::parse(kCheckBase);
    auto joined = base::url::join(base, t);
    if (!joined || joined->scheme != "http" || joined->host != kCheckHost) return std::nullopt;
    return std::string(t);
}

// The target is encoded so that its own "?" and "&" stay inside the one value: "/a?b=1" gives
// "/signin?next=%2Fa%3Fb%3D1". `path` must not carry a query already.
std::string path_with_next(std::string_view path, const std::optional<std::string>& target) {
    std::string out(path);
    if (!target) return out;
    out += "?next=";
    base::url::form_encode_to(out, *target);
    return out;
}

std::optional<std::string> own_target(const RequestContext& ctx) {
    if (ctx.uri.empty() || ctx.uri[0] != '/') return ctx.uri.empty() ? local_redirect_target("/") : std::nullopt;
    return local_redirect_target(ctx.uri);
}

WebError signin_redirect_for(const RequestContext& ctx, const std::optional<std::string>& target) {
    if (target) return signin_error(ctx, target);
    if (ctx.method == http::Method::Get) return signin_error(ctx, own_target(ctx));
    return WebError(WebError::Kind::Redirect, "/signin");
}

// A failed load is passed on with its own error; a load that worked but found nobody becomes
// Unauthorized.
boost::asio::awaitable<GuardResult> require_user(const core::state::AppState& state, http::Session& s) {
    auto user = co_await load_session_user(state, s);
    if (!user) co_return std::unexpected(std::move(user.error()));
    if (!*user) co_return std::unexpected(WebError(WebError::Kind::Unauthorized, "session"));
    co_return std::move(**user);
}

boost::asio::awaitable<GuardResult> require_staff_user(const core::state::AppState& state, http::Session& s) {
    auto user = co_await require_user(state, s);
    if (!user) co_return user;
    if (auto staff = ops::user::require_staff(*user); !staff) co_return std::unexpected(web_error_from_op(staff.error()));
    co_return user;
}

// `target` is taken by value so that the coroutine owns it while it is suspended; `state` and
// `ctx` are references and must live until it finishes. The session pointer in `ctx` must be set.
boost::asio::awaitable<GuardResult> require_user_or_redirect(const core::state::AppState& state, const RequestContext& ctx,
                                                             std::optional<std::string> target) {
    auto user = co_await load_session_user(state, *ctx.session);
    if (user && *user) co_return std::move(**user);
    // A true `user` here means that the load worked and found nobody. Any error other than
    // Unauthorized goes on unchanged, so a failed lookup does not look like a signed-out visitor.
    if (user || user.error().kind() == WebError::Kind::Unauthorized) co_return std::unexpected(signin_error(ctx, target));
    co_return std::unexpected(std::move(user.error()));
}

boost::asio::awaitable<GuardResult> require_user_or_signin(const core::state::AppState& state, const RequestContext& ctx) {
    auto target = own_target(ctx);
    co_return co_await require_user_or_redirect(state, ctx, std::move(target));
}

boost::asio::awaitable<GuardResult> require_staff_or_signin(const core::state::AppState& state, const RequestContext& ctx) {
    auto target = own_target(ctx);
    auto user = co_await require_user_or_redirect(state, ctx, std::move(target));
    if (!user) co_return user;
    // A signed-in user who is not staff gets the error and no redirect, since signing in again
    // would not change the role.
    if (auto staff = ops::user::require_staff(*user); !staff) co_return std::unexpected(web_error_from_op(staff.error()));
    co_return user;
}

boost::asio::awaitable<PageResult> refused_form(const core::state::AppState& state, const RequestContext& ctx,
                                                const http::Rejection& refused, const std::optional<std::string>& fallback) {
    // A signed-in user falls through to the refusal's own response below.
    if (refused.status == 413) {
        auto user = co_await require_user_or_redirect(state, ctx, fallback);
        if (!user) co_return std::unexpected(std::move(user.error()));
    }
    co_return refused.response();
}

boost::asio::awaitable<PageResult> refused_form(const core::state::AppState& state, const RequestContext& ctx,
                                                const http::Rejection& refused) {
    // Not a coroutine: the empty target outlives the awaited call, which holds it by reference.
    static const std::optional<std::string> no_target;
    return refused_form(state, ctx, refused, no_target);
}

}  // namespace web::session
