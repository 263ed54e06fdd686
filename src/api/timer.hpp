#pragma once
// Timers of the REST API under the four owner forms (a user, a team, a team repository, a personal
// repository): list, create, read, update and delete, each after its scope's access rule. The schedule rules
// and the store writes are http_shared::timer_ops.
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
#include "http_shared/timer_schedule.hpp"

namespace core::state {
struct AppState;
}

namespace api::timer {

// Whose timers a request addresses: the caller's own, a team's or a repository's.
using TimerScope = std::variant<models::User, models::Team, models::Repo>;

// The caller as read again from the token, with the scope resolved for it.
struct ScopedCaller {
    models::User caller;
    TimerScope scope;
};

// Only the caller's own user path (letter case ignored); staff get no exception.
boost::asio::awaitable<ApiResult<ScopedCaller>> user_timer_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                 const std::string& username);
// Only an owner of the team, for reading as for writing.
boost::asio::awaitable<ApiResult<ScopedCaller>> team_timer_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                 const std::string& team_slug);
// Read access to the repository.
boost::asio::awaitable<ApiResult<ScopedCaller>> read_repo_timer_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                      const repo::RepoPathScope& where);
// Maintainer access to the repository.
boost::asio::awaitable<ApiResult<ScopedCaller>> write_repo_timer_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                       const repo::RepoPathScope& where);

// 404 "not_found" "Timer not found." for a timer of another scope.
ApiResult<void> ensure_timer_in_scope(const models::Timer& timer, const TimerScope& scope);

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

// 400 "validation_error" with `message` as detail.
ApiError validation_error(std::string message);
ApiResult<std::optional<pg::TimeOfDay>> parse_time_of_day(const std::optional<std::string>& text);
ApiResult<std::optional<std::vector<std::int16_t>>> parse_days_of_week(const std::optional<DaysOfWeekInput>& input);
bool schedule_input_is_empty(const http_shared::timer_ops::ScheduleInput& input);
ApiResult<http_shared::timer_ops::ScheduleFields> schedule_from_body(const http_shared::timer_ops::ScheduleInput& input);

boost::asio::awaitable<ApiResult<core::paging::Page<models::Timer>>> list_timers(const core::state::AppState& state, const TimerScope& scope,
                                                                                 const std::optional<std::string>& status,
                                                                                 const core::paging::Paging& paging);
boost::asio::awaitable<ApiResult<models::Timer>> create_timer(const core::state::AppState& state, const models::User& caller, const TimerScope& scope,
                                                              const TimerBody& body);
boost::asio::awaitable<ApiResult<models::Timer>> get_timer(const core::state::AppState& state, const TimerScope& scope, const models::TimerUuid& uuid);
boost::asio::awaitable<ApiResult<models::Timer>> update_timer(const core::state::AppState& state, const TimerScope& scope,
                                                              const models::TimerUuid& uuid, const TimerBody& body);
boost::asio::awaitable<ApiResult<int>> delete_timer(const core::state::AppState& state, const TimerScope& scope, const models::TimerUuid& uuid);

// The route handlers, one per owner form and operation.
boost::asio::awaitable<http::Response> list_user_timers(http::Request& req);
boost::asio::awaitable<http::Response> create_user_timer(http::Request& req);
boost::asio::awaitable<http::Response> get_user_timer(http::Request& req);
boost::asio::awaitable<http::Response> update_user_timer(http::Request& req);
boost::asio::awaitable<http::Response> delete_user_timer(http::Request& req);
boost::asio::awaitable<http::Response> list_team_timers(http::Request& req);
boost::asio::awaitable<http::Response> create_team_timer(http::Request& req);
boost::asio::awaitable<http::Response> get_team_timer(http::Request& req);
boost::asio::awaitable<http::Response> update_team_timer(http::Request& req);
boost::asio::awaitable<http::Response> delete_team_timer(http::Request& req);
boost::asio::awaitable<http::Response> list_team_repo_timers(http::Request& req);
boost::asio::awaitable<http::Response> create_team_repo_timer(http::Request& req);
boost::asio::awaitable<http::Response> get_team_repo_timer(http::Request& req);
boost::asio::awaitable<http::Response> update_team_repo_timer(http::Request& req);
boost::asio::awaitable<http::Response> delete_team_repo_timer(http::Request& req);
boost::asio::awaitable<http::Response> list_user_repo_timers(http::Request& req);
boost::asio::awaitable<http::Response> create_user_repo_timer(http::Request& req);
boost::asio::awaitable<http::Response> get_user_repo_timer(http::Request& req);
boost::asio::awaitable<http::Response> update_user_repo_timer(http::Request& req);
boost::asio::awaitable<http::Response> delete_user_repo_timer(http::Request& req);

http::Router router();

}  // namespace api::timer
