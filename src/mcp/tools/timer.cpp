#include "mcp/tools/timer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "base/unicode.hpp"
#include "state/app_state.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "db/timer.hpp"
#include "face/timer_view.hpp"
#include "ops/timers/steps.hpp"
#include "ops/timers/operations.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/context.hpp"
#include "mcp/tools/repo_gate.hpp"
#include "base/log.hpp"

namespace asio = boost::asio;

namespace mcp::tools::timer {

namespace timer_ops = ops::timer_ops;

namespace {

std::optional<std::string> string_member(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// Whose timers a call is about: the team's, the repository's, or the caller's own.
ArgResult<::ops::timer::ScopeRef> scope_ref(const boost::json::value* args) {
    auto team = string_member(args, "team");
    auto repo = string_member(args, "repo");
    if (team && repo) return std::unexpected(error_result("Provide either 'team' or 'repo', not both."));
    if (team) return ::ops::timer::ScopeRef{::ops::timer::ScopeRef::Team{std::move(*team)}};
    if (!repo) return ::ops::timer::ScopeRef{::ops::timer::ScopeRef::Own{}};
    auto locator = repo_locator(*repo);
    if (!locator) return std::unexpected(std::move(locator.error()));
    return ::ops::timer::ScopeRef{std::move(*locator)};
}

// A scope's refusal, worded as every tool's refusal is. A store failure while the scope is resolved is not
// logged: a team's (its lookup, the caller's membership) answers "Internal error.", for a failed lookup is no
// missing team; a repository's lookup the store's words.
ToolResult scope_refusal(const ::ops::OpError& error, const ::ops::timer::ScopeRef& ref) {
    if (error.subject() == ::ops::timer::kScopeLookup && error.db()) {
        if (std::holds_alternative<::ops::timer::ScopeRef::Team>(ref.value)) return error_result("Internal error.");
        return db_error_result(*error.db());
    }
    return op_error_result(error, "timer scope", "Internal error.");
}

asio::awaitable<ArgResult<::ops::timer::Scope>> resolve_scope(const core::state::AppState& state, const models::User& user,
                                                              const boost::json::value* args) {
    auto ref = scope_ref(args);
    if (!ref) co_return std::unexpected(std::move(ref.error()));
    auto scope = co_await ::ops::timer::open_scope(pg::Executor(state.db), user, *ref, ::ops::timer::Need::Read);
    if (scope) co_return std::move(*scope);
    co_return std::unexpected(scope_refusal(scope.error(), *ref));
}

// A tool's own refusal of an argument, handed to the operation to be answered in its turn.
std::unexpected<timer_ops::Refusal> refused(std::string text) { return std::unexpected(std::move(text)); }

// The schedule members, each checked for its form; whether they make a whole schedule is the schedule
// builder's question.
::ops::timer::Read<timer_ops::ScheduleInput> parse_schedule_args(const boost::json::value* args) {
    timer_ops::ScheduleInput in;
    if (!args || !args->is_object()) return in;
    if (const auto* v = member(args, "time_of_day"); v && v->is_string()) {
        const std::string text(v->get_string());
        auto clock = timer_ops::parse_clock_time(base::unicode::trim(text));
        if (!clock) return refused(fmt::format("'{}' is not a valid time of day; use 'HH:MM'.", text));
        in.time_of_day = *clock;
    }
    if (const auto* v = member(args, "run_at"); v && v->is_string()) {
        const std::string text(v->get_string());
        auto parsed = base::time::parse_rfc3339(text);
        if (!parsed) return refused(fmt::format("'{}' is not a valid RFC 3339 timestamp.", text));
        in.run_at = models::DateTime{parsed->to_timestamp()};
    }
    if (const auto* v = member(args, "days_of_week")) {
        std::expected<std::vector<std::int16_t>, std::string> days;
        if (v->is_string()) {
            days = timer_ops::days_from_shorthand(std::string_view(v->get_string()));
        } else if (v->is_array()) {
            std::vector<std::string> names;
            for (const auto& e : v->get_array()) {
                if (!e.is_string())
                    return refused("'days_of_week' must contain day name strings (Sun, Mon, Tue, Wed, Thu, Fri, Sat) or be 'all'.");
                names.emplace_back(e.get_string());
            }
            days = timer_ops::days_from_names(names);
        } else {
            return refused("'days_of_week' must be an array of day names or the string 'all'.");
        }
        if (!days) return refused(std::move(days.error()));
        in.days_of_week = std::move(*days);
    }
    if (const auto* v = member(args, "every_seconds")) {
        if (!v->is_int64()) return refused("'every_seconds' must be an integer.");
        auto n = v->get_int64();
        if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
            return refused(fmt::format("'every_seconds' must be between 1 and {}, got {}.", std::numeric_limits<std::int32_t>::max(), n));
        in.every_seconds = static_cast<std::int32_t>(n);
    }
    in.schedule_kind = string_member(args, "schedule_kind");
    in.run_in = string_member(args, "run_in");
    in.timezone = string_member(args, "timezone");
    return in;
}

boost::json::value time_or_null(const std::optional<models::DateTime>& t) {
    if (!t) return nullptr;
    return boost::json::string(base::time::format_rfc3339(t->value, base::time::Fraction::Fewest, base::time::Zone::PlusZero));
}

boost::json::object timer_json(const models::Timer& t) {
    boost::json::object o;
    face::timer_view_head(o, t);
    o["status"] = models::word(t.status);
    o["timezone"] = t.timezone;
    o["next_run_at"] = time_or_null(t.next_run_at);
    o["last_run_at"] = time_or_null(t.last_run_at);
    o["run_count"] = t.run_count;
    return o;
}

// The `timer_uuid` argument, read; its refusal waits for the scope.
::ops::timer::Read<models::TimerUuid> timer_uuid(const boost::json::value* args) {
    auto text = required_str(args, "timer_uuid");
    if (!text) return refused(text.error().content.front().text);
    auto parsed = base::uuid::parse(*text);
    if (!parsed) return refused("'" + std::string(*text) + "' is not a valid uuid.");
    return models::TimerUuid{*parsed};
}

// A store failure of a timer tool: the lookup of the addressed timer is answered as a timer not there, without
// a log line; any later statement (the commit included) with the tool's own text, logged with the store's
// words. A connection that could not be had, and everything else (a missing timer among them), as every tool
// answers it.
ToolResult timer_result_error(const ::ops::OpError& error, std::string_view action, std::string_view failure) {
    // The store refusing the caller (a token or an account no longer good) is no failure of the server's.
    if (!error.is(::ops::OpError::Kind::Store) || error.stage() == ::ops::OpError::Stage::Connect || !is_server_fault(error))
        return op_error_result(error, action, failure, failure);
    if (error.subject() == ::ops::timer::kTimerLookup) return error_result("Timer not found.");
    VOSKARN_ERROR("{} failed: {}", action, error.db() ? error.db()->message() : error.message());
    return error_result(std::string(failure));
}

// A change's refusal as `timer_result_error` words it, except a repository the caller may read but not change
// the timers of: one sentence, whatever right is lacking. A repository hidden from the caller keeps the
// read refusal, answered as any repository the caller may not read; the scope's store failure as a read's.
ToolResult change_refusal(const ::ops::OpError& error, const ::ops::timer::ScopeRef& ref, std::string_view action,
                          std::string_view failure) {
    using R = core::access::Refusal;
    if (error.subject() == ::ops::timer::kScopeLookup) return scope_refusal(error, ref);
    const bool change_right = error.reason() == ::ops::Reason::Archived || error.reason() == ::ops::Reason::MaintainerRequired;
    if (auto refusal = error.access_refusal();
        change_right && refusal && *refusal != R::NotFound && *refusal != R::NoReadAccess && *refusal != R::SignInRequired)
        return error_result("You need maintainer access to manage this repo's timers.");
    return timer_result_error(error, action, failure);
}

}  // namespace

asio::awaitable<ToolResult> list_timers(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    auto scope = co_await resolve_scope(state, user, args);
    if (!scope) co_return std::move(scope.error());
    std::uint32_t limit = 20;
    if (const auto* v = member(args, "limit"); v && (v->is_uint64() || (v->is_int64() && v->get_int64() >= 0))) {
        const std::uint64_t n = v->is_uint64() ? v->get_uint64() : static_cast<std::uint64_t>(v->get_int64());
        limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 100));
    }
    auto rows = co_await ::ops::timer::list(pg::Executor(state.db), user, *scope, string_member(args, "status"), 1, limit);
    if (!rows) co_return timer_result_error(rows.error(), "list_timers", "Failed to list timers.");
    const bool has_more = rows->size() > limit;
    boost::json::array timers;
    for (std::size_t i = 0; i < rows->size() && i < limit; ++i) timers.push_back(timer_json((*rows)[i]));
    boost::json::object o;
    o["has_more"] = has_more;
    o["timers"] = std::move(timers);
    co_return json_result(o);
}

asio::awaitable<ToolResult> get_timer(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    auto scope = co_await resolve_scope(state, user, args);
    if (!scope) co_return std::move(scope.error());
    auto timer = co_await ::ops::timer::find(pg::Executor(state.db), user, *scope, timer_uuid(args));
    if (!timer) co_return timer_result_error(timer.error(), "get_timer", "Timer not found.");
    co_return json_result(timer_json(*timer));
}

// The changes judge the caller's token in their unit of work's first round, before the scope.
asio::awaitable<ToolResult> create_timer(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    auto ref = scope_ref(args);
    if (!ref) co_return std::move(ref.error());
    ::ops::timer::CreateInput input{std::string(), string_member(args, "status"), parse_schedule_args(args)};
    if (auto text = required_str(args, "message")) input.message = std::string(*text);
    else input.message = refused(text.error().content.front().text);
    auto created = co_await ::ops::timer::create(state, caller, *ref, input);
    if (!created) co_return change_refusal(created.error(), *ref, "create_timer", "Failed to create timer.");
    co_return json_result(timer_json(*created));
}

asio::awaitable<ToolResult> update_timer(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    auto ref = scope_ref(args);
    if (!ref) co_return std::move(ref.error());
    const ::ops::timer::UpdateInput input{timer_uuid(args), string_member(args, "message"), string_member(args, "status"),
                                          parse_schedule_args(args)};
    auto updated = co_await ::ops::timer::update(state, caller, *ref, input);
    if (!updated) co_return change_refusal(updated.error(), *ref, "update_timer", "Failed to update timer.");
    co_return json_result(timer_json(*updated));
}

asio::awaitable<ToolResult> delete_timer(const boost::json::value* args, const core::state::AppState& state, ::ops::Caller& caller) {
    auto ref = scope_ref(args);
    if (!ref) co_return std::move(ref.error());
    const auto uuid = timer_uuid(args);
    auto removed = co_await ::ops::timer::remove(state, caller, *ref, uuid);
    // Found, then taken by another call before the delete reached it: a failure of the delete, not a timer
    // the caller named wrongly.
    if (!removed && removed.error().subject() == ::ops::timer::kTimerGoneBeforeDelete) {
        VOSKARN_ERROR("delete_timer failed: {}", removed.error().db() ? removed.error().db()->message() : removed.error().message());
        co_return error_result("Failed to delete timer.");
    }
    if (!removed) co_return change_refusal(removed.error(), *ref, "delete_timer", "Failed to delete timer.");
    boost::json::object o;
    o["deleted"] = true;
    o["uuid"] = removed->uuid.to_string();
    co_return json_result(o);
}

}  // namespace mcp::tools::timer
