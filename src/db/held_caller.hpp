#pragma once
// The caller of a write read again where the write acts, its rows held until the transaction ends: a change
// to the caller committed meanwhile waits for the write, and one committed before is what the write judges.
// The one home of that rule for every write that holds its caller: a merge, and a push where its refs move.
// Taken after the repository's row, as every writer takes them.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/ids.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace models::held_caller {

struct HeldCaller {
    User user;
    std::int64_t session_generation = 0;
    bool session_ended = false;  // the session of the id asked for was ended by a sign-out
    // The token asked for, when it is there and not deleted; its row held.
    std::optional<ApiTokenStatus> token_status;
    std::optional<DateTime> token_expires_at;
    // The user's role in the team asked for; none when no member. The membership row is held.
    std::optional<TeamMemberRole> team_role;
};

struct Ask {
    UserId user_id;
    std::optional<std::int64_t> token_id;
    std::optional<pg::Uuid> session_id;
    std::optional<TeamId> team_id;
    // The token named by its text instead of its id (a Git request's credentials): its stored digest.
    std::optional<std::string> token_digest;
    // Whether the team's own row is held too (a push: the team's state decides whether the repository serves).
    bool hold_team = false;
};

// One statement: the user's row `for share` (deactivation, staff changes and a new session generation wait),
// the token's row `for share` (its revocation and deletion wait), the membership's `for share` (removal and
// role changes wait) and, when asked, the team's. NotFound when there is no such user.
boost::asio::awaitable<DbResult<HeldCaller>> hold(pg::Executor tx, const Ask& ask);

}  // namespace models::held_caller
