#include "api/timer.hpp"

#include <fmt/format.h>

#include <chrono>

#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "db/api_token.hpp"
#include "db/team_member.hpp"
#include "http/extract.hpp"
#include "http_shared/timer_ops.hpp"

namespace asio = boost::asio;

namespace api::timer {

namespace timer_ops = http_shared::timer_ops;

namespace {

ApiError timer_error(const timer_ops::TimerError& e) { return validation_error(timer_ops::timer_error_message(e)); }

asio::awaitable<ApiResult<models::User>> caller_of(pg::Executor db, const auth::ApiAuth& auth) {
    auto caller = co_await models::api_token::resolve_user(db, auth.token);
    if (!caller) co_return std::unexpected(api_error_from_db(caller.error()));
    co_return std::move(*caller);
}

enum class RepoRule { Read, Write };

asio::awaitable<ApiResult<ScopedCaller>> repo_timer_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                          const repo::RepoPathScope& where, RepoRule rule) {
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(api_error_from_db(models::db_error(session.error())));
    pg::Executor db(*session);
    auto caller = co_await caller_of(db, auth);
    if (!caller) co_return std::unexpected(caller.error());
    auto found = co_await repo::find_repo(db, where);
    if (!found) co_return std::unexpected(found.error());
    ApiResult<void> allowed;
    if (rule == RepoRule::Read) allowed = co_await repo::ensure_read_access_or_upstream(db, *found, *caller);
    else allowed = co_await repo::ensure_maintainer_access(db, *found, *caller);
    if (!allowed) co_return std::unexpected(allowed.error());
    co_return ScopedCaller{std::move(*caller), std::move(*found)};
}

}  // namespace

asio::awaitable<ApiResult<ScopedCaller>> user_timer_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                          const std::string& username) {
    auto caller = co_await caller_of(pg::Executor(state.db), auth);
    if (!caller) co_return std::unexpected(caller.error());
    if (base::unicode::to_lower(caller->username.value) != base::unicode::to_lower(username))
        co_return std::unexpected(ApiError::forbidden("forbidden", "You can only manage your own timers."));
    auto user = *caller;
    co_return ScopedCaller{std::move(*caller), std::move(user)};
}

asio::awaitable<ApiResult<ScopedCaller>> team_timer_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                          const std::string& team_slug) {
    pg::Executor db(state.db);
    auto caller = co_await caller_of(db, auth);
    if (!caller) co_return std::unexpected(caller.error());
    auto team = co_await models::team::find_by_slug(db, team_slug);
    if (!team) co_return std::unexpected(api_error_from_db(team.error()));
    auto member = co_await models::team::find_member(db, team->id, caller->id);
    if (!member) co_return std::unexpected(api_error_from_db(member.error()));
    if (!*member || (*member)->role != models::TeamMemberRole::Owner)
        co_return std::unexpected(ApiError::forbidden("forbidden", "Only a team owner can manage team timers."));
    co_return ScopedCaller{std::move(*caller), std::move(*team)};
}

asio::awaitable<ApiResult<ScopedCaller>> read_repo_timer_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                               const repo::RepoPathScope& where) {
    co_return co_await repo_timer_scope(state, auth, where, RepoRule::Read);
}

asio::awaitable<ApiResult<ScopedCaller>> write_repo_timer_scope(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                const repo::RepoPathScope& where) {
    co_return co_await repo_timer_scope(state, auth, where, RepoRule::Write);
}

ApiResult<void> ensure_timer_in_scope(const models::Timer& timer, const TimerScope& scope) {
    bool in = false;
    if (const auto* user = std::get_if<models::User>(&scope)) in = !timer.team_id && !timer.repo_id && timer.created_by_id == user->id;
    else if (const auto* team = std::get_if<models::Team>(&scope)) in = timer.team_id == team->id && !timer.repo_id;
    else in = timer.repo_id == std::get<models::Repo>(scope).id;
    if (!in) return std::unexpected(ApiError::not_found("not_found", "Timer not found."));
    return {};
}

namespace {

boost::json::value time_or_null(const std::optional<models::DateTime>& t) {
    if (!t) return nullptr;
    return boost::json::string(base::time::format_rfc3339(t->value));
}

}  // namespace

boost::json::object timer_view(const models::Timer& t) {
    boost::json::object o;
    o["uuid"] = t.uuid.to_string();
    o["message"] = t.message;
    o["scope"] = t.repo_id ? "repo" : t.team_id ? "team" : "user";
    o["schedule_kind"] = models::word(t.schedule_kind);
    o["schedule"] = timer_ops::describe_schedule(t);
    o["run_at"] = time_or_null(t.run_at);
    o["every_seconds"] = t.every_seconds ? boost::json::value(*t.every_seconds) : boost::json::value(nullptr);
    if (t.time_of_day) {
        auto minutes = std::chrono::duration_cast<std::chrono::minutes>(t.time_of_day->since_midnight).count();
        o["time_of_day"] = fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
    } else {
        o["time_of_day"] = nullptr;
    }
    if (t.days_of_week) {
        boost::json::array days;
        for (auto& name : timer_ops::weekday_names(*t.days_of_week)) days.emplace_back(name);
        o["days_of_week"] = std::move(days);
    } else {
        o["days_of_week"] = nullptr;
    }
    o["timezone"] = t.timezone;
    o["status"] = models::word(t.status);
    o["next_run_at"] = time_or_null(t.next_run_at);
    o["last_run_at"] = time_or_null(t.last_run_at);
    o["run_count"] = t.run_count;
    o["created_at"] = base::time::format_rfc3339(t.created_at.value);
    return o;
}

ApiError validation_error(std::string message) { return ApiError::bad_request("validation_error", std::move(message)); }

ApiResult<std::optional<pg::TimeOfDay>> parse_time_of_day(const std::optional<std::string>& text) {
    if (!text) return std::optional<pg::TimeOfDay>();
    auto trimmed = base::unicode::trim(*text);
    if (auto clock = timer_ops::parse_clock_time(trimmed)) return std::optional<pg::TimeOfDay>(*clock);
    return std::unexpected(validation_error(fmt::format("'{}' is not a valid time of day; use 'HH:MM'.", trimmed)));
}

ApiResult<std::optional<std::vector<std::int16_t>>> parse_days_of_week(const std::optional<DaysOfWeekInput>& input) {
    using Days = std::optional<std::vector<std::int16_t>>;
    if (!input) return Days();
    std::expected<std::vector<std::int16_t>, std::string> days;
    if (const auto* text = std::get_if<std::string>(&*input)) days = timer_ops::days_from_shorthand(*text);
    else days = timer_ops::days_from_names(std::get<std::vector<std::string>>(*input));
    if (!days) return std::unexpected(validation_error(std::move(days.error())));
    return Days(std::move(*days));
}

bool schedule_input_is_empty(const timer_ops::ScheduleInput& in) {
    return !in.schedule_kind && !in.run_at && !in.run_in && !in.every_seconds && !in.time_of_day && !in.days_of_week && !in.timezone;
}

ApiResult<timer_ops::ScheduleFields> schedule_from_body(const timer_ops::ScheduleInput& input) {
    auto fields = timer_ops::schedule_from_input(input, models::DateTime{base::time::now()});
    if (!fields) return std::unexpected(timer_error(fields.error()));
    return std::move(*fields);
}

namespace {

// The schedule members of a body, with the time of day and the days parsed.
ApiResult<timer_ops::ScheduleInput> schedule_input(const TimerBody& body) {
    auto tod = parse_time_of_day(body.time_of_day);
    if (!tod) return std::unexpected(tod.error());
    auto days = parse_days_of_week(body.days_of_week);
    if (!days) return std::unexpected(days.error());
    return timer_ops::ScheduleInput{.schedule_kind = body.schedule_kind,
                                    .run_at = body.run_at,
                                    .run_in = body.run_in,
                                    .every_seconds = body.every_seconds,
                                    .time_of_day = *tod,
                                    .days_of_week = std::move(*days),
                                    .timezone = body.timezone};
}

timer_ops::TimerScope ops_scope(const TimerScope& scope) {
    if (const auto* team = std::get_if<models::Team>(&scope)) return *team;
    if (const auto* repo = std::get_if<models::Repo>(&scope)) return *repo;
    return timer_ops::UserTimer{};
}

asio::awaitable<ApiResult<models::Timer>> find_in_scope(const core::state::AppState& state, const TimerScope& scope, const models::TimerUuid& uuid) {
    auto timer = co_await models::timer::find_by_uuid(pg::Executor(state.db), uuid);
    if (!timer) co_return std::unexpected(api_error_from_db(timer.error()));
    if (auto in = ensure_timer_in_scope(*timer, scope); !in) co_return std::unexpected(in.error());
    co_return std::move(*timer);
}

}  // namespace

asio::awaitable<ApiResult<core::paging::Page<models::Timer>>> list_timers(const core::state::AppState& state, const TimerScope& scope,
                                                                          const std::optional<std::string>& status, const core::paging::Paging& paging) {
    models::TimerListFilter filter;
    if (status) {
        auto word = models::from_word<models::TimerStatus>(base::unicode::trim(*status));
        if (!word) co_return std::unexpected(validation_error(fmt::format("'{}' is not a valid timer status.", *status)));
        filter.status = *word;
    }
    if (const auto* user = std::get_if<models::User>(&scope)) {
        filter.created_by_id = user->id;
        filter.user_scoped_only = true;
    } else if (const auto* team = std::get_if<models::Team>(&scope)) {
        filter.team_id = team->id;
    } else {
        filter.repo_id = std::get<models::Repo>(scope).id;
    }
    auto rows = co_await models::timer::list(pg::Executor(state.db), filter, paging.page(), paging.page_size());
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    co_return paging.fill(std::move(*rows));
}

asio::awaitable<ApiResult<models::Timer>> create_timer(const core::state::AppState& state, const models::User& caller, const TimerScope& scope,
                                                       const TimerBody& body) {
    auto message = timer_ops::validate_timer_message(body.message.value_or(""));
    if (!message) co_return std::unexpected(timer_error(message.error()));
    auto status = models::TimerStatus::Active;
    if (body.status) {
        auto parsed = timer_ops::parse_timer_status(*body.status);
        if (!parsed) co_return std::unexpected(timer_error(parsed.error()));
        status = *parsed;
    }
    auto input = schedule_input(body);
    if (!input) co_return std::unexpected(input.error());
    auto schedule = schedule_from_body(*input);
    if (!schedule) co_return std::unexpected(schedule.error());
    auto owner = ops_scope(scope);
    auto created = co_await timer_ops::create_timer(pg::Executor(state.db), owner, caller, *message, *schedule, status);
    if (!created) co_return std::unexpected(api_error_from_db(created.error()));
    co_return std::move(*created);
}

asio::awaitable<ApiResult<models::Timer>> get_timer(const core::state::AppState& state, const TimerScope& scope, const models::TimerUuid& uuid) {
    co_return co_await find_in_scope(state, scope, uuid);
}

asio::awaitable<ApiResult<models::Timer>> update_timer(const core::state::AppState& state, const TimerScope& scope, const models::TimerUuid& uuid,
                                                       const TimerBody& body) {
    auto timer = co_await find_in_scope(state, scope, uuid);
    if (!timer) co_return std::unexpected(timer.error());
    auto changes = timer_ops::check_timer_changes(body.message, body.status);
    if (!changes) co_return std::unexpected(timer_error(changes.error()));
    auto input = schedule_input(body);
    if (!input) co_return std::unexpected(input.error());
    std::optional<timer_ops::ScheduleFields> schedule;
    if (!schedule_input_is_empty(*input)) {
        auto built = schedule_from_body(*input);
        if (!built) co_return std::unexpected(built.error());
        schedule = std::move(*built);
    }
    auto updated = co_await timer_ops::apply_timer_update(pg::Executor(state.db), *timer, std::move(*changes), schedule);
    if (!updated) {
        if (const auto* refused = std::get_if<timer_ops::TimerError>(&updated.error())) co_return std::unexpected(timer_error(*refused));
        co_return std::unexpected(api_error_from_db(std::get<models::DbError>(updated.error())));
    }
    co_return std::move(*updated);
}

asio::awaitable<ApiResult<int>> delete_timer(const core::state::AppState& state, const TimerScope& scope, const models::TimerUuid& uuid) {
    auto timer = co_await find_in_scope(state, scope, uuid);
    if (!timer) co_return std::unexpected(timer.error());
    auto removed = co_await models::timer::remove(pg::Executor(state.db), timer->id);
    if (!removed) co_return std::unexpected(api_error_from_db(removed.error()));
    co_return 204;
}

namespace {

enum class Form { User, Team, TeamRepo, UserRepo };
enum class Op { List, Create, Get, Update, Delete };

// The JSON of a body whose members other than these nine are ignored.
std::expected<TimerBody, http::Rejection> read_body(const boost::json::object& o, bool message_required) {
    JsonFields f(o, JsonFields::Null::absent);
    TimerBody b;
    if (message_required) {
        auto m = f.required_string("message");
        if (!m) return std::unexpected(m.error());
        b.message = std::move(*m);
    } else {
        auto m = f.optional_string("message");
        if (!m) return std::unexpected(m.error());
        b.message = std::move(*m);
    }
    for (auto [key, out] : {std::pair{"schedule_kind", &b.schedule_kind}, {"run_in", &b.run_in}, {"time_of_day", &b.time_of_day},
                            {"timezone", &b.timezone}, {"status", &b.status}}) {
        auto s = f.optional_string(key);
        if (!s) return std::unexpected(s.error());
        *out = std::move(*s);
    }
    auto run_at = f.optional_time("run_at");
    if (!run_at) return std::unexpected(run_at.error());
    if (*run_at) b.run_at = models::DateTime{**run_at};
    auto every = f.optional_i32("every_seconds");
    if (!every) return std::unexpected(every.error());
    b.every_seconds = *every;
    auto days = f.optional_value("days_of_week");
    if (!days) return std::unexpected(days.error());
    if (*days) {
        const auto& v = **days;
        auto unmatched = json_data_rejection("data did not match any variant of untagged enum DaysOfWeekInput");
        if (v.is_string()) {
            b.days_of_week = std::string(v.as_string());
        } else if (v.is_array()) {
            std::vector<std::string> names;
            for (const auto& e : v.as_array()) {
                if (!e.is_string()) return std::unexpected(unmatched);
                names.emplace_back(e.as_string());
            }
            b.days_of_week = std::move(names);
        } else {
            return std::unexpected(unmatched);
        }
    }
    return b;
}

std::expected<repo::RepoPathScope, http::Rejection> repo_path(const http::Request& req, Form form) {
    auto owner = http::path_param(req, form == Form::TeamRepo ? "team_slug" : "username");
    if (!owner) return std::unexpected(owner.error());
    auto slug = http::path_param(req, "repo_slug");
    if (!slug) return std::unexpected(slug.error());
    if (form == Form::TeamRepo) return repo::RepoPathScope{repo::RepoPathScope::Team{std::move(*owner), std::move(*slug)}};
    return repo::RepoPathScope{repo::RepoPathScope::User{std::move(*owner), std::move(*slug)}};
}

http::Response view_response(const models::Timer& timer, int status) { return http::Response::json(status, base::json::write(timer_view(timer))); }

// Every timer route: the token, the path, the query or body, the scope with its rule, then the operation.
asio::awaitable<http::Response> route(http::Request& req, Form form, Op op) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();

    std::string owner;
    std::optional<repo::RepoPathScope> where;
    if (form == Form::User || form == Form::Team) {
        auto text = http::path_param(req, form == Form::User ? "username" : "team_slug");
        if (!text) co_return text.error().response();
        owner = std::move(*text);
    } else {
        auto path = repo_path(req, form);
        if (!path) co_return path.error().response();
        where = std::move(*path);
    }
    models::TimerUuid uuid;
    if (op == Op::Get || op == Op::Update || op == Op::Delete) {
        auto id = http::path_uuid(req, "timer_uuid");
        if (!id) co_return id.error().response();
        uuid = models::TimerUuid{*id};
    }

    std::optional<std::string> status_filter;
    std::optional<core::paging::Paging> paging;
    TimerBody body;
    if (op == Op::List) {
        auto query = http::query(req);
        if (!query) co_return query.error().response();
        auto status = query->one("status");
        if (!status) co_return status.error().response();
        status_filter = std::move(*status);
        auto page = core::paging::paging_from_request(req, state);
        if (!page) co_return page.error().response();
        paging = std::move(*page);
    } else if (op == Op::Create || op == Op::Update) {
        auto json = co_await json_body(req, op == Op::Create ? records::kTimerCreateBody : records::kTimerUpdateBody);
        if (!json) co_return json.error().response();
        auto read = read_body(*json, op == Op::Create);
        if (!read) co_return read.error().response();
        body = std::move(*read);
    }

    ApiResult<ScopedCaller> scoped = std::unexpected(not_found());
    bool writes = op == Op::Create || op == Op::Update || op == Op::Delete;
    switch (form) {
        case Form::User: scoped = co_await user_timer_scope(state, *auth, owner); break;
        case Form::Team: scoped = co_await team_timer_scope(state, *auth, owner); break;
        case Form::TeamRepo:
        case Form::UserRepo:
            if (writes) scoped = co_await write_repo_timer_scope(state, *auth, *where);
            else scoped = co_await read_repo_timer_scope(state, *auth, *where);
            break;
    }
    if (!scoped) co_return scoped.error().into_response();

    switch (op) {
        case Op::List: {
            auto page = co_await list_timers(state, scoped->scope, status_filter, *paging);
            if (!page) co_return page.error().into_response();
            co_return http::Response::json(200, base::json::write(page->to_json(timer_view)));
        }
        case Op::Create: {
            auto created = co_await create_timer(state, scoped->caller, scoped->scope, body);
            if (!created) co_return created.error().into_response();
            co_return view_response(*created, 201);
        }
        case Op::Get: {
            auto timer = co_await get_timer(state, scoped->scope, uuid);
            if (!timer) co_return timer.error().into_response();
            co_return view_response(*timer, 200);
        }
        case Op::Update: {
            auto timer = co_await update_timer(state, scoped->scope, uuid, body);
            if (!timer) co_return timer.error().into_response();
            co_return view_response(*timer, 200);
        }
        case Op::Delete: break;
    }
    auto status = co_await delete_timer(state, scoped->scope, uuid);
    if (!status) co_return status.error().into_response();
    co_return http::Response::empty(*status);
}

}  // namespace

asio::awaitable<http::Response> list_user_timers(http::Request& req) { co_return co_await route(req, Form::User, Op::List); }
asio::awaitable<http::Response> create_user_timer(http::Request& req) { co_return co_await route(req, Form::User, Op::Create); }
asio::awaitable<http::Response> get_user_timer(http::Request& req) { co_return co_await route(req, Form::User, Op::Get); }
asio::awaitable<http::Response> update_user_timer(http::Request& req) { co_return co_await route(req, Form::User, Op::Update); }
asio::awaitable<http::Response> delete_user_timer(http::Request& req) { co_return co_await route(req, Form::User, Op::Delete); }
asio::awaitable<http::Response> list_team_timers(http::Request& req) { co_return co_await route(req, Form::Team, Op::List); }
asio::awaitable<http::Response> create_team_timer(http::Request& req) { co_return co_await route(req, Form::Team, Op::Create); }
asio::awaitable<http::Response> get_team_timer(http::Request& req) { co_return co_await route(req, Form::Team, Op::Get); }
asio::awaitable<http::Response> update_team_timer(http::Request& req) { co_return co_await route(req, Form::Team, Op::Update); }
asio::awaitable<http::Response> delete_team_timer(http::Request& req) { co_return co_await route(req, Form::Team, Op::Delete); }
asio::awaitable<http::Response> list_team_repo_timers(http::Request& req) { co_return co_await route(req, Form::TeamRepo, Op::List); }
asio::awaitable<http::Response> create_team_repo_timer(http::Request& req) { co_return co_await route(req, Form::TeamRepo, Op::Create); }
asio::awaitable<http::Response> get_team_repo_timer(http::Request& req) { co_return co_await route(req, Form::TeamRepo, Op::Get); }
asio::awaitable<http::Response> update_team_repo_timer(http::Request& req) { co_return co_await route(req, Form::TeamRepo, Op::Update); }
asio::awaitable<http::Response> delete_team_repo_timer(http::Request& req) { co_return co_await route(req, Form::TeamRepo, Op::Delete); }
asio::awaitable<http::Response> list_user_repo_timers(http::Request& req) { co_return co_await route(req, Form::UserRepo, Op::List); }
asio::awaitable<http::Response> create_user_repo_timer(http::Request& req) { co_return co_await route(req, Form::UserRepo, Op::Create); }
asio::awaitable<http::Response> get_user_repo_timer(http::Request& req) { co_return co_await route(req, Form::UserRepo, Op::Get); }
asio::awaitable<http::Response> update_user_repo_timer(http::Request& req) { co_return co_await route(req, Form::UserRepo, Op::Update); }
asio::awaitable<http::Response> delete_user_repo_timer(http::Request& req) { co_return co_await route(req, Form::UserRepo, Op::Delete); }

http::Router router() {
    http::Router r;
    r.get("/users/{username}/timers", list_user_timers).post("/users/{username}/timers", create_user_timer);
    r.get("/users/{username}/timers/{timer_uuid}", get_user_timer).put("/users/{username}/timers/{timer_uuid}", update_user_timer).del("/users/{username}/timers/{timer_uuid}", delete_user_timer);
    r.get("/teams/{team_slug}/timers", list_team_timers).post("/teams/{team_slug}/timers", create_team_timer);
    r.get("/teams/{team_slug}/timers/{timer_uuid}", get_team_timer).put("/teams/{team_slug}/timers/{timer_uuid}", update_team_timer).del("/teams/{team_slug}/timers/{timer_uuid}", delete_team_timer);
    r.get("/teams/{team_slug}/repos/{repo_slug}/timers", list_team_repo_timers).post("/teams/{team_slug}/repos/{repo_slug}/timers", create_team_repo_timer);
    r.get("/teams/{team_slug}/repos/{repo_slug}/timers/{timer_uuid}", get_team_repo_timer).put("/teams/{team_slug}/repos/{repo_slug}/timers/{timer_uuid}", update_team_repo_timer).del("/teams/{team_slug}/repos/{repo_slug}/timers/{timer_uuid}", delete_team_repo_timer);
    r.get("/users/{username}/repos/{repo_slug}/timers", list_user_repo_timers).post("/users/{username}/repos/{repo_slug}/timers", create_user_repo_timer);
    r.get("/users/{username}/repos/{repo_slug}/timers/{timer_uuid}", get_user_repo_timer).put("/users/{username}/repos/{repo_slug}/timers/{timer_uuid}", update_user_repo_timer).del("/users/{username}/repos/{repo_slug}/timers/{timer_uuid}", delete_user_repo_timer);
    return r;
}

}  // namespace api::timer
