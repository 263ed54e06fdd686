#pragma once
// Teams and their members over the REST API, and the team lookups and gates shared by the team-scoped and
// repository-scoped endpoints. Reads admit staff and members; writes admit staff and owners; only staff
// change a slug. A member's e-mail address is shown only to that member and to staff.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <string_view>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "core/access.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "db/user.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

namespace api::team {

// The team whose slug equals `slug` exactly, active or not; 404 "team with slug '{}' not found.".
boost::asio::awaitable<ApiResult<models::Team>> find_team(pg::Executor db, std::string_view slug);
// Staff pass without a query; otherwise owners and members; else 403 "staff_or_member".
boost::asio::awaitable<ApiResult<void>> ensure_team_member(pg::Executor db, const models::Team& team, const models::User& user);
boost::asio::awaitable<ApiResult<void>> ensure_team_member(pg::Executor db, const models::Team& team, const core::access::Viewer& viewer);
// Staff pass without a query; otherwise owners; else 403 "staff_or_owner".
boost::asio::awaitable<ApiResult<void>> ensure_team_owner(pg::Executor db, const models::Team& team, const models::User& user);

// One membership as `viewer` may see it: another member's staff flag reads false and their e-mail address
// null unless the viewer is staff.
boost::json::object member_view(const models::TeamMemberDetail& detail, const core::access::Viewer& viewer);

boost::asio::awaitable<http::Response> list_teams(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_team(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> create_team(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> update_team(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> list_members(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_member(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> create_member(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> update_member(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> delete_team_member(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_activity(http::Request& req, auth::RouteCaller& caller);

http::Router router();

}  // namespace api::team
