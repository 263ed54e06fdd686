#pragma once
// Signing in with an account's password, for every face that takes one (the web sign-in form, Git's Basic
// credentials). One throttle counts the attempts of all of them together, per client address and per
// identifier and address, before the account is looked up: an attempt over either limit is refused without
// an Argon2 check, whatever the password. A success takes its counts back, so only failures use the limits
// up, and failures from one address never lock the account's owner out elsewhere.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/user.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"
#include "limits/rate_limiter.hpp"
#include "limits/subject.hpp"

namespace core::state {
struct AppState;
}

namespace ops::sign_in {

// Where an attempt comes from, as its face read the request.
struct Client {
    // The process's limiter; none counts nothing.
    const limits::RateLimiter* limiter = nullptr;
    // The client's address (through the limiter's trusted proxies); none when the request names none that reads.
    std::optional<limits::subject::IpAddress> address;
};

struct Attempt {
    Client client;
    // As typed, trimmed by the face. An identifier holding "@" names the account by its e-mail address when
    // `by_email` is set; any other must have the username shape (2 to 20 ASCII letters, digits, "-" or "_"),
    // or nothing is looked up.
    std::string identifier;
    std::string password;
    bool by_email = false;
    // A refusal of an unknown account costs the Argon2 check a wrong password costs, so that its answer's time
    // tells nothing.
    bool even_cost = false;
};

// The refusal of an attempt over either limit: Invalid `Reason::SignInThrottled` "Too many sign-in attempts. Try
// again later." whose retry_after() is the whole seconds until the refusing window ends, at least 1.
OpError throttled(std::chrono::seconds retry_after);

// Counts the attempt, then finds the account and verifies the password on the blocking pool: that account, or
// `throttled`, or Invalid `Reason::SignInShape` for an identifier that can name no account (nothing
// looked up), `Reason::SignInInactive` for an inactive account (its password not checked), `Reason::SignInRefused`
// for an unknown account and a wrong password alike (the faces word each). A store failure, a stored password
// value that cannot be read included, is answered as such.
boost::asio::awaitable<Result<models::User>> check_password(const core::state::AppState& state, Attempt attempt);

// A signed-in user's own password, typed again to confirm a change of their account: counted as an attempt
// naming their username from that client, so guesses here and at a sign-in share their limits. Nothing when
// it matches; `throttled`, or `Reason::SignInRefused` when it does not or the stored value cannot be read.
// Runs on connections of its own: a caller holding a transaction calls it before it begins.
boost::asio::awaitable<Result<void>> confirm_password(const core::state::AppState& state, const Client& client, const models::User& user,
                                                      std::string typed);

// A sign-out: the session of that id (signed in at `signed_in_at`) ends, so a copy of its cookie signs nobody
// in again; the other sessions of the account go on.
boost::asio::awaitable<Result<void>> end_session(const core::state::AppState& state, const pg::Uuid& session_id,
                                                 pg::Timestamp signed_in_at);

// Whether the text has the username shape.
bool is_username_shape(std::string_view text);

}  // namespace ops::sign_in
