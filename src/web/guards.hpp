#pragma once
// Who may see a page: guards over the signed-in user, the sign-in redirect with a `next` target, and the
// check every `next` passes so that no redirect leaves the site.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "db/user.hpp"
#include "http/extract.hpp"
#include "http/session.hpp"
#include "web/context.hpp"
#include "web/error.hpp"
#include "web/page.hpp"

namespace web::session {

using GuardResult = std::expected<models::User, WebError>;

// The text trimmed, when it is a path on this site ("/..." that names no host of its own and holds no line
// break); none otherwise.
std::optional<std::string> local_redirect_target(std::string_view text);

// "/signin" or "/signin?next=%2Fa+b" (form encoding).
std::string path_with_next(std::string_view path, const std::optional<std::string>& target);

// The request's own target: its path and query, when they pass the check.
std::optional<std::string> own_target(const RequestContext& ctx);

// The sign-in redirect: HtmxRedirect for an htmx request, else Redirect; without a target a GET goes with its
// own, an htmx request of another method with the page it was sent from, and any other to "/signin" alone.
WebError signin_redirect_for(const RequestContext& ctx, const std::optional<std::string>& target);

// Unauthorized "session" when nobody is signed in.
boost::asio::awaitable<GuardResult> require_user(const core::state::AppState& state, http::Session& s);
// As require_user, then Forbidden "staff_only" for a user who is not staff.
boost::asio::awaitable<GuardResult> require_staff_user(const core::state::AppState& state, http::Session& s);
// The sign-in redirect with `target` when nobody is signed in.
boost::asio::awaitable<GuardResult> require_user_or_redirect(const core::state::AppState& state, const RequestContext& ctx,
                                                             std::optional<std::string> target);
// The sign-in redirect with the request's own target (a POST is sent with a plain redirect).
boost::asio::awaitable<GuardResult> require_user_or_signin(const core::state::AppState& state, const RequestContext& ctx);
// As require_user_or_signin, then Forbidden "staff_only" for a user who is not staff.
boost::asio::awaitable<GuardResult> require_staff_or_signin(const core::state::AppState& state, const RequestContext& ctx);

// The answer to a post whose form the reader refused, where the page's sign-in guard takes its target from that
// form and so comes after the reader: a body over the limit is refused before a byte of it is read and names no
// target, yet the sign-in guard still comes first, and a visitor is sent to sign in (to `fallback`). Every other
// refusal is the reader's, for visitors too.
boost::asio::awaitable<PageResult> refused_form(const core::state::AppState& state, const RequestContext& ctx,
                                                const http::Rejection& refused, const std::optional<std::string>& fallback);
// The same for a page with no fallback of its own: a visitor is sent to sign in with no target.
boost::asio::awaitable<PageResult> refused_form(const core::state::AppState& state, const RequestContext& ctx,
                                                const http::Rejection& refused);

}  // namespace web::session
