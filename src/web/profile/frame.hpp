#pragma once
// What every page of a person's own area (/profile) shares: the signed-in user (a page view sends a visitor to
// sign in, a form post answers 401 "session"), whether the navigation offers the invites entry, the keys every
// page's template gets, and the answer of a form post that went through: a flash message and a 303.
//
//   auto frame = co_await profile::page_frame(req);          // GET
//   auto frame = co_await profile::post_frame(req);          // POST, before the form is read
//   boost::json::object c = profile::base_context(*frame, "Password");
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/paging.hpp"
#include "state/app_state.hpp"
#include "db/user.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/session.hpp"
#include "web/context.hpp"
#include "web/error.hpp"
#include "web/page.hpp"

namespace web::profile {

// The site lets anyone invite (sign-ups on, by invite only, creators exactly "anyone"); a store failure is
// its page error.
boost::asio::awaitable<std::expected<bool, WebError>> invites_open_to_users(const core::state::AppState& state);

struct Frame {
    const core::state::AppState* state = nullptr;
    RequestContext ctx;
    models::User user;
    bool show_invites_nav = false;
    http::Session& session() const { return *ctx.session; }
};

using FrameResult = std::expected<Frame, WebError>;

// A page view: the sign-in redirect for a visitor; with `invites_nav` the navigation flag is read.
boost::asio::awaitable<FrameResult> page_frame(http::Request& req, bool invites_nav = true);
// A form post: Unauthorized "session" for a visitor.
boost::asio::awaitable<FrameResult> post_frame(http::Request& req, bool invites_nav = true);

// title, current_user, show_profile_invites_nav (when read) and session (none).
boost::json::object base_context(const Frame& frame, std::string_view title, bool with_invites_nav = true);

// Text or null.
boost::json::value optional_text(const std::optional<std::string>& text);

// Renders `name` with the context; `status` for a form shown again.
PageResult render(const Frame& frame, std::string_view name, boost::json::object context, int status = 200);

// The one-shot message under `key`, then 303 to `location`.
http::Response flash_redirect(const Frame& frame, std::string key, std::string_view text, const std::string& location);

// The query of a list page: its own keys as received (a key given twice, or a `per_page` or `page_num` that
// is no unsigned number, is the reader's 400), and the paging read from the same query.
struct ListQuery {
    std::map<std::string, std::optional<std::string>, std::less<>> values;
    std::optional<std::uint32_t> per_page;
    core::paging::Paging paging;

    const std::optional<std::string>& get(std::string_view key) const;
    // The template's `query`: every key as received (untrimmed), `per_page` as a number, none where absent.
    boost::json::object echo() const;
};
std::expected<ListQuery, http::Response> list_query(const http::Request& req, std::initializer_list<std::string_view> keys);

// The UUID of a path segment, refused as the path reader refuses (400).
std::expected<pg::Uuid, http::Response> uuid_param(const http::Request& req, std::string_view name);

}  // namespace web::profile
