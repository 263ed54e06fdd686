/*
 * Serves the account side of the REST API: username checks, user suggestions, account management,
 * activity, pings and event history. Handlers parse the request, pass the work to the ops and
 * models layers and turn failures into an ApiError response. The token is judged in different
 * places: up front by handlers that need the acting user, beside the first database read for lists
 * and history, or inside the operation for account writes. Activity updates and pings also pass a
 * rate limit through CountedWrite. The order of checks within each handler decides which error
 * wins and what a refused caller can learn.
 */
#include "api/user.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/event_scope.hpp"
#include "api/json_body.hpp"
#include "api/repo.hpp"
#include "api/route_frame.hpp"
#include "api/team.hpp"
#include "api/user_lookup.hpp"
#include "api/user_view.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "base/unicode.hpp"
#include "face/paging_request.hpp"
#include "ops/event_visibility.hpp"
#include "state/app_state.hpp"
#include "face/state.hpp"
#include "core/validation.hpp"
#include "db/api_token.hpp"
#include "ops/token_standing.hpp"
#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/user_activity.hpp"
#include "events/event_emit.hpp"
#include "events/publish.hpp"
#include "events/render.hpp"
#include "events/user_activity.hpp"
#include "http/extract.hpp"
#include "ops/ping.hpp"
#include "ops/user.hpp"
#include "face/rate_limit_request.hpp"
#include "pg/batch.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace api::user {

namespace {

// Accepts 2 to 20 bytes of a-z, 0-9, '-' and '_'. Upper case fails, so input has to be lowered
// first, as normalize_username does; bytes of non-ASCII characters fail as well.
bool fits_username_format(std::string_view name) {
    if (name.size() < 2 || name.size() > 20) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace

// Returns the form of the name that is looked up, or the first rule it breaks. " Al_Ice " becomes
// "al_ice", while " A " becomes "a" and fails the format for being one character long.
ApiResult<std::string> normalize_username(std::string_view requested) {
    std::string name = base::unicode::to_lower(base::unicode::trim(requested));
    if (name.empty()) return std::unexpected(ApiError::bad_request("username", "Username is required."));
    if (!fits_username_format(name)) return std::unexpected(ApiError::bad_request("invalid_username", "Username format is invalid."));
    // Compared after lowering and trimming, so a reserved name cannot get through by a change of
    // case or by spaces around it.
    if (core::validation::is_reserved_username(name))
        return std::unexpected(ApiError::bad_request("reserved_username", "This username is reserved."));
    return name;
}

// Joins base, a dash and the counter, cutting the base so that the whole stays within the 20
// characters that fits_username_format allows.
std::string username_candidate(std::string_view base, std::uint32_t counter) {
    std::string digits = std::to_string(counter);
    // The room left for the base is 20 minus the dash and the digits. For counter 12 that is 17,
    // so a base of 20 characters gives 17 + 1 + 2 = 20.
    std::size_t keep = digits.size() >= 17 ? 2 : 19 - digits.size();
    return std::string(base.substr(0, std::min(keep, base.size()))) + "-" + digits;
}

// Tries "alice-2", "alice-3" and so on, with at most kMaxUsernameCandidates numbers, and returns
// the first free one. Nothing is reserved, so the name can still be taken before the client uses
// it.
asio::awaitable<models::DbResult<std::optional<std::string>>> suggest_username(pg::Executor db, std::string_view base) {
    for (std::uint32_t counter = 2; counter < 2 + kMaxUsernameCandidates; ++counter) {
        std::string candidate = username_candidate(base, counter);
        // Unusable candidates are skipped without a query, but they still use up one of the tries.
        if (!fits_username_format(candidate) || core::validation::is_reserved_username(candidate)) continue;
        auto free = co_await models::user::username_is_available(db, candidate);
        if (!free) co_return std::unexpected(std::move(free.error()));
        if (*free) co_return std::optional<std::string>(std::move(candidate));
    }
    // Running out of candidates is a normal result, an empty optional, and not an error.
    co_return std::optional<std::string>{};
}

namespace {

http::Response reject(const ApiError& e) { return e.into_response(); }

// A token the limiter's read of the subject refuses (revoked since the request was authenticated, say) is
// refused as any read of that token refuses it; anything else is the server's failure.
http::Response no_subject(const face::rate_limit::NoSubject& why) {
    if (why.token_refused) return reject(api_error_from_db(*why.token_refused));
    return why.failure();
}

// A parameter that is missing becomes an empty string. The result is a copy, so it stays valid
// across the awaits of a handler.
std::string param(const http::Request& req, std::string_view name) { return std::string(req.param(name).value_or("")); }

http::Response user_answer(const models::User& u, int status = 200) {
    return http::Response::json(status, base::json::write(user_view::to_json(u)));
}

// Both keys are present in each answer; a user who has no activity time gets null for it.
http::Response activity_response(const std::string& activity, const std::optional<models::DateTime>& updated_at) {
    boost::json::object o;
    o["activity"] = activity;
    if (updated_at) o["activity_updated_at"] = base::time::format_rfc3339(updated_at->value);
    else o["activity_updated_at"] = nullptr;
    return http::Response::json(200, base::json::write(o));
}

// Brings a connection-level error into the model error type first, so it maps to a response in the
// same way as a failed query.
ApiError db_error_of(const pg::Error& e) { return api_error_from_db(models::db_error(e)); }

// A write the limiter counts, begun before its body is read: the caller judged in full, then the subject the
// limiter counts for them and the request's limiter.
struct CountedWrite {
    // Kept from counted_write on, so the acting user is known later without judging the token a
    // second time.
    auth::ApiAuth auth;
    limits::subject::RateLimitSubject subject;
    limits::RateLimiter limiter;

    // The limit of the action `key`, asked before anything is looked up, then the acting user as judged.
    asio::awaitable<ApiResult<models::User>> admitted_actor(const char* key) const {
        // check takes a list of keys; a write is limited by its one action key, so pings and
        // activity updates are asked for under different keys.
        std::vector<std::string> keys{key};
        auto decision = co_await limiter.check(keys, subject);
        // A refusal carries the limiter's retry_after, which goes into the rate-limit error for
        // the client.
        if (!decision.allowed) co_return std::unexpected(ApiError::rate_limited("Too many requests.", decision.retry_after));
        co_return auth.user;
    }
};

// Gathers what a limited write needs but does not ask the limiter yet; that happens in
// admitted_actor, which the handler calls once the body has been read. The error side is a
// finished response, so callers return it as it is.
asio::awaitable<std::expected<CountedWrite, http::Response>> counted_write(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return std::unexpected(reject(auth.error()));
    // Comes after the token has been judged, so a caller with a bad token gets the authentication
    // error and not one about the limiter.
    auto subject = co_await face::rate_limit::extract_subject(req, state);
    if (!subject) co_return std::unexpected(no_subject(subject.error()));
    auto limiter = face::rate_limit::rate_limiter_from_extensions(req);
    if (!limiter) co_return std::unexpected(std::move(limiter.error()));
    co_return CountedWrite{std::move(*auth), std::move(*subject), std::move(*limiter)};
}

// ---- availability and suggestions -------------------------------------------------------------------

asio::awaitable<http::Response> check_username(http::Request& req) {
    // Answers 200 for a free name and 409 for a taken one, with the same two members in both, so a
    // client can read the body either way. A name that breaks a rule is a 400 instead.
    const auto& state = core::state::from(req);
    auto parsed = http::query(req);
    if (!parsed) co_return parsed.error().response();
    const auto& q = *parsed;
    auto requested = q.one("username");
    if (!requested) co_return requested.error().response();
    // A missing parameter is treated as an empty one and gets the "Username is required." error.
    auto name = normalize_username(requested->value_or(""));
    if (!name) co_return reject(name.error());
    pg::Executor db(state.db);
    auto free = co_await models::user::username_is_available(db, *name);
    if (!free) co_return reject(api_error_from_db(free.error()));
    boost::json::object o;
    o["available"] = *free;
    o["suggestion"] = nullptr;
    if (*free) co_return http::Response::json(200, base::json::write(o));
    // Candidates are looked for only once the name is known to be taken, since each one costs a
    // query. The suggestion stays null if none is free.
    auto suggestion = co_await suggest_username(db, *name);
    if (!suggestion) co_return reject(api_error_from_db(suggestion.error()));
    if (*suggestion) o["suggestion"] = **suggestion;
    co_return http::Response::json(409, base::json::write(o));
}

// At most one of the two is set. With both empty, the search runs without any ranking by
// participants.
struct RankingScope {
    std::optional<models::RepoId> repo;
    std::optional<models::TeamId> team;
};

// The repository a "repo:" scope names, when it names one in either locator form.
asio::awaitable<std::optional<models::Repo>> scope_repo(pg::Executor db, std::string_view locator) {
    // Splits the locator at each slash and keeps empty pieces: "alice/tools" gives two parts and
    // "teams/core/tools" gives three.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto slash = locator.find('/', start);
        parts.emplace_back(locator.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Starts as not found, so a locator of any other shape ends the same way as a repository that
    // does not exist.
    models::DbResult<models::Repo> repo = std::unexpected(models::DbError::not_found());
    // Two parts are read as username and repository even if the first is "teams"; the team form
    // needs all three.
    if (parts.size() == 2) repo = co_await models::repo::find_by_username(db, parts[0], parts[1]);
    else if (parts.size() == 3 && parts[0] == "teams") repo = co_await models::repo::find_by_team_slug(db, parts[1], parts[2]);
    // A failed query is dropped like a missing repository, because the scope only affects ranking
    // and should not break the search.
    if (!repo) co_return std::nullopt;
    co_return std::move(*repo);
}

// Which participants rank first. A scope that names nothing, or a repository the caller may not read, is
// dropped; only a token that does not authenticate is refused.
asio::awaitable<ApiResult<RankingScope>> ranking_scope(const core::state::AppState& state, const std::optional<std::string>& scope_text,
                                                       const std::optional<std::string>& token) {
    // Starts empty and is filled in place, so returning it early means that no scope applies.
    RankingScope none;
    if (!scope_text) co_return none;
    std::string scope(base::unicode::trim(*scope_text));
    // Both prefixes are five characters long, so a shorter text cannot name a scope.
    if (scope.size() < 5) co_return none;
    pg::Executor db(state.db);
    if (scope.starts_with("team:")) {
        // An unknown team, or a failed lookup, leaves the ranking empty and the search goes on.
        auto team = co_await models::team::find_by_slug(db, std::string_view(scope).substr(5));
        if (team) none.team = team->id;
        co_return none;
    }
    if (!scope.starts_with("repo:")) co_return none;
    auto repo = co_await scope_repo(db, std::string_view(scope).substr(5));
    if (!repo) co_return none;
    const std::optional<models::User> anonymous;
    // The repository is first tried as an anonymous caller would see it. For a public one the
    // token is not judged at all, so even a stale token does not spoil the suggestions.
    auto open = co_await repo_access::decide(db, anonymous, *repo);
    if (open && open->read) {
        none.repo = repo->id;
        co_return none;
    }
    // A token is looked at only for what a caller without one may not read: a private repository, or one that
    // is deleted or inactive, which only those who may manage it (and staff) still see.
    if (!token) co_return none;
    // This is where a presented token matters, and a refusal ends the request instead of dropping
    // the scope.
    auto user = co_await ops::token::user_of(db, *token);
    if (!user) co_return std::unexpected(api_error_from_db(user.error()));
    // The second decision runs on one session taken for it. Failing to get that session is an
    // error, while a decision that fails or denies reading just leaves the scope out.
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_error_of(session.error()));
    pg::Executor held(*session);
    auto decision = co_await repo_access::decide(held, *user, *repo);
    if (decision && decision->read) none.repo = repo->id;
    co_return none;
}

// Finds users for a search text, ranked by the scope where one applies. The query is checked
// first, then the scope, and the search itself comes last.
asio::awaitable<http::Response> suggest_users(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    std::optional<std::string> token;
    // Only the text of the token is taken here. ranking_scope judges it if the scope turns out to
    // need it, so a request without a scope never has its token checked.
    if (!caller.anonymous()) token = caller.token();
    auto parsed = http::query(req);
    if (!parsed) co_return parsed.error().response();
    const auto& q = *parsed;
    auto search = q.one("search");
    if (!search) co_return search.error().response();
    auto scope = q.one("scope");
    if (!scope) co_return scope.error().response();
    std::string text(base::unicode::trim(search->value_or("")));
    // The text is trimmed before this test, so a search of spaces is refused like a missing one
    // instead of matching broadly.
    if (text.empty()) co_return reject(ApiError::bad_request("search", "search is required."));

    auto ranking = co_await ranking_scope(state, *scope, token);
    if (!ranking) co_return reject(ranking.error());
    pg::Executor db(state.db);
    // Holds an empty list just to have a value to assign over; one of the three searches below
    // replaces it.
    models::DbResult<std::vector<models::UserSearchHit>> hits = std::vector<models::UserSearchHit>{};
    if (ranking->repo) hits = co_await models::user::search_for_repo(db, text, *ranking->repo);
    else if (ranking->team) hits = co_await models::user::search_for_team(db, text, *ranking->team);
    else hits = co_await models::user::search(db, text);
    if (!hits) co_return reject(api_error_from_db(hits.error()));

    boost::json::array results;
    // Only these three members leave the server, since anonymous callers can reach this route;
    // email and flags should not be added here lightly.
    for (const auto& h : *hits) {
        boost::json::object o;
        o["uuid"] = h.uuid.to_string();
        o["username"] = h.username;
        o["name"] = h.name;
        results.push_back(std::move(o));
    }
    // Uses the shape of a paged list with both links null, because the hits are given in a single
    // page.
    boost::json::object page;
    page["next"] = nullptr;
    page["previous"] = nullptr;
    page["results"] = std::move(results);
    co_return http::Response::json(200, base::json::write(page));
}

// ---- accounts ----------------------------------------------------------------------------------------

struct CreateUserForm {
    std::string username, email, name;
    bool is_staff = false;
};

// The object form; the array form [username, email, name(, is_staff)] was made into it by the body reader.
std::expected<CreateUserForm, http::Rejection> read_create_form(const boost::json::object& o) {
    // The members are read in the order username, email, name, is_staff, and the first bad one is
    // reported. Only presence and type are checked here, not the username format.
    JsonFields f(o);
    auto username = f.required_string("username");
    if (!username) return std::unexpected(username.error());
    auto email = f.required_string("email");
    if (!email) return std::unexpected(email.error());
    auto name = f.required_string("name");
    if (!name) return std::unexpected(name.error());
    auto staff = f.optional_bool("is_staff");
    if (!staff) return std::unexpected(staff.error());
    // A missing is_staff means false, so a staff account is made only when the body asks for it.
    return CreateUserForm{std::move(*username), std::move(*email), std::move(*name), staff->value_or(false)};
}

// The account writes judge the token in their unit of work's first round.
asio::awaitable<http::Response> create_user(http::Request& req, auth::RouteCaller& caller) {
    // The body is read and checked before the operation judges the token, so a malformed body is
    // answered first.
    const auto& state = core::state::from(req);
    auto body = co_await json_body(req, records::kCreateUserForm);
    if (!body) co_return body.error().response();
    auto form = read_create_form(*body);
    if (!form) co_return form.error().response();
    auto& actor = caller.operation();
    const ops::user::CreateInput input{form->username, form->email, form->name, form->is_staff};
    auto created = co_await ops::user::create(state, actor, input);
    if (!created) co_return reject(api_error_from_op(created.error()));
    co_return user_answer(*created, 201);
}

// A text filter of the list: a key given empty is no filter.
std::expected<std::optional<std::string>, http::Rejection> text_filter(const http::Params& q, std::string_view key) {
    // The three tests ask whether the read succeeded, whether the key was given and whether its
    // text is empty. Anything else, a rejection included, is returned unchanged.
    auto v = q.one(key);
    if (v && *v && (*v)->empty()) return std::optional<std::string>{};
    return v;
}

std::expected<std::optional<bool>, http::Rejection> flag_filter(const http::Params& q, std::string_view key) {
    auto v = q.one(key);
    if (!v) return std::unexpected(v.error());
    // Absent and empty both mean no filter. Without this test "is_active=" would be handed to the
    // boolean parser as a value.
    if (!*v || (*v)->empty()) return std::optional<bool>{};
    return q.boolean(key);
}

// The slug is kept apart from the filter because the filter wants the team's uuid, which
// listed_users has to look up first.
struct UserListQuery {
    models::UserListFilter filter;
    std::optional<std::string> team_slug;
};

std::expected<UserListQuery, http::Rejection> read_list_query(const http::Request& req) {
    auto parsed = http::query(req);
    if (!parsed) return std::unexpected(parsed.error());
    const auto& q = *parsed;
    UserListQuery out;
    // Each key is paired with the filter member it fills; the first rejection ends the reading.
    for (auto [key, target] :
         {std::pair{"username", &out.filter.username}, std::pair{"name", &out.filter.name}, std::pair{"email", &out.filter.email}}) {
        auto v = text_filter(q, key);
        if (!v) return std::unexpected(v.error());
        *target = std::move(*v);
    }
    auto active = flag_filter(q, "is_active");
    if (!active) return std::unexpected(active.error());
    out.filter.is_active = *active;
    auto staff = flag_filter(q, "is_staff");
    if (!staff) return std::unexpected(staff.error());
    out.filter.is_staff = *staff;
    auto team = text_filter(q, "team_slug");
    if (!team) return std::unexpected(team.error());
    out.team_slug = std::move(*team);
    auto ordering = text_filter(q, "ordering");
    if (!ordering) return std::unexpected(ordering.error());
    // An absent ordering compares unequal to both texts, and an unknown one is ignored without an
    // error, so in both cases the filter keeps its default order.
    if (*ordering == "created_at" || *ordering == "-created_at") {
        out.filter.order_by_created_at = true;
        out.filter.newest_first = **ordering == "-created_at";
    }
    return out;
}

// What a staff caller lists depends on nothing of theirs, so the token is judged beside the first read.
asio::awaitable<ApiResult<std::vector<models::User>>> listed_users(const core::state::AppState& state, auth::RouteCaller& caller,
                                                                   UserListQuery& query, const core::paging::Paging& paging) {
    pg::Batch batch(*state.db);
    pg::Executor db(batch);
    // The list cannot run until the team's uuid is known, so here the team lookup shares the round
    // with the token and the list follows in a second step.
    if (query.team_slug) {
        auto [viewer, team] = co_await auth::viewer_beside(batch, caller, team::find_team(db, *query.team_slug));
        if (!viewer) co_return std::unexpected(std::move(viewer.error()));
        // The viewer and the staff rule are checked before the team's result, so a caller who is
        // not staff gets the same refusal whether or not the team exists.
        if (auto staff = auth::require_staff(*viewer); !staff) co_return std::unexpected(std::move(staff.error()));
        if (!team) co_return std::unexpected(std::move(team.error()));
        // This write is the reason the query is taken by non-const reference.
        query.filter.team = team->uuid;
        auto users = co_await models::user::list(db, query.filter, paging.limit_plus_one(), paging.offset());
        if (!users) co_return std::unexpected(api_error_from_db(users.error()));
        co_return std::move(*users);
    }
    // Creating the awaitable does not start it; viewer_beside runs it next to the judging of the
    // token, which saves a round trip to the database.
    auto first = models::user::list(db, query.filter, paging.limit_plus_one(), paging.offset());
    auto [viewer, users] = co_await auth::viewer_beside(batch, caller, std::move(first));
    // The rows may already have been read at this point. They are thrown away unless the viewer is
    // valid and staff, so these two tests must stay ahead of any use of users.
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));
    if (auto staff = auth::require_staff(*viewer); !staff) co_return std::unexpected(std::move(staff.error()));
    if (!users) co_return std::unexpected(api_error_from_db(users.error()));
    co_return std::move(*users);
}

asio::awaitable<http::Response> list_users(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    // Filters and paging are checked before the token is judged, so a bad query is refused first.
    auto query = read_list_query(req);
    if (!query) co_return query.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto users = co_await listed_users(state, caller, *query, *paging);
    if (!users) co_return reject(users.error());
    // fill expects the rows as listed_users fetched them, with limit_plus_one as the limit; asking
    // for the bare page size there would take away the extra row.
    auto page = paging->fill(std::move(*users));
    co_return http::Response::json(200, base::json::write(page.to_json([](const models::User& u) { return user_view::to_json(u); })));
}

// The judged token already carries its user, so no further lookup is made.
asio::awaitable<http::Response> get_self(http::Request& req, auth::RouteCaller& caller) {
    auto auth = co_await caller.auth();
    if (!auth) co_return reject(auth.error());
    co_return user_answer(auth->user);
}

asio::awaitable<http::Response> get_user(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto auth = co_await caller.auth();
    if (!auth) co_return reject(auth.error());
    std::string username = param(req, "username");
    pg::Executor db(state.db);
    // The gate works on the name from the path, before any lookup, so a caller without the right
    // to see others gets the same refusal for existing and unknown names.
    if (auto gate = ops::user::require_staff_or_self(auth->user, username); !gate) co_return reject(api_error_from_op(gate.error()));
    // Uses find_user, whereas the activity and history routes go through find_active_user.
    auto user = co_await user_lookup::find_user(db, username);
    if (!user) co_return reject(user.error());
    co_return user_answer(*user);
}

// An empty member means that no change was asked for. activity is read only so that update_user
// can refuse it and point to its own route.
struct UpdateUserForm {
    std::optional<std::string> username, email, name, activity;
    std::optional<bool> is_staff, is_active;
};

// Takes the object by value because the members that are null are erased from it before reading.
std::expected<UpdateUserForm, http::Rejection> read_update_form(boost::json::object o) {
    // Null means absent for every member of this record.
    for (const char* key : {"username", "email", "name", "activity", "is_staff", "is_active"})
        if (auto it = o.find(key); it != o.end() && it->value().is_null()) o.erase(it);
    JsonFields f(o);
    UpdateUserForm form;
    // The four text members share one reading step; a wrong type in any of them ends the reading
    // with its rejection.
    for (auto [key, target] : {std::pair{"username", &form.username}, std::pair{"email", &form.email}, std::pair{"name", &form.name},
                               std::pair{"activity", &form.activity}}) {
        auto v = f.optional_string(key);
        if (!v) return std::unexpected(v.error());
        *target = std::move(*v);
    }
    auto staff = f.optional_bool("is_staff");
    if (!staff) return std::unexpected(staff.error());
    form.is_staff = *staff;
    auto active = f.optional_bool("is_active");
    if (!active) return std::unexpected(active.error());
    form.is_active = *active;
    return form;
}

asio::awaitable<http::Response> update_user(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    std::string username = param(req, "username");
    auto json = co_await json_body(req, records::kUpdateUserForm);
    if (!json) co_return json.error().response();
    auto form = read_update_form(std::move(*json));
    if (!form) co_return form.error().response();
    // Any activity in the body refuses the whole request, the other changes included. An activity
    // of null was erased by read_update_form and does not count.
    if (form->activity) {
        auto refusal =
            ApiError::bad_request("activity", fmt::format("Update activity via '/api/v1/users/{}/activity'.", username)).into_response();
        co_return std::move(refusal);
    }
    auto& actor = caller.operation();
    // Empty optionals are passed on as they are, so the operation can tell a member left out from
    // one set to false or to empty text.
    const models::UserUpdate changes{
        .username = form->username, .email = form->email, .name = form->name, .is_staff = form->is_staff, .is_active = form->is_active};
    auto updated = co_await ops::user::update(state, actor, username, changes);
    if (!updated) co_return reject(api_error_from_op(updated.error()));
    co_return user_answer(*updated);
}

// The account is deactivated, not removed, although the method is DELETE. Success answers 204
// without a body.
asio::awaitable<http::Response> delete_user(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    std::string username = param(req, "username");
    auto& actor = caller.operation();
    auto done = co_await ops::user::deactivate(state, actor, username);
    if (!done) co_return reject(api_error_from_op(done.error()));
    co_return http::Response::empty(204);
}

// ---- activity ----------------------------------------------------------------------------------------

asio::awaitable<http::Response> get_user_activity(http::Request& req) {
    // Takes no caller, so the activity of an active user is answered to anyone who asks.
    const auto& state = core::state::from(req);
    std::string username = param(req, "username");
    pg::Executor db(state.db);
    auto user = co_await user_lookup::find_active_user(db, username);
    if (!user) co_return reject(user.error());
    auto row = co_await models::user::find_activity(db, user->id);
    if (!row) co_return reject(api_error_from_db(row.error()));
    // A user without an activity row is not an error; the answer is an empty text and a null time.
    if (!*row) co_return activity_response("", std::nullopt);
    co_return activity_response((*row)->activity, (*row)->updated_at);
}

asio::awaitable<http::Response> update_activity(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    // The token is judged before the body is read, unlike in update_user, because the limiter
    // needs to know whom it counts for.
    auto write = co_await counted_write(req, caller);
    if (!write) co_return std::move(write.error());
    std::string username = param(req, "username");
    auto json = co_await json_body(req, records::kUpdateUserActivityForm);
    if (!json) co_return json.error().response();
    auto activity = JsonFields(*json).required_string("activity");
    if (!activity) co_return activity.error().response();

    // The limit is asked after the body has been checked and before the target user is looked up.
    // A malformed body therefore returns without reaching the limiter, and a limited caller learns
    // nothing about the username.
    auto actor = co_await write->admitted_actor("api:update-activity");
    if (!actor) co_return reject(actor.error());
    // The acting user and the username from the path are both passed on; whether the one may
    // change the other is left to the operation.
    auto updated = co_await ops::activity::update(state, *actor, username, *activity);
    if (!updated) co_return reject(api_error_from_op(updated.error()));
    co_return activity_response(updated->activity, updated->activity_updated_at);
}

// ---- pings and history -------------------------------------------------------------------------------

asio::awaitable<http::Response> ping_user(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    // Follows the same order as update_activity: token and limiter first, then the body, then the
    // limit, then the work.
    auto write = co_await counted_write(req, caller);
    if (!write) co_return std::move(write.error());
    std::string username = param(req, "username");
    auto json = co_await json_body(req, records::kUserPingBody);
    if (!json) co_return json.error().response();
    auto text = JsonFields(*json).optional_string("body");
    if (!text) co_return text.error().response();
    // The text is optional, and a ping without one is sent with an empty body.
    std::string body = text->value_or("");

    auto actor = co_await write->admitted_actor("api:ping-user");
    if (!actor) co_return reject(actor.error());
    auto event = co_await ops::ping::send(state, *actor, username, body);
    if (!event) co_return reject(api_error_from_op(event.error()));
    auto view = co_await events_server::render_event_response(state, std::move(*event));
    // The ping has already been sent when rendering fails, so this error does not mean that
    // nothing happened; a client that retries would ping again.
    if (!view) co_return reject(ApiError::internal("event_render", "An internal error occurred."));
    co_return http::Response::json(201, events_server::event_view_json(*view));
}

// {"next", "previous", "results"} with the event views in their own compact form.
std::string event_page_json(const core::paging::CursorPage<events_server::EventView>& page) {
    // The page is put together as text because the event views write their own JSON straight into
    // it. The links still need quoting and escaping; an absent one is the bare word null.
    auto link = [](const std::optional<std::string>& l) { return l ? base::json::quoted(*l) : std::string("null"); };
    std::string out = "{\"next\":" + link(page.next) + ",\"previous\":" + link(page.previous) + ",\"results\":[";
    for (std::size_t i = 0; i < page.results.size(); ++i) {
        // The comma goes before each view but the first, so an empty page ends as "results":[].
        if (i) out += ',';
        events_server::event_view_json(page.results[i], out);
    }
    out += "]}";
    return out;
}

// Holds the request as the client sent it. The scopes are plain text that grants nothing until
// history_scope_filter has authorized them.
struct HistoryRequest {
    std::string username;
    std::vector<std::string> scopes;
    std::vector<std::string> kinds;
    core::paging::CursorPaging paging;
};

// The scope filter, authorized on a connection that is given back before the page is read.
asio::awaitable<ApiResult<std::vector<models::EventScope>>> history_scope_filter(const core::state::AppState& state,
                                                                                 const HistoryRequest& r,
                                                                                 const std::optional<core::access::Viewer>& viewer) {
    // Without scopes there is nothing to authorize, so no connection is taken; the empty list
    // stands for no filter.
    if (r.scopes.empty()) co_return std::vector<models::EventScope>{};
    auto session = co_await state.db->session();
    if (!session) co_return std::unexpected(db_error_of(session.error()));
    pg::Executor db(*session);
    auto scopes = co_await event::authorize_scopes(db, r.scopes, viewer);
    // A scope that cannot be authorized fails the whole request, unlike in ranking_scope, where it
    // would be dropped. Dropping it here would widen the history to more than was asked for.
    if (!scopes) co_return std::unexpected(scopes.error());
    co_return std::move(*scopes);
}

// The rows of one page: only events the viewer may see count toward its limit.
asio::awaitable<ApiResult<std::vector<models::EventWithActor>>> read_history(const core::state::AppState& state, const HistoryRequest& r,
                                                                             const models::User& target,
                                                                             const std::optional<core::access::Viewer>& viewer) {
    models::UserHistoryQuery query;
    auto scopes = co_await history_scope_filter(state, r, viewer);
    if (!scopes) co_return std::unexpected(std::move(scopes.error()));
    query.scopes = std::move(*scopes);
    // The two cursors page in opposite directions, so they cannot be combined. The scopes are
    // authorized earlier, so their error is reported ahead of this one.
    if (r.paging.before_id && r.paging.after_id)
        co_return std::unexpected(ApiError::bad_request("cursor", "Only one of before_id or after_id may be set."));
    query.target = target.id;
    // Left unset for an anonymous caller.
    if (viewer) query.viewer = models::UserId{viewer->id};
    query.kinds = r.kinds;
    if (r.paging.before_id) query.before_id = models::EventId{*r.paging.before_id};
    if (r.paging.after_id) query.after_id = models::EventId{*r.paging.after_id};
    query.limit = r.paging.limit_plus_one();
    // Paging by after_id needs the events closest to the cursor. With after_id 100, descending
    // order under a limit would return the newest events and skip those just past 100.
    query.ascending = r.paging.after_id.has_value();
    // Visibility is applied while the page is read and not afterwards; filtering a finished page
    // would leave it short and upset the paging.
    auto rows = co_await ops::event_visibility::visible_user_history(state, viewer, std::move(query));
    if (!rows) co_return std::unexpected(api_error_from_op(rows.error()));
    co_return std::move(*rows);
}

asio::awaitable<ApiResult<core::paging::CursorPage<events_server::EventView>>> user_history(const core::state::AppState& state,
                                                                                            auth::RouteCaller& caller,
                                                                                            const HistoryRequest& r) {
    // A presented token is judged beside the lookup of the user whose history it is, in one round; the
    // user's absence is answered first, as when the token was judged after it.
    std::optional<models::User> target;
    std::optional<core::access::Viewer> viewer;
    // An anonymous caller has no token to judge, so the user is looked up directly, without a
    // batch, and viewer stays empty.
    if (!caller.anonymous()) {
        pg::Batch batch(*state.db);
        pg::Executor db(batch);
        auto [judged, found] = co_await auth::viewer_beside(batch, caller, user_lookup::find_active_user(db, r.username));
        // Both results are in hand, and the order of these two tests decides the answer when both
        // failed: an unknown user is reported ahead of a bad token.
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!judged) co_return std::unexpected(std::move(judged.error()));
        target = std::move(*found);
        viewer = *judged;
    } else {
        auto found = co_await user_lookup::find_active_user(state.db, r.username);
        if (!found) co_return std::unexpected(std::move(found.error()));
        target = std::move(*found);
    }
    // target is set by now, since both branches above return when the user is not found.
    auto rows = co_await read_history(state, r, *target, viewer);
    if (!rows) co_return std::unexpected(rows.error());
    auto views = co_await events_server::render_event_responses(state, std::move(*rows));
    if (!views) co_return std::unexpected(ApiError::internal("event_render", "An internal error occurred."));
    // The event id is the value the cursors are made of, matching the before_id and after_id that
    // read_history puts in its query.
    co_return r.paging.fill(std::move(*views), [](const events_server::EventView& v) { return v.id.value; });
}

asio::awaitable<http::Response> get_user_history(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    // Lives in this frame until the page is built, so the coroutines below can hold it by
    // reference.
    HistoryRequest r;
    r.username = param(req, "username");
    auto parsed = http::query(req);
    if (!parsed) co_return parsed.error().response();
    const auto& q = *parsed;
    // Both keys may be repeated, as in "kind[]=a&kind[]=b", and all their values are collected.
    r.scopes = q.all("scope[]");
    r.kinds = q.all("kind[]");
    auto paging = core::paging::cursor_paging_from_request(req, state);
    if (!paging) co_return paging.error().response();
    r.paging = std::move(*paging);
    auto page = co_await user_history(state, caller, r);
    if (!page) co_return reject(page.error());
    co_return http::Response::json(200, event_page_json(*page));
}

}  // namespace

// The Needs argument has to fit the handler. Actor goes with handlers that call caller.auth()
// themselves, directly or through counted_write, and Optional with those that also serve anonymous
// callers. The routes without it judge the token beside their first read or inside the operation.
http::Router router() {
    http::Router r;
    r.get("/check-username", check_username);
    r.get("/suggest-users", auth::token_route(auth::Needs::Optional, suggest_users));
    r.get("/users", auth::token_route(list_users)).post("/users", auth::token_route(create_user));
    r.get("/users/self", auth::token_route(auth::Needs::Actor, get_self));
    // Reading an activity is open and registered without token_route, while changing it on the
    // same path needs an acting user.
    r.get("/users/{username}/activity", get_user_activity)
        .put("/users/{username}/activity", auth::token_route(auth::Needs::Actor, update_activity));
    r.post("/users/{username}/ping", auth::token_route(auth::Needs::Actor, ping_user));
    r.get("/users/{username}/history", auth::token_route(auth::Needs::Optional, get_user_history));
    r.get("/users/{username}", auth::token_route(auth::Needs::Actor, get_user))
        .put("/users/{username}", auth::token_route(update_user))
        .del("/users/{username}", auth::token_route(delete_user));
    return r;
}

}  // namespace api::user
