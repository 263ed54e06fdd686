#pragma once
// Team lookups and the membership gate shared by the team-scoped and repository-scoped endpoints.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "api/error.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace api::team {

// The team whose slug equals `slug` exactly, active or not; 404 "team with slug '{}' not found.".
boost::asio::awaitable<ApiResult<models::Team>> find_team(pg::Executor db, std::string_view slug);
// Staff pass without a query; otherwise owners and members; else 403 "staff_or_member".
boost::asio::awaitable<ApiResult<void>> ensure_team_member(pg::Executor db, const models::Team& team, const models::User& user);

}  // namespace api::team
