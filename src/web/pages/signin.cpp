/*
 * Shows the sign-in form, checks what it posts, and ends sessions. The page and the refused posts
 * share one template and one context builder, so an error comes back in the same form with the
 * identifier filled in. On a post the order is form, existing session, token, empty fields,
 * password check, and then the new session. The next target passes through local_redirect_target
 * before it is used in a redirect or put back in the form.
 */
#include "web/pages/signin.hpp"

#include <boost/json/object.hpp>

#include "face/state.hpp"
#include "face/rate_limit_request.hpp"
#include "limits/rate_limiter.hpp"
#include "ops/sign_in.hpp"
#include "web/context.hpp"
#include "web/flash.hpp"
#include "web/forms.hpp"
#include "web/guards.hpp"
#include "web/session.hpp"

namespace web::auth {

namespace {

// Builds the whole template context for both the plain page and the error page. Absent values are
// written as null instead of being left out, so the template finds the same keys each time. The
// session and current_user are null because the form is shown to visitors who are not signed in.
tmpl::Value signin_context(std::optional<std::string_view> error, std::string_view identifier, const std::optional<std::string>& target,
                           std::string_view token) {
    boost::json::object form;
    form["identifier"] = identifier;
    form["password"] = "";
    if (target) form["next"] = *target;
    else form["next"] = nullptr;
    form["csrf_token"] = token;
    boost::json::object c;
    if (error) c["error"] = *error;
    else c["error"] = nullptr;
    c["form"] = std::move(form);
    // The link to sign-up carries the same target, so switching forms does not lose the page the
    // visitor was going to.
    c["signup_href"] = session::path_with_next("/signup", target);
    c["session"] = nullptr;
    c["current_user"] = nullptr;
    return tmpl::Value::from_json(boost::json::value(std::move(c)));
}

}  // namespace

// Fails without rendering when no form token can be had, so callers must be ready for an error
// instead of a page. The status is the caller's choice: signin_submit passes 401 for refusals and
// 429 for throttling.
PageResult render_signin_error(const core::state::AppState& state, const http::Request& req, std::string_view message,
                               std::string_view identifier, const std::optional<std::string>& target, int status) {
    auto token = forms::authenticity_token(req);
    if (!token) return std::unexpected(std::move(token.error()));
    return render_page(state.templates, "auth/signin.html", signin_context(message, identifier, target, *token), status);
}

PageTask signin_page(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto next = query->one("next");
    if (!next) co_return next.error().response();

    // There are two ways to end up without a target: no next in the query, or one that
    // local_redirect_target does not accept. Both lead to "/" after sign-in.
    std::optional<std::string> target = *next ? session::local_redirect_target(**next) : std::nullopt;
    // The guard is used as a question here: success means already signed in, and its error is
    // dropped because being signed out is the normal case for this page.
    auto user = co_await session::require_user(state, *ctx->session);
    if (user) co_return http::Response::redirect(target.value_or("/"), 303);

    // The flashes are taken after the redirect above, so a visitor who is sent on does not use
    // them up.
    auto error = flash::take_flash(*ctx->session, "signin_error");
    auto identifier = flash::take_flash(*ctx->session, "signin_identifier").value_or("");
    auto token = forms::authenticity_token(req);
    if (!token) co_return std::unexpected(std::move(token.error()));
    std::optional<std::string_view> message;
    // The view points into error, which has to live until the page is rendered.
    if (error) message = *error;
    co_return render_page(state.templates, "auth/signin.html", signin_context(message, identifier, target, *token));
}

PageTask signin_submit(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    // The first list is read with at() below; next is optional and read with get(), which may give
    // nothing.
    auto form = forms::pick_fields(*params, {"identifier", "password", "csrf_token"}, {"next"});
    if (!form) co_return form.error().response();

    auto next = form->get("next");
    std::optional<std::string> target = next ? session::local_redirect_target(*next) : std::nullopt;
    auto signed_in = co_await session::require_user(state, *ctx->session);
    // This comes before the token check, so a second post from a visitor already signed in is
    // simply sent on.
    if (signed_in) co_return http::Response::redirect(target.value_or("/"), 303);

    std::string identifier = forms::trimmed(form->at("identifier"));
    std::string password = forms::trimmed(form->at("password"));
    if (auto ok = forms::verify_csrf(req, form->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));

    // An empty field is answered here, so it never reaches the password check. This page uses the
    // default status, not the 401 of a refused password.
    if (identifier.empty() || password.empty() || form->at("csrf_token").empty()) {
        auto token = forms::authenticity_token(req);
        if (!token) co_return std::unexpected(std::move(token.error()));
        co_return render_page(state.templates, "auth/signin.html", signin_context(kSigninRequired, identifier, target, *token));
    }

    // The identifier is copied because the error pages below show it again; the password is moved
    // since nothing after this needs it.
    ops::sign_in::Attempt attempt{.client = {req.ext<limits::RateLimiter>(), face::rate_limit::client_address(req)},
                                  .identifier = identifier,
                                  .password = std::move(password),
                                  .by_email = true,
                                  .even_cost = true};
    auto checked = co_await ops::sign_in::check_password(state, std::move(attempt));
    if (!checked) {
        const ops::OpError& refused = checked.error();
        // A store failure says nothing about the password, so it becomes an internal error instead
        // of a refusal on the form.
        if (refused.is(ops::OpError::Kind::Store)) co_return std::unexpected(WebError(WebError::Kind::Internal, "db_error"));
        if (refused.reason() == ops::Reason::SignInShape)
            co_return render_signin_error(state, req, kSigninIdentifierInvalid, identifier, target, 401);
        if (refused.reason() == ops::Reason::SignInInactive)
            co_return render_signin_error(state, req, kSigninInactive, identifier, target, 401);
        // The test is for what is not throttling: a reason without its own branch gets the general
        // refusal, and only the throttled case goes on to the 429 below.
        if (refused.reason() != ops::Reason::SignInThrottled)
            co_return render_signin_error(state, req, kSigninRefused, identifier, target, 401);
        auto page = render_signin_error(state, req, kSigninThrottled, identifier, target, 429);
        // The page may itself have failed for want of a token, so the header is set only when
        // there is a response to carry it.
        if (page) page->header("retry-after", std::to_string(refused.retry_after().count()));
        co_return page;
    }
    // A session that cannot be written is logged where it failed; the visitor arrives signed out.
    (void)co_await session::start_user_session(state, *ctx->session, *checked);
    co_return http::Response::redirect(target.value_or("/"), 303);
}

// Needs a signed-in user and a valid token before the session is ended, so a post that fails
// either check leaves the session as it was.
PageTask signout(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    auto params = co_await http::form_body(req);
    if (!params) co_return params.error().response();
    auto form = forms::pick_fields(*params, {"csrf_token"}, {});
    if (!form) co_return form.error().response();

    auto user = co_await session::require_user(state, *ctx->session);
    if (!user) co_return std::unexpected(std::move(user.error()));
    if (auto ok = forms::verify_csrf(req, form->at("csrf_token")); !ok) co_return std::unexpected(std::move(ok.error()));
    co_await session::end_user_session(state, *ctx->session);
    co_return http::Response::redirect("/signin", 303);
}

}  // namespace web::auth
