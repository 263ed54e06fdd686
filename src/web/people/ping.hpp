#pragma once
// Pings from a user's public pages: whether a page offers the ping form to its viewer, the form value the
// user page, the hover card and the history page hand their templates, and the route that sends a ping
// through the one ping operation (counted against the same allowance as the REST and MCP pings).
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "state/app_state.hpp"
#include "db/user.hpp"
#include "http/request.hpp"
#include "web/error.hpp"
#include "web/page.hpp"

namespace web::user {

inline constexpr std::size_t kPingBodyMaxLen = 240;

struct PingForm {
    std::string csrf_token;
    std::string next;  // the page that shows the form, posted back as `next`
};

// The form when `viewer` may ping `target` (signed in, an active target, the target's ping rules); none
// otherwise. A store failure is its page error.
boost::asio::awaitable<std::expected<std::optional<PingForm>, WebError>> ping_form(const core::state::AppState& state,
                                                                                   const std::optional<models::User>& viewer,
                                                                                   const models::User& target,
                                                                                   const std::string& csrf_token, std::string next);

// {csrf_token, next} or none.
boost::json::value ping_form_value(const std::optional<PingForm>& form);

// POST /{username}/ping
PageTask ping_submit(http::Request& req);

}  // namespace web::user
