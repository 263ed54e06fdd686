#pragma once
// Session values of the web face and the signed-in user. The session holds text values: "user_uuid" (the
// signed-in user's UUID, hyphenated lower case) with its issue time, generation and id (face/session_age.hpp),
// "theme", "visits" (a decimal count) and flash messages.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.hpp"
#include "db/user.hpp"
#include "http/session.hpp"
#include "web/error.hpp"

namespace web::session {

using UserResult = std::expected<std::optional<models::User>, WebError>;

void insert_value(http::Session& s, std::string key, std::string value);
std::optional<std::string> get_value(const http::Session& s, std::string_view key);
// A stored value that is not a decimal count is Internal "session" (logged, context "session.get").
std::expected<std::optional<std::uint64_t>, WebError> get_count(const http::Session& s, std::string_view key);
// Removes the key and answers what it held.
std::optional<std::string> remove_value(http::Session& s, std::string_view key);
void clear_session(http::Session& s);

// Signs the session in as that user, stamped with the time, the account's session generation and a fresh
// session id; other values stay. A store failure is its mapped error and leaves the session as it was.
boost::asio::awaitable<std::expected<void, WebError>> start_user_session(const core::state::AppState& state, http::Session& s,
                                                                         const models::User& user);
// Sign-out: every value goes, then the session's id is recorded as ended on the server (a copy of the cookie
// kept from before signs nobody in; the account's other sessions go on). A store failure there is logged and
// changes nothing of the sign-out.
boost::asio::awaitable<void> end_user_session(const core::state::AppState& state, http::Session& s);

// The signed-in user: none when signed out; a UUID that names no user or an inactive one, a session older than
// the configured lifetime, one made under an earlier session generation or one ended by a sign-out clears
// the session and is none; an unreadable value is logged, clears the session and is Unauthorized "session";
// a store failure is its mapped error and leaves the session as it was.
boost::asio::awaitable<UserResult> load_session_user(const core::state::AppState& state, http::Session& s);
// The same, read through `db` (a batch that sends it beside another page read, for one).
boost::asio::awaitable<UserResult> load_session_user(const core::state::AppState& state, pg::Executor db, http::Session& s);

}  // namespace web::session
