#pragma once
// What every staff page shares: the staff user (a page view sends a visitor to sign in, a form post answers
// 401 "session"; anyone but staff gets 403 "staff_only"), the keys every template gets, the one-shot message
// of a post that went through, and the records the pages name by UUID.
//
//   auto frame = co_await staff::page_frame(req);          // GET
//   auto frame = co_await staff::post_frame(req);          // POST, before the form is read
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "db/repo.hpp"
#include "db/user.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/session.hpp"
#include "web/context.hpp"
#include "web/error.hpp"
#include "web/forms.hpp"
#include "web/page.hpp"

namespace web::staff {

struct Frame {
    const core::state::AppState* state = nullptr;
    RequestContext ctx;
    models::User user;
    http::Session& session() const { return *ctx.session; }
};

using FrameResult = std::expected<Frame, WebError>;

boost::asio::awaitable<FrameResult> page_frame(http::Request& req);
boost::asio::awaitable<FrameResult> post_frame(http::Request& req);

// title, current_user and session (none).
boost::json::object base_context(const Frame& frame, std::string_view title);

PageResult render(const Frame& frame, std::string_view name, boost::json::object context, int status = 200);

// The one-shot message under `key`, then 303 to `location`.
http::Response flash_redirect(const Frame& frame, std::string key, std::string_view text, const std::string& location);

// NotFound "user with uuid '<uuid>' not found" for no such user; other store failures as every page's.
boost::asio::awaitable<std::expected<models::User, WebError>> load_user(const Frame& frame, const pg::Uuid& uuid);
// NotFound "repo with uuid '<uuid>' not found" likewise.
boost::asio::awaitable<std::expected<models::Repo, WebError>> load_repo(const Frame& frame, const pg::Uuid& uuid);

// A flag of a form: absent reads false; present, exactly "true" or "false", else the form reader's 422.
std::expected<bool, http::Response> form_flag(const forms::Fields& fields, std::string_view key);

// Text or null.
boost::json::value text_or_null(const std::optional<std::string>& text);

// "/staff/users/<uuid>" and "/staff/repos/<uuid>", lower-case hyphenated.
std::string user_path(const models::User& user);
std::string repo_path(const pg::Uuid& uuid);

}  // namespace web::staff
