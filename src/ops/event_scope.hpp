#pragma once
// Whether a reader may follow an event scope: the rule the API's scope check and every live event stream share.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/access.hpp"
#include "db/event_scope.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace ops::event_scope {

// A repository, thread or pull scope while the viewer may see it (NotFound "repo_access" "Repo not found.");
// a team scope for its members and staff (NotFound "team_access" "Team not found."); a user scope for that
// user and staff (NotFound "user_access" "User not found." for nobody, Forbidden "staff_or_self" "Only
// available to the user themselves." for anyone else). A team or user that is not stored, like any other
// store failure, is a store error.
boost::asio::awaitable<Result<void>> require_followable(pg::Executor db, const models::EventScope& scope,
                                                        const std::optional<core::access::Viewer>& viewer);
boost::asio::awaitable<Result<void>> require_followable(pg::Executor db, const models::EventScope& scope,
                                                        const std::optional<models::User>& viewer);

}  // namespace ops::event_scope
