#pragma once
// The rows a caller's standing is read from, held until the caller's transaction ends: its user, the token it
// signed in with, and for a team's repository the team and the caller's membership. A revocation, a
// deactivation, a removal from the team or a change of role committed before is read after this; one made
// after waits for the end of the transaction. Taken after the repository's row, as every writer takes them.
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models::caller_hold {

boost::asio::awaitable<DbResult<void>> hold(pg::Executor tx, UserId user_id, std::optional<std::string_view> token_text,
                                            std::optional<TeamId> team_id);

}  // namespace models::caller_hold
