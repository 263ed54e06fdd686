#pragma once
// Timers of the REST API under the four owner forms (a user, a team, a team repository, a personal
// repository): list, create, read, update and delete. The route reads the path and body; the scope, its access
// rule and the work are ops::timer.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/repo.hpp"
#include "core/paging.hpp"
#include "db/team.hpp"
#include "db/timer.hpp"
#include "db/user.hpp"
#include "http/router.hpp"
#include "ops/timers/schedule.hpp"
#include "ops/timers/operations.hpp"

namespace core::state {
struct AppState;
}

namespace api::timer {

// The JSON view of one timer, its fifteen members in order.
boost::json::object timer_view(const models::Timer& timer);

// The string shorthand ("all") or the array of day names.
using DaysOfWeekInput = std::variant<std::string, std::vector<std::string>>;

// The members of the create and update bodies; create requires `message`.
struct TimerBody {
    std::optional<std::string> message;
    std::optional<std::string> schedule_kind;
    std::optional<models::DateTime> run_at;
    std::optional<std::string> run_in;
    std::optional<std::int32_t> every_seconds;
    std::optional<std::string> time_of_day;
    std::optional<DaysOfWeekInput> days_of_week;
    std::optional<std::string> timezone;
    std::optional<std::string> status;
};

// 400 "validation_error" unless the text (trimmed) is a time of day "HH:MM", or the days are "all" or day names.
ops::timer::Read<std::optional<pg::TimeOfDay>> parse_time_of_day(const std::optional<std::string>& text);
ops::timer::Read<std::optional<std::vector<std::int16_t>>> parse_days_of_week(const std::optional<DaysOfWeekInput>& input);

// The route handlers, one per owner form and operation.
boost::asio::awaitable<http::Response> list_user_timers(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> create_user_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_user_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> update_user_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> delete_user_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> list_team_timers(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> create_team_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_team_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> update_team_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> delete_team_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> list_team_repo_timers(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> create_team_repo_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_team_repo_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> update_team_repo_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> delete_team_repo_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> list_user_repo_timers(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> create_user_repo_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_user_repo_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> update_user_repo_timer(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> delete_user_repo_timer(http::Request& req, auth::RouteCaller& caller);

http::Router router();

}  // namespace api::timer
