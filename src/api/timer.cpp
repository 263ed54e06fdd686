/*
 * Serves the REST routes that list, create, read, update and delete timers owned by a user, a team
 * or a repository. The twenty handlers are thin: each passes a Form and an Op to route(), which
 * reads the path, the query or the body and builds the scope reference. List and Get then judge
 * the token, open the scope and read, while the writes go through change(), where the operation
 * judges the token itself. Timers are answered through timer_view, and refusals become API error
 * responses. The checks run in a fixed order, which decides the error a client sees when several
 * things are wrong.
 */
#include "api/timer.hpp"

#include <fmt/format.h>

#include <chrono>

#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "db/team_member.hpp"
#include "http/extract.hpp"
#include "face/timer_view.hpp"
#include "ops/timers/steps.hpp"
#include "ops/timers/operations.hpp"

namespace asio = boost::asio;

namespace api::timer {

namespace timer_ops = ops::timer_ops;

namespace {

// An absent time becomes JSON null, so the key stays in the view; a present one becomes RFC 3339
// text.
boost::json::value time_or_null(const std::optional<models::DateTime>& t) {
    if (!t) return nullptr;
    return boost::json::string(base::time::format_rfc3339(t->value));
}

}  // namespace

// Schedule members that the timer's kind does not use are written as null rather than left out, so
// clients can count on the same keys for each timer. timer_view_head writes the leading members
// first, and the order of the assignments below is the order in the output.
boost::json::object timer_view(const models::Timer& t) {
    boost::json::object o;
    face::timer_view_head(o, t);
    o["run_at"] = time_or_null(t.run_at);
    // Both arms are spelled as boost::json::value because the conditional operator needs a common
    // type for a number and a null.
    o["every_seconds"] = t.every_seconds ? boost::json::value(*t.every_seconds) : boost::json::value(nullptr);
    if (t.time_of_day) {
        // The time since midnight is cut to whole minutes, then split: 09:05 is 545 minutes, 545 /
        // 60 = 9 and 545 % 60 = 5, which prints as "09:05". Seconds are dropped.
        auto minutes = std::chrono::duration_cast<std::chrono::minutes>(t.time_of_day->since_midnight).count();
        o["time_of_day"] = fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
    } else {
        o["time_of_day"] = nullptr;
    }
    if (t.days_of_week) {
        boost::json::array days;
        // Days are stored as numbers and shown as names, the reverse of what parse_days_of_week
        // does on input.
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

namespace {

// Refused as the operation refuses the schedule rules: 400 "validation_error".
std::unexpected<timer_ops::Refusal> validation_error(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

// The result has three outcomes: an error for bad text, a success holding an empty optional when
// the member was not sent, and a success holding the parsed time.
ops::timer::Read<std::optional<pg::TimeOfDay>> parse_time_of_day(const std::optional<std::string>& text) {
    if (!text) return std::optional<pg::TimeOfDay>();
    auto trimmed = base::unicode::trim(*text);
    // Parsing works on the trimmed text, so " 09:05 " is taken as "09:05"; the refusal below
    // quotes the trimmed form too.
    if (auto clock = timer_ops::parse_clock_time(trimmed)) return std::optional<pg::TimeOfDay>(*clock);
    return validation_error(fmt::format("'{}' is not a valid time of day; use 'HH:MM'.", trimmed));
}

ops::timer::Read<std::optional<std::vector<std::int16_t>>> parse_days_of_week(const std::optional<DaysOfWeekInput>& input) {
    using Days = std::optional<std::vector<std::int16_t>>;
    // No days sent is a success with an empty optional, which is different from a success holding
    // an empty list.
    if (!input) return Days();
    std::expected<std::vector<std::int16_t>, std::string> days;
    // A string is read as a shorthand and an array as day names. The variant has just these two
    // alternatives, so std::get in the other branch matches whatever is not a string.
    if (const auto* text = std::get_if<std::string>(&*input)) days = timer_ops::days_from_shorthand(*text);
    else days = timer_ops::days_from_names(std::get<std::vector<std::string>>(*input));
    // The helpers report plain text; it is wrapped here so that both forms of the member are
    // refused in the same way as a bad time of day.
    if (!days) return validation_error(std::move(days.error()));
    return Days(std::move(*days));
}

namespace {

// The schedule members of a body, with the time of day and the days parsed.
ops::timer::Read<timer_ops::ScheduleInput> schedule_input(const TimerBody& body) {
    // The time of day is parsed before the days, so a body with both wrong is refused for the time
    // of day alone.
    auto tod = parse_time_of_day(body.time_of_day);
    if (!tod) return std::unexpected(tod.error());
    auto days = parse_days_of_week(body.days_of_week);
    if (!days) return std::unexpected(days.error());
    // The other members pass through as they came; whether they fit the schedule kind is not
    // checked at this point.
    return timer_ops::ScheduleInput{.schedule_kind = body.schedule_kind,
                                    .run_at = body.run_at,
                                    .run_in = body.run_in,
                                    .every_seconds = body.every_seconds,
                                    .time_of_day = *tod,
                                    .days_of_week = std::move(*days),
                                    .timezone = body.timezone};
}

}  // namespace

namespace {

// Form decides which path parameters are read and which scope they name. Op decides whether a
// timer id, a query or a body is read, and which operation and success status follow.
enum class Form { User, Team, TeamRepo, UserRepo };
enum class Op { List, Create, Get, Update, Delete };

// The JSON of a body whose members other than these nine are ignored.
std::expected<TimerBody, http::Rejection> read_body(const boost::json::object& o, bool message_required) {
    // Members are read one after another and the first bad one ends the reading, so the order here
    // fixes which rejection a client gets for a body with several mistakes.
    JsonFields f(o, JsonFields::Null::absent);
    TimerBody b;
    // Create cannot do without a message. On update a missing one leaves b.message empty, which
    // tells the operation that none was given.
    if (message_required) {
        auto m = f.required_string("message");
        if (!m) return std::unexpected(m.error());
        b.message = std::move(*m);
    } else {
        auto m = f.optional_string("message");
        if (!m) return std::unexpected(m.error());
        b.message = std::move(*m);
    }
    // Each key is paired with the member it fills, so the five text members share one reading
    // step. The first entry must keep its explicit std::pair, because the element type of the list
    // is deduced from it.
    for (auto [key, out] : {std::pair{"schedule_kind", &b.schedule_kind},
                            {"run_in", &b.run_in},
                            {"time_of_day", &b.time_of_day},
                            {"timezone", &b.timezone},
                            {"status", &b.status}}) {
        auto s = f.optional_string(key);
        if (!s) return std::unexpected(s.error());
        *out = std::move(*s);
    }
    auto run_at = f.optional_time("run_at");
    if (!run_at) return std::unexpected(run_at.error());
    // The outer star unwraps the successful read and the inner one the optional inside it;
    // b.run_at stays empty when no time was sent.
    if (*run_at) b.run_at = models::DateTime{**run_at};
    auto every = f.optional_i32("every_seconds");
    if (!every) return std::unexpected(every.error());
    b.every_seconds = *every;
    // This member is fetched as a raw value because it may be a string or an array. Only its JSON
    // shape is checked here; whether the words are real days is left to parse_days_of_week.
    auto days = f.optional_value("days_of_week");
    if (!days) return std::unexpected(days.error());
    if (*days) {
        const auto& v = **days;
        // One rejection covers both a value of another type, such as 5, and an array with an
        // element that is not a string, such as ["mon", 2].
        auto unmatched = json_data_rejection("data did not match any variant of untagged enum DaysOfWeekInput");
        if (v.is_string()) {
            b.days_of_week = std::string(v.as_string());
        } else if (v.is_array()) {
            std::vector<std::string> names;
            // An empty array passes this loop and yields an empty list of names, not an absent
            // member.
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

// Meant for the two repository forms only: any form other than TeamRepo is read as a user's
// repository, so a plain User or Team form must not come here.
std::expected<repo::RepoPathScope, http::Rejection> repo_path(const http::Request& req, Form form) {
    auto owner = http::path_param(req, form == Form::TeamRepo ? "team_slug" : "username");
    if (!owner) return std::unexpected(owner.error());
    auto slug = http::path_param(req, "repo_slug");
    if (!slug) return std::unexpected(slug.error());
    if (form == Form::TeamRepo) return repo::RepoPathScope{repo::RepoPathScope::Team{std::move(*owner), std::move(*slug)}};
    return repo::RepoPathScope{repo::RepoPathScope::User{std::move(*owner), std::move(*slug)}};
}

http::Response view_response(const models::Timer& timer, int status) {
    return http::Response::json(status, base::json::write(timer_view(timer)));
}

// The status also selects the body: 204 answers with none, while 200 and 201 carry the timer's
// view.
http::Response change_response(const ops::Result<models::Timer>& done, int status) {
    if (!done) return api_error_from_op(done.error()).into_response();
    if (status == 204) return http::Response::empty(204);
    return view_response(*done, status);
}

// A change: its unit of work judges the token in its first round, then opens the scope and writes.
asio::awaitable<http::Response> change(const core::state::AppState& state, ops::Caller& caller, Op op, const ops::timer::ScopeRef& ref,
                                       const models::TimerUuid& uuid, const TimerBody& body) {
    // The parameters are references into the frame of route(), which awaits this coroutine at once
    // and so keeps them alive until it ends.
    if (op == Op::Create) {
        // schedule_input may hold an error, and it is passed on inside the input instead of being
        // answered here. That leaves it to the operation to place a bad schedule after its own
        // checks, such as the token. The message is present by now, since read_body demands it for
        // a create.
        const ops::timer::CreateInput input{body.message.value_or(""), body.status, schedule_input(body)};
        auto created = co_await ops::timer::create(state, caller, ref, input);
        co_return change_response(created, 201);
    }
    if (op == Op::Update) {
        // The message stays optional here, unlike in a create, so that leaving it out differs from
        // sending an empty one.
        const ops::timer::UpdateInput input{uuid, body.message, body.status, schedule_input(body)};
        auto updated = co_await ops::timer::update(state, caller, ref, input);
        co_return change_response(updated, 200);
    }
    // remove takes the id as a Read, a value or a refusal; route() has already answered a
    // malformed id, so this one holds a value.
    const ops::timer::Read<models::TimerUuid> id = uuid;
    auto removed = co_await ops::timer::remove(state, caller, ref, id);
    co_return change_response(removed, 204);
}

// Every timer route: the token, the path, the query or body, the scope with its rule, then the operation. A
// change judges the token in its unit of work's first round.
asio::awaitable<http::Response> route(http::Request& req, auth::RouteCaller& caller, Form form, Op op) {
    const auto& state = core::state::from(req);

    // Only one of these two is filled: owner for the User and Team forms, where for the repository
    // forms. The scope reference below is built from whichever it is.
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
    // Stays at its default for List and Create, whose paths name no timer and whose branches do
    // not read it.
    models::TimerUuid uuid;
    if (op == Op::Get || op == Op::Update || op == Op::Delete) {
        auto id = http::path_uuid(req, "timer_uuid");
        if (!id) co_return id.error().response();
        uuid = models::TimerUuid{*id};
    }

    // The filter and paging are filled for List only, and the body for Create and Update only. The
    // later uses test the same op, which is why paging can be dereferenced there without a check.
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
        // Create and Update have separate body records, and only Create passes true to read_body
        // to require the message. The body is read before the token is judged, so a malformed one
        // is refused first.
        auto json = co_await json_body(req, op == Op::Create ? records::kTimerCreateBody : records::kTimerUpdateBody);
        if (!json) co_return json.error().response();
        auto read = read_body(*json, op == Op::Create);
        if (!read) co_return read.error().response();
        body = std::move(*read);
    }

    // Begins as the user form; for a repository form owner is still empty at this point, and the
    // reference is replaced just below.
    ops::timer::ScopeRef ref{ops::timer::ScopeRef::Own{owner}};
    if (form == Form::Team) ref.value = ops::timer::ScopeRef::Team{owner};
    else if (where) ref.value = *where;
    // Writes leave here without calling caller.auth(), since their operation judges the token
    // together with its own work. Everything after this line serves List and Get.
    if (op == Op::Create || op == Op::Update || op == Op::Delete) co_return co_await change(state, caller.operation(), op, ref, uuid, body);

    auto auth = co_await caller.auth();
    if (!auth) co_return auth.error().into_response();
    // Points into auth, so auth has to stay in this frame until the last read is done.
    const models::User* actor = &auth->user;
    const pg::Executor db(state.db);
    // The scope is opened with Need::Read before any timer is fetched, so a caller without read
    // access to it is refused before the list or the id is looked at.
    auto scope = co_await ops::timer::open_scope(db, *actor, ref, ops::timer::Need::Read);
    if (!scope) co_return api_error_from_op(scope.error()).into_response();

    if (op == Op::List) {
        auto rows = co_await ops::timer::list(db, *actor, *scope, status_filter, paging->page(), paging->page_size());
        if (!rows) co_return api_error_from_op(rows.error()).into_response();
        // fill turns the rows into a page, and timer_view renders each row, so a listed timer
        // looks the same as one fetched alone.
        co_return http::Response::json(200, base::json::write(paging->fill(std::move(*rows)).to_json(timer_view)));
    }
    auto timer = co_await ops::timer::find(db, *actor, *scope, uuid);
    if (!timer) co_return api_error_from_op(timer.error()).into_response();
    co_return view_response(*timer, 200);
}

}  // namespace

// This handler and those below hold no logic of their own; they exist because the router needs one
// function per route. A new check belongs in route(), where all of them get it.
asio::awaitable<http::Response> list_user_timers(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::User, Op::List);
}
asio::awaitable<http::Response> create_user_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::User, Op::Create);
}
asio::awaitable<http::Response> get_user_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::User, Op::Get);
}
asio::awaitable<http::Response> update_user_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::User, Op::Update);
}
asio::awaitable<http::Response> delete_user_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::User, Op::Delete);
}
asio::awaitable<http::Response> list_team_timers(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::Team, Op::List);
}
asio::awaitable<http::Response> create_team_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::Team, Op::Create);
}
asio::awaitable<http::Response> get_team_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::Team, Op::Get);
}
asio::awaitable<http::Response> update_team_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::Team, Op::Update);
}
asio::awaitable<http::Response> delete_team_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::Team, Op::Delete);
}
// The repository handlers differ from those above only in the Form, which makes route() read
// repo_slug as well as the owner.
asio::awaitable<http::Response> list_team_repo_timers(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::TeamRepo, Op::List);
}
asio::awaitable<http::Response> create_team_repo_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::TeamRepo, Op::Create);
}
asio::awaitable<http::Response> get_team_repo_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::TeamRepo, Op::Get);
}
asio::awaitable<http::Response> update_team_repo_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::TeamRepo, Op::Update);
}
asio::awaitable<http::Response> delete_team_repo_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::TeamRepo, Op::Delete);
}
asio::awaitable<http::Response> list_user_repo_timers(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::UserRepo, Op::List);
}
asio::awaitable<http::Response> create_user_repo_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::UserRepo, Op::Create);
}
asio::awaitable<http::Response> get_user_repo_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::UserRepo, Op::Get);
}
asio::awaitable<http::Response> update_user_repo_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::UserRepo, Op::Update);
}
asio::awaitable<http::Response> delete_user_repo_timer(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await route(req, caller, Form::UserRepo, Op::Delete);
}

// The placeholder names must match what route() and repo_path() ask for: username, team_slug,
// repo_slug and timer_uuid. Renaming one here alone would make the lookup of that parameter fail.
http::Router router() {
    http::Router r;
    r.get("/users/{username}/timers", auth::token_route(list_user_timers))
        .post("/users/{username}/timers", auth::token_route(create_user_timer));
    r.get("/users/{username}/timers/{timer_uuid}", auth::token_route(get_user_timer))
        .put("/users/{username}/timers/{timer_uuid}", auth::token_route(update_user_timer))
        .del("/users/{username}/timers/{timer_uuid}", auth::token_route(delete_user_timer));
    r.get("/teams/{team_slug}/timers", auth::token_route(list_team_timers))
        .post("/teams/{team_slug}/timers", auth::token_route(create_team_timer));
    r.get("/teams/{team_slug}/timers/{timer_uuid}", auth::token_route(get_team_timer))
        .put("/teams/{team_slug}/timers/{timer_uuid}", auth::token_route(update_team_timer))
        .del("/teams/{team_slug}/timers/{timer_uuid}", auth::token_route(delete_team_timer));
    // Team repositories carry team_slug and personal ones, further down, carry username;
    // repo_path() picks between the two names by Form.
    r.get("/teams/{team_slug}/repos/{repo_slug}/timers", auth::token_route(list_team_repo_timers))
        .post("/teams/{team_slug}/repos/{repo_slug}/timers", auth::token_route(create_team_repo_timer));
    r.get("/teams/{team_slug}/repos/{repo_slug}/timers/{timer_uuid}", auth::token_route(get_team_repo_timer))
        .put("/teams/{team_slug}/repos/{repo_slug}/timers/{timer_uuid}", auth::token_route(update_team_repo_timer))
        .del("/teams/{team_slug}/repos/{repo_slug}/timers/{timer_uuid}", auth::token_route(delete_team_repo_timer));
    r.get("/users/{username}/repos/{repo_slug}/timers", auth::token_route(list_user_repo_timers))
        .post("/users/{username}/repos/{repo_slug}/timers", auth::token_route(create_user_repo_timer));
    r.get("/users/{username}/repos/{repo_slug}/timers/{timer_uuid}", auth::token_route(get_user_repo_timer))
        .put("/users/{username}/repos/{repo_slug}/timers/{timer_uuid}", auth::token_route(update_user_repo_timer))
        .del("/users/{username}/repos/{repo_slug}/timers/{timer_uuid}", auth::token_route(delete_user_repo_timer));
    return r;
}

}  // namespace api::timer
