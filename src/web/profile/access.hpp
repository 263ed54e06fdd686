#pragma once
// The lookups every team page of a person's own area starts with, each answering the page error of its
// refusal: the team named in the path, the owner and member gates (the team operations' decision, staff
// admitted), and the user a form names by UUID, e-mail address or username.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "state/app_state.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "web/error.hpp"

namespace web::profile {

// Active or not; NotFound "team with uuid '<uuid>' not found".
boost::asio::awaitable<std::expected<models::Team, WebError>> load_team_by_uuid(const core::state::AppState& state, const pg::Uuid& uuid);
// The same team's row alone, for a write whose answer shows none of its counts.
boost::asio::awaitable<std::expected<models::TeamRow, WebError>> load_team_row_by_uuid(const core::state::AppState& state,
                                                                                       const pg::Uuid& uuid);
// Owners and staff pass (Forbidden "team_owner" for anyone else); the result says whether the user owns it.
boost::asio::awaitable<std::expected<bool, WebError>> require_team_owner(const core::state::AppState& state, const models::TeamRow& team,
                                                                         const models::User& user);
// Members and staff pass; Forbidden "team_member" for anyone else.
boost::asio::awaitable<std::expected<void, WebError>> require_team_member(const core::state::AppState& state, const models::TeamRow& team,
                                                                          const models::User& user);

// A refused team creation or slug change in the team forms' words: the text the form is shown again with (the
// slug rule's, or "That slug is already in use." for the slug index), or the error page. A reserved slug is
// the 409 "reserved_team_slug" whichever rule refused it first; any other rule the store names is its own
// conflict page, under its name.
std::expected<std::string, WebError> team_slug_refusal(const ops::OpError& e, std::string_view slug);

// How a form names a user: a UUID, an e-mail address (any text holding "@"), or a username (2 to 20 ASCII
// letters, digits, "-" or "_" after trimming); anything else is "User identifier must be a UUID, username,
// or email address.".
struct UuidRef {
    pg::Uuid uuid;
};
struct EmailRef {
    std::string email;
};
struct UsernameRef {
    std::string username;
};
using UserRef = std::variant<UuidRef, EmailRef, UsernameRef>;
std::expected<UserRef, std::string> parse_user_ref(std::string_view text);

// The user a reference names, active or not; no such user, or any store failure, is "User not found.".
boost::asio::awaitable<std::expected<models::User, std::string>> find_user_ref(const core::state::AppState& state, const UserRef& ref);
// The same for a form that shows the found user back to `viewer`: an e-mail address names only the viewer
// themself, or anyone for staff, since an address is only theirs to see; otherwise "User not found.", so no
// one can try guesses of other people's addresses.
boost::asio::awaitable<std::expected<models::User, std::string>> find_user_ref_seen_by(const core::state::AppState& state,
                                                                                       const UserRef& ref, const models::User& viewer);

// The name a page calls a user by: the trimmed name, or the username when that is empty.
std::string display_name(const models::User& user);

}  // namespace web::profile
