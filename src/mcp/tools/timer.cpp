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
#include "core/state.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "db/timer.hpp"
#include "http_shared/timer_ops.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/tools/context.hpp"
#include "mcp/tools/repo_gate.hpp"

namespace asio = boost::asio;

namespace mcp::tools::timer {

namespace timer_ops = http_shared::timer_ops;

namespace {

std::optional<std::string> string_member(const boost::json::value* args, std::string_view name) {
    const auto* v = member(args, name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// Whose timers a call is about. The team scope belongs to the team's owners alone, for reading as for
// changes; a repository's timers are read by its readers and changed by its maintainers.
asio::awaitable<ArgResult<timer_ops::TimerScope>> resolve_scope(const core::state::AppState& state, const models::User& user,
                                                                const boost::json::value* args, bool manage) {
    auto team = string_member(args, "team");
    auto repo = string_member(args, "repo");
    if (team && repo) co_return std::unexpected(error_result("Provide either 'team' or 'repo', not both."));
    if (!team && !repo) co_return timer_ops::TimerScope{timer_ops::UserTimer{}};
    if (team) {
        pg::Executor db(state.db);
        auto found = co_await models::team::find_by_slug(db, *team);
        if (!found) co_return std::unexpected(error_result("Team '" + *team + "' not found."));
        auto member_row = co_await models::team::find_member(db, found->id, user.id);
        if (!member_row) co_return std::unexpected(error_result("Internal error."));
        if (!*member_row || (*member_row)->role != models::TeamMemberRole::Owner)
            co_return std::unexpected(error_result("Only a team owner can manage team timers."));
        co_return timer_ops::TimerScope{std::move(*found)};
    }
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(error_result("Internal error."));
    pg::Executor db(*session);
    auto found = co_await context::resolve_readable_repo(db, user, *repo);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (manage) {
        auto allowed = co_await gate::require_maintainer(db, *found, user);
        if (!allowed) co_return std::unexpected(error_result("You need maintainer access to manage this repo's timers."));
    }
    co_return timer_ops::TimerScope{std::move(*found)};
}

// The schedule members, each checked for its form; whether they make a whole schedule is the schedule
// builder's question.
ArgResult<timer_ops::ScheduleInput> parse_schedule_args(const boost::json::value* args) {
    timer_ops::ScheduleInput in;
    if (!args || !args->is_object()) return in;
    if (const auto* v = member(args, "time_of_day"); v && v->is_string()) {
        const std::string text(v->get_string());
        auto clock = timer_ops::parse_clock_time(base::unicode::trim(text));
        if (!clock) return std::unexpected(error_result(fmt::format("'{}' is not a valid time of day; use 'HH:MM'.", text)));
        in.time_of_day = *clock;
    }
    if (const auto* v = member(args, "run_at"); v && v->is_string()) {
        const std::string text(v->get_string());
        auto parsed = base::time::parse_rfc3339(text);
        if (!parsed) return std::unexpected(error_result(fmt::format("'{}' is not a valid RFC 3339 timestamp.", text)));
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
                    return std::unexpected(
                        error_result("'days_of_week' must contain day name strings (Sun, Mon, Tue, Wed, Thu, Fri, Sat) or be 'all'."));
                names.emplace_back(e.get_string());
            }
            days = timer_ops::days_from_names(names);
        } else {
            return std::unexpected(error_result("'days_of_week' must be an array of day names or the string 'all'."));
        }
        if (!days) return std::unexpected(error_result(std::move(days.error())));
        in.days_of_week = std::move(*days);
    }
    if (const auto* v = member(args, "every_seconds")) {
        if (!v->is_int64()) return std::unexpected(error_result("'every_seconds' must be an integer."));
        auto n = v->get_int64();
        if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(error_result(fmt::format("'every_seconds' must be between 1 and {}, got {}.", std::numeric_limits<std::int32_t>::max(), n)));
        in.every_seconds = static_cast<std::int32_t>(n);
    }
    in.schedule_kind = string_member(args, "schedule_kind");
    in.run_in = string_member(args, "run_in");
    in.timezone = string_member(args, "timezone");
    return in;
}

bool has_schedule(const timer_ops::ScheduleInput& in) {
    return in.schedule_kind || in.run_at || in.run_in || in.every_seconds || in.time_of_day || in.days_of_week || in.timezone;
}

boost::json::value time_or_null(const std::optional<models::DateTime>& t) {
    if (!t) return nullptr;
    return boost::json::string(base::time::format_rfc3339(t->value, base::time::Fraction::Fewest, base::time::Zone::PlusZero));
}

boost::json::object timer_json(const models::Timer& t) {
    boost::json::object o;
    o["uuid"] = t.uuid.to_string();
    o["message"] = t.message;
    o["scope"] = t.repo_id ? "repo" : t.team_id ? "team" : "user";
    o["schedule_kind"] = models::word(t.schedule_kind);
    o["schedule"] = timer_ops::describe_schedule(t);
    o["status"] = models::word(t.status);
    o["timezone"] = t.timezone;
    o["next_run_at"] = time_or_null(t.next_run_at);
    o["last_run_at"] = time_or_null(t.last_run_at);
    o["run_count"] = t.run_count;
    return o;
}

bool in_scope(const models::Timer& t, const timer_ops::TimerScope& scope, const models::User& user) {
    if (std::holds_alternative<timer_ops::UserTimer>(scope)) return !t.team_id && !t.repo_id && t.created_by_id == user.id;
    if (const auto* team = std::get_if<models::Team>(&scope)) return t.team_id == team->id && !t.repo_id;
    return t.repo_id == std::get<models::Repo>(scope).id;
}

// The timer `timer_uuid` names within the scope; one of another scope is as missing as no timer at all.
asio::awaitable<ArgResult<models::Timer>> load_scoped_timer(const core::state::AppState& state, const models::User& user,
                                                            const timer_ops::TimerScope& scope, const boost::json::value* args) {
    auto text = required_str(args, "timer_uuid");
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto parsed = base::uuid::parse(*text);
    if (!parsed) co_return std::unexpected(error_result("'" + std::string(*text) + "' is not a valid uuid."));
    const models::TimerUuid uuid{*parsed};
    auto timer = co_await models::timer::find_by_uuid(pg::Executor(state.db), uuid);
    if (!timer || !in_scope(*timer, scope, user)) co_return std::unexpected(error_result("Timer not found."));
    co_return std::move(*timer);
}

ToolResult timer_error(const timer_ops::TimerError& e) { return error_result(timer_ops::timer_error_message(e)); }

}  // namespace

asio::awaitable<ToolResult> list_timers(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    auto scope = co_await resolve_scope(state, user, args, false);
    if (!scope) co_return std::move(scope.error());
    models::TimerListFilter filter;
    if (auto status = string_member(args, "status")) {
        auto word = models::from_word<models::TimerStatus>(base::unicode::trim(*status));
        if (!word) co_return error_result("'" + *status + "' is not a valid timer status.");
        filter.status = *word;
    }
    std::uint32_t limit = 20;
    if (const auto* v = member(args, "limit"); v && (v->is_uint64() || (v->is_int64() && v->get_int64() >= 0))) {
        const std::uint64_t n = v->is_uint64() ? v->get_uint64() : static_cast<std::uint64_t>(v->get_int64());
        limit = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 100));
    }
    if (std::holds_alternative<timer_ops::UserTimer>(*scope)) {
        filter.created_by_id = user.id;
        filter.user_scoped_only = true;
    } else if (const auto* team = std::get_if<models::Team>(&*scope)) {
        filter.team_id = team->id;
    } else {
        filter.repo_id = std::get<models::Repo>(*scope).id;
    }
    auto rows = co_await models::timer::list(pg::Executor(state.db), filter, 1, limit);
    if (!rows) {
        spdlog::error("list_timers failed: {}", rows.error().message());
        co_return error_result("Failed to list timers.");
    }
    const bool has_more = rows->size() > limit;
    boost::json::array timers;
    for (std::size_t i = 0; i < rows->size() && i < limit; ++i) timers.push_back(timer_json((*rows)[i]));
    boost::json::object o;
    o["has_more"] = has_more;
    o["timers"] = std::move(timers);
    co_return json_result(o);
}

asio::awaitable<ToolResult> get_timer(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    auto scope = co_await resolve_scope(state, user, args, false);
    if (!scope) co_return std::move(scope.error());
    auto timer = co_await load_scoped_timer(state, user, *scope, args);
    if (!timer) co_return std::move(timer.error());
    co_return json_result(timer_json(*timer));
}

asio::awaitable<ToolResult> create_timer(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    auto scope = co_await resolve_scope(state, user, args, true);
    if (!scope) co_return std::move(scope.error());
    auto text = required_str(args, "message");
    if (!text) co_return std::move(text.error());
    auto message = timer_ops::validate_timer_message(*text);
    if (!message) co_return timer_error(message.error());
    auto status = models::TimerStatus::Active;
    if (auto given = string_member(args, "status")) {
        auto parsed = timer_ops::parse_timer_status(*given);
        if (!parsed) co_return timer_error(parsed.error());
        status = *parsed;
    }
    auto input = parse_schedule_args(args);
    if (!input) co_return std::move(input.error());
    auto schedule = timer_ops::schedule_from_input(*input, models::DateTime{base::time::now()});
    if (!schedule) co_return timer_error(schedule.error());
    auto created = co_await timer_ops::create_timer(pg::Executor(state.db), *scope, user, *message, *schedule, status);
    if (!created) {
        spdlog::error("create_timer failed: {}", created.error().message());
        co_return error_result("Failed to create timer.");
    }
    co_return json_result(timer_json(*created));
}

asio::awaitable<ToolResult> update_timer(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    auto scope = co_await resolve_scope(state, user, args, true);
    if (!scope) co_return std::move(scope.error());
    auto timer = co_await load_scoped_timer(state, user, *scope, args);
    if (!timer) co_return std::move(timer.error());
    auto changes = timer_ops::check_timer_changes(string_member(args, "message"), string_member(args, "status"));
    if (!changes) co_return timer_error(changes.error());
    auto input = parse_schedule_args(args);
    if (!input) co_return std::move(input.error());
    // A schedule is replaced whole: fields the call leaves out take the builder's defaults, never the
    // stored values, since the two schedule shapes cannot be mixed.
    std::optional<timer_ops::ScheduleFields> schedule;
    if (has_schedule(*input)) {
        auto built = timer_ops::schedule_from_input(*input, models::DateTime{base::time::now()});
        if (!built) co_return timer_error(built.error());
        schedule = std::move(*built);
    }
    auto updated = co_await timer_ops::apply_timer_update(pg::Executor(state.db), *timer, std::move(*changes), schedule);
    if (!updated) {
        if (const auto* refused = std::get_if<timer_ops::TimerError>(&updated.error())) co_return timer_error(*refused);
        spdlog::error("update_timer failed: {}", std::get<models::DbError>(updated.error()).message());
        co_return error_result("Failed to update timer.");
    }
    co_return json_result(timer_json(*updated));
}

asio::awaitable<ToolResult> delete_timer(const boost::json::value* args, const core::state::AppState& state, const models::User& user) {
    auto scope = co_await resolve_scope(state, user, args, true);
    if (!scope) co_return std::move(scope.error());
    auto timer = co_await load_scoped_timer(state, user, *scope, args);
    if (!timer) co_return std::move(timer.error());
    auto removed = co_await models::timer::remove(pg::Executor(state.db), timer->id);
    if (!removed) {
        spdlog::error("delete_timer failed: {}", removed.error().message());
        co_return error_result("Failed to delete timer.");
    }
    boost::json::object o;
    o["deleted"] = true;
    o["uuid"] = timer->uuid.to_string();
    co_return json_result(o);
}

}  // namespace mcp::tools::timer
