#pragma once
// Where one user pings another and where a user's activity text is set, for every face. Both are counted
// against the rate limits by the face, before the operation runs.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/event.hpp"
#include "db/user.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"

namespace core::state {
struct AppState;
}

namespace ops::ping {

// The active user `username` pinged by `actor`: the ping event as stored, with its actor. An unknown name
// is NotFound "not_found", an inactive account NotFound "user" (both "user with username '<name>' not
// found."); a long body Invalid "body"; the target's ping rules Forbidden "ping_mentions_disabled" or
// "ping_mentions_team_only".
// A store failure also tells `failed_at`, when given, the step it happened in, for a face that words and logs
// each step its own way.
enum class Step { Begin, TargetLookup, EventCreation, EventLookup, Commit };
boost::asio::awaitable<Result<models::EventWithActor>> send(const core::state::AppState& state, const models::User& actor,
                                                            std::string_view username, std::string_view body, Step* failed_at = nullptr);

}  // namespace ops::ping

namespace ops::activity {

inline constexpr std::size_t kMaxChars = 1000;

// The activity text of `username` (the actor's own, or anyone's for staff): Invalid "invalid_activity" above
// kMaxChars Unicode scalar values. The account as it is afterwards.
boost::asio::awaitable<Result<models::User>> update(const core::state::AppState& state, const models::User& actor,
                                                    std::string_view username, std::string_view activity);
// The caller's own activity text, the token judged in the unit of work's first round (an over-long text judges
// it alone first).
boost::asio::awaitable<Result<models::User>> update_own(const core::state::AppState& state, Caller& caller, std::string_view activity);

}  // namespace ops::activity
