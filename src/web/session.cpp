/*
 * Keeps the web session's text values and binds a signed-in user to them. Sign-in writes the
 * user's UUID with a stamp, each later load checks both against the database, and sign-out clears
 * them and then records the end in the store. The functions change the session object they are
 * given, so a caller sees a cleared or newly signed-in session at once.
 */
#include "web/session.hpp"

#include "base/uuid.hpp"
#include "ops/sign_in.hpp"
#include "web/op_error.hpp"
#include "face/session_age.hpp"
#include "http/extract.hpp"

namespace web::session {

void insert_value(http::Session& s, std::string key, std::string value) { s.insert(std::move(key), std::move(value)); }

std::optional<std::string> get_value(const http::Session& s, std::string_view key) { return s.get(key); }

// The outer expected reports a bad value and the inner optional an absent one: no key gives an
// empty optional, "12" gives 12 and "abc" gives the error.
std::expected<std::optional<std::uint64_t>, WebError> get_count(const http::Session& s, std::string_view key) {
    auto text = s.get(key);
    if (!text) return std::optional<std::uint64_t>();
    auto n = http::Params::parse_int<std::uint64_t>(*text);
    if (!n) return std::unexpected(error::internal_session_error("session.get", "not a count: " + n.error()));
    return std::optional<std::uint64_t>(*n);
}

std::optional<std::string> remove_value(http::Session& s, std::string_view key) {
    // Read first, because the value is gone after the removal; an absent key answers none.
    auto value = s.get(key);
    s.remove(key);
    return value;
}

void clear_session(http::Session& s) { s.clear(); }

boost::asio::awaitable<std::expected<void, WebError>> start_user_session(const core::state::AppState& state, http::Session& s,
                                                                         const models::User& user) {
    auto generation = co_await models::user::session_generation(state.db, user.id);
    if (!generation) co_return std::unexpected(error::from_db_error(std::move(generation.error())));
    // The stamp goes onto a copy that replaces the session only once stamping has worked, so a
    // failure cannot leave a user_uuid without its id and issue time.
    http::Session signed_in = s;
    signed_in.insert("user_uuid", user.uuid.to_string());
    if (!face::session_age::stamp(signed_in, *generation))
        co_return std::unexpected(error::internal_session_error("session.insert", "no random session id"));
    s = std::move(signed_in);
    co_return std::expected<void, WebError>{};
}

boost::asio::awaitable<void> end_user_session(const core::state::AppState& state, http::Session& s) {
    // A session without an id or an issue time is signed out already: there is nothing to end but its values.
    auto id = face::session_age::session_id(s);
    auto issued = face::session_age::signed_in_at(s);
    // The id and the issue time have to be read before this clear, which removes them with
    // everything else.
    s.clear();
    if (!id || !issued) co_return;
    // The browser's cookie holds no values any more, so the sign-out stands whatever the store says; the stored end
    // only keeps an old copy of the cookie from signing in again, and its failure is for the log.
    auto ended = co_await ops::sign_in::end_session(state, *id, *issued);
    if (!ended) {
        const ops::OpError& e = ended.error();
        (void)error::internal_session_error("session.end", e.db() ? e.db()->message() : e.message());
    }
}

boost::asio::awaitable<UserResult> load_session_user(const core::state::AppState& state, http::Session& s) {
    co_return co_await load_session_user(state, pg::Executor(state.db), s);
}

boost::asio::awaitable<UserResult> load_session_user(const core::state::AppState& state, pg::Executor db, http::Session& s) {
    auto text = s.get("user_uuid");
    if (!text) co_return std::optional<models::User>();
    auto uuid = base::uuid::parse(*text);
    if (!uuid) {
        error::internal_session_error("session.get", "user_uuid is not a UUID");
        s.clear();
        co_return std::unexpected(WebError(WebError::Kind::Unauthorized, "session"));
    }
    const models::UserUuid user_uuid{*uuid};
    // One lookup takes the user and the session id together, and its row also feeds the activity
    // and age checks below.
    auto found = co_await models::user::find_for_session(db, user_uuid, face::session_age::session_id(s));
    if (!found) {
        if (found.error().is(models::DbError::Kind::NotFound)) {
            s.clear();
            co_return std::optional<models::User>();
        }
        // Only NotFound signs the user out; another store failure says nothing about the session,
        // so its values stay for the next request.
        co_return std::unexpected(error::from_db_error(std::move(found.error())));
    }
    if (!found->user.is_active.value || !face::session_age::is_current(s, *found, state.session_lifetime)) {
        s.clear();
        co_return std::optional<models::User>();
    }
    co_return std::optional<models::User>(std::move(found->user));
}

}  // namespace web::session
