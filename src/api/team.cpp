/*
 * Serves teams, their members and the members' activity over REST, and lends its team lookup to
 * the slug checks. Reads on a team path parse the request, pass admit_viewer, which judges the
 * token and the membership, and then query the models directly. Writes parse the path and body
 * into a plain input and hand it with the caller's operation to ops::team, which does the work and
 * whose errors are translated here. Parsing comes first in the handlers, so a malformed request is
 * answered before they touch the database.
 */
#include "api/team.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/route_frame.hpp"
#include "api/slug_check.hpp"
#include "api/user_lookup.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "db/api_token.hpp"
#include "events/event_emit.hpp"
#include "events/publish.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"
#include "ops/team.hpp"
#include "pg/batch.hpp"
#include "core/access.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace api::team {

// Translates the operation's error into an API error. An unknown slug has to arrive as an error,
// since the result has no empty state to test for.
asio::awaitable<ApiResult<models::Team>> find_team(pg::Executor db, std::string_view slug) {
    auto team = co_await ops::team::find(db, slug);
    if (!team) co_return std::unexpected(api_error_from_op(team.error()));
    co_return std::move(*team);
}

// Takes a user already loaded, while the overload below takes the viewer that a judged token
// yields. Both leave the decision to ops::team::require_member, and success carries no value.
asio::awaitable<ApiResult<void>> ensure_team_member(pg::Executor db, const models::Team& team, const models::User& user) {
    auto member = co_await ops::team::require_member(db, team, user);
    if (!member) co_return std::unexpected(api_error_from_op(member.error()));
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> ensure_team_member(pg::Executor db, const models::Team& team, const core::access::Viewer& viewer) {
    auto member = co_await ops::team::require_member(db, team, viewer);
    if (!member) co_return std::unexpected(api_error_from_op(member.error()));
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> ensure_team_owner(pg::Executor db, const models::Team& team, const models::User& user) {
    auto owner = co_await ops::team::require_owner(db, team, user);
    if (!owner) co_return std::unexpected(api_error_from_op(owner.error()));
    co_return ApiResult<void>{};
}

// The place where contact details are allowed or held back, decided for each member against the
// viewer; rows of one list can therefore differ. Answers that show a member should go through
// here, as the list, the single read and the writes do.
boost::json::object member_view(const models::TeamMemberDetail& detail, const core::access::Viewer& viewer) {
    return models::team::serialize_member_detail(detail, core::access::sees_contact_of(viewer, detail.user_id.value));
}

namespace {

// The words a body may give as a role. role_of must learn any word added here, because it maps
// everything except "owner" to Member.
constexpr std::array<std::string_view, 2> kRoles{"owner", "member"};

http::Response json_answer(int status, const boost::json::value& v) { return http::Response::json(status, base::json::write(v)); }

models::ListPage list_page(const core::paging::Paging& paging) { return models::ListPage{paging.page(), paging.page_size()}; }

// Expects a word already checked against kRoles; it has no way to report an unknown one.
models::TeamMemberRole role_of(const std::string& word) {
    return word == "owner" ? models::TeamMemberRole::Owner : models::TeamMemberRole::Member;
}

// The start of every read on a team path: the token judged beside the team's lookup, in one round, then the
// member gate.
struct Admitted {
    // Kept beside the team because the member views still need to know who is asking.
    core::access::Viewer caller;
    models::Team team;
};

asio::awaitable<ApiResult<Admitted>> admit_viewer(const core::state::AppState& state, auth::RouteCaller& caller, const std::string& slug) {
    pg::Batch batch(*state.db);
    pg::Executor db(batch);
    // find_team is passed on without being awaited here, so that its lookup can share the round
    // with the token's. It must use the executor over this batch; one over the pool would not join
    // the round.
    auto [viewer, team] = co_await auth::viewer_beside(batch, caller, find_team(db, slug));
    // The token's error is looked at before the team's, so a caller with a refused token gets that
    // answer whether or not the slug exists.
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));
    if (!team) co_return std::unexpected(std::move(team.error()));
    // Needs both the viewer and the team, so it cannot join the first round.
    auto member = co_await ensure_team_member(db, *team, *viewer);
    if (!member) co_return std::unexpected(member.error());
    co_return Admitted{*viewer, std::move(*team)};
}

boost::json::object team_list_item(const models::TeamWithOptionalRole& row) {
    auto o = models::team::serialize_team(row.team);
    // Null when the row has no role for the caller; the key itself is always present.
    o["member_role"] = row.member_role ? boost::json::value(*row.member_role) : boost::json::value(nullptr);
    return o;
}

boost::json::object activity_item(const models::TeamMemberActivity& a) {
    boost::json::object o;
    o["user_uuid"] = a.user_uuid.to_string();
    o["user_username"] = a.user_username.value;
    o["user_name"] = a.user_name;
    o["activity"] = a.activity;
    // A member without a recorded time gets null, not an omitted key.
    o["activity_updated_at"] =
        a.activity_updated_at ? boost::json::value(base::time::format_rfc3339(a.activity_updated_at->value)) : boost::json::value(nullptr);
    return o;
}

// Which teams a caller may list depends on who they are, so the token is judged alone first, by the brief lookup.
asio::awaitable<ApiResult<std::vector<models::TeamWithOptionalRole>>> team_rows(const core::state::AppState& state,
                                                                                auth::RouteCaller& caller, bool all,
                                                                                const models::ListPage& page) {
    pg::Executor db(state.db);
    auto viewer = co_await caller.viewer(db);
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));
    const models::UserId id{viewer->id};
    // `all=true` from a caller who is not staff is refused outright and does not shrink to the
    // caller's own teams. The check stands before the query, so no rows are fetched for a refusal.
    if (all) {
        if (auto staff = auth::require_staff(*viewer); !staff) co_return std::unexpected(std::move(staff.error()));
        models::TeamListFilter every;
        auto rows = co_await models::team::list_with_caller_role(db, id, every, page);
        if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
        co_return std::move(*rows);
    }
    models::TeamForUserFilter every;
    auto rows = co_await models::team::list_for_member(db, id, every, page);
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    co_return std::move(*rows);
}

}  // namespace

asio::awaitable<http::Response> list_teams(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto all = query->boolean("all");
    if (!all) co_return all.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto page = list_page(*paging);
    // A missing `all` counts as false, which lists only the teams the caller belongs to.
    auto rows = co_await team_rows(state, caller, all->value_or(false), page);
    if (!rows) co_return rows.error().into_response();
    co_return json_answer(200, paging->fill(std::move(*rows)).to_json(team_list_item));
}

asio::awaitable<http::Response> get_team(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();

    auto admitted = co_await admit_viewer(state, caller, *slug);
    if (!admitted) co_return admitted.error().into_response();
    // The team loaded for the admission is the answer, so no second lookup is made.
    co_return json_answer(200, models::team::serialize_team(admitted->team));
}

// The writes judge the token in their unit of work's first round.
asio::awaitable<std::expected<ops::team::CreateInput, http::Rejection>> read_team_create(http::Request& req) {
    auto json = co_await json_body(req, records::kTeamCreateForm);
    if (!json) co_return std::unexpected(std::move(json.error()));
    JsonFields fields(*json);
    auto name = fields.required_string("name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto slug = fields.required_string("slug");
    if (!slug) co_return std::unexpected(std::move(slug.error()));
    // Carries the two strings as the body gave them; unlike the slug checks, nothing here trims or
    // lower-cases them.
    co_return ops::team::CreateInput{*name, *slug};
}

asio::awaitable<http::Response> create_team(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto input = co_await read_team_create(req);
    if (!input) co_return input.error().response();
    // A reference into `caller`, not a copy, so the operation works on the caller's own state. The
    // same holds for the other writes.
    auto& actor = caller.operation();
    auto team = co_await ops::team::create(state, actor, *input);
    if (!team) co_return api_error_from_op(team.error()).into_response();
    co_return json_answer(201, models::team::serialize_team(*team));
}

// `slug` is the team's present slug from the path, `changes.slug` the one it should get. PUT
// /teams/core with {"slug": "platform"} gives "core" in the first and "platform" in the second;
// swapping them would address the wrong team.
struct TeamUpdate {
    std::string slug;
    models::TeamChanges changes;
};

asio::awaitable<std::expected<TeamUpdate, http::Rejection>> read_team_update(http::Request& req) {
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return std::unexpected(std::move(slug.error()));
    auto json = co_await json_body(req, records::kTeamUpdate);
    if (!json) co_return std::unexpected(std::move(json.error()));
    // A JSON null counts as a missing field here, so {"name": null} asks for no change of name.
    JsonFields fields(*json, JsonFields::Null::absent);
    TeamUpdate u{std::string(*slug), {}};
    auto name = fields.optional_string("name");
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto new_slug = fields.optional_string("slug");
    if (!new_slug) co_return std::unexpected(std::move(new_slug.error()));
    auto active = fields.optional_bool("is_active");
    if (!active) co_return std::unexpected(std::move(active.error()));
    // Filled only after all three fields have been read without a refusal. A field that was not
    // sent stays an empty optional, which keeps "not given" apart from a real false: {"is_active":
    // false} sets is_active and leaves name and slug empty.
    u.changes.name = std::move(*name);
    u.changes.slug = std::move(*new_slug);
    u.changes.is_active = *active;
    co_return u;
}

asio::awaitable<http::Response> update_team(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto update = co_await read_team_update(req);
    if (!update) co_return update.error().response();
    auto& actor = caller.operation();
    // The path's slug goes down as text and the team is not loaded here, so finding it is left to
    // the operation.
    auto team = co_await ops::team::update(state, actor, update->slug, update->changes);
    if (!team) co_return api_error_from_op(team.error()).into_response();
    co_return json_answer(200, models::team::serialize_team(*team));
}

asio::awaitable<http::Response> list_members(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    // Read before the admission, so bad paging is refused without a query.
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto admitted = co_await admit_viewer(state, caller, *slug);
    if (!admitted) co_return admitted.error().into_response();
    // The batch of admit_viewer ended with that call, so the list runs on a fresh executor over
    // the pool.
    pg::Executor db(state.db);
    auto page = list_page(*paging);
    auto rows = co_await models::team::list_members_unfiltered(db, admitted->team, page);
    if (!rows) co_return api_error_from_db(rows.error()).into_response();
    const auto& viewer = admitted->caller;
    // Captures the viewer by reference, which holds because `admitted` lives until the handler
    // ends and to_json runs before that.
    auto view = [&viewer](const models::TeamMemberDetail& d) { return member_view(d, viewer); };
    co_return json_answer(200, paging->fill(std::move(*rows)).to_json(view));
}

asio::awaitable<http::Response> get_member(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    auto username = http::path_param(req, "username");
    if (!username) co_return username.error().response();

    auto admitted = co_await admit_viewer(state, caller, *slug);
    if (!admitted) co_return admitted.error().into_response();
    pg::Executor db(state.db);
    // Looked up only after the admission: a caller outside the team gets the refusal for the team
    // and cannot learn from this route whether a username exists.
    auto user = co_await user_lookup::find_user(db, *username);
    if (!user) co_return user.error().into_response();
    // A user who exists but is not in this team ends in the error branch below, because the lookup
    // is for the pair of team and user.
    auto detail = co_await models::team::find_member_detail(db, admitted->team, user->id);
    if (!detail) co_return api_error_from_db(detail.error()).into_response();
    co_return json_answer(200, member_view(*detail, admitted->caller));
}

// The team and member a member write names, and the role it gives (none for a removal).
struct MemberRequest {
    std::string slug;
    std::string username;
    std::optional<std::string> role;
};

// Where the parts of a member write come from. Create takes username and role from the body, Role
// takes the username from the path and the role from the body, and None takes the username from
// the path and reads no body.
enum class MemberBody { Create, Role, None };

asio::awaitable<std::expected<MemberRequest, http::Rejection>> read_member_request(http::Request& req, MemberBody body) {
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return std::unexpected(std::move(slug.error()));
    MemberRequest m{std::string(*slug), {}, std::nullopt};
    // For Create the path ends at the team, so there is no username parameter to read; it is
    // filled from the body further down.
    if (body != MemberBody::Create) {
        auto username = http::path_param(req, "username");
        if (!username) co_return std::unexpected(std::move(username.error()));
        m.username = std::string(*username);
    }
    // Leaves before json_body, so a removal succeeds without a body and ignores one that is sent.
    if (body == MemberBody::None) co_return m;
    auto json = co_await json_body(req, body == MemberBody::Create ? records::kTeamMemberCreate : records::kTeamMemberRoleUpdate);
    if (!json) co_return std::unexpected(std::move(json.error()));
    JsonFields fields(*json);
    if (body == MemberBody::Create) {
        auto username = fields.required_string("username");
        if (!username) co_return std::unexpected(std::move(username.error()));
        m.username = std::move(*username);
    }
    // Accepts only the words in kRoles, which is what lets role_of treat everything but "owner" as
    // a member.
    auto role = fields.required_word("role", kRoles);
    if (!role) co_return std::unexpected(std::move(role.error()));
    m.role = std::string(*role);
    co_return m;
}

// The common body of the three member writes. A removal is finished in its own branch; the code
// after it can rely on a role, because read_member_request sets one for the other two kinds.
asio::awaitable<http::Response> member_write(http::Request& req, auth::RouteCaller& caller, MemberBody body) {
    const auto& state = core::state::from(req);
    auto request = co_await read_member_request(req, body);
    if (!request) co_return request.error().response();
    auto& actor = caller.operation();
    if (body == MemberBody::None) {
        auto removed = co_await ops::team::remove_member(state, actor, request->slug, request->username);
        if (!removed) co_return api_error_from_op(removed.error()).into_response();
        co_return http::Response::empty(204);
    }
    const auto role = role_of(*request->role);
    // Optional only so that it can be declared before the branch that fills it. Both branches
    // assign it, so `*written` is the operation's result and `**written` the member inside a
    // successful one.
    std::optional<ops::Result<models::TeamMemberDetail>> written;
    if (body == MemberBody::Create) written = co_await ops::team::add_member(state, actor, request->slug, request->username, role);
    else written = co_await ops::team::set_member_role(state, actor, request->slug, request->username, role);
    if (!*written) co_return api_error_from_op(written->error()).into_response();
    // The actor's user is read only after the write succeeded. The operation is what judges the
    // token, so before that there may be no user to dereference.
    co_return json_answer(body == MemberBody::Create ? 201 : 200, member_view(**written, repo_access::viewer_of(*actor.user())));
}

asio::awaitable<http::Response> create_member(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await member_write(req, caller, MemberBody::Create);
}
asio::awaitable<http::Response> update_member(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await member_write(req, caller, MemberBody::Role);
}
asio::awaitable<http::Response> delete_team_member(http::Request& req, auth::RouteCaller& caller) {
    co_return co_await member_write(req, caller, MemberBody::None);
}

asio::awaitable<http::Response> get_activity(http::Request& req, auth::RouteCaller& caller) {
    const auto& state = core::state::from(req);
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto sort = query->one("sort");
    if (!sort) co_return sort.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    // The admission stands between two kinds of refusal: a query or paging that does not parse is
    // answered before it, an unknown sort word only after it, so a caller outside the team never
    // reaches the sort message.
    auto admitted = co_await admit_viewer(state, caller, *slug);
    if (!admitted) co_return admitted.error().into_response();
    // Newest first unless asked otherwise. "-activity_updated_at" names that default and falls
    // through both tests, "activity_updated_at" turns it round, and a word such as "name" gets the
    // 400. The query therefore receives one of two fixed words and never the client's text.
    std::string direction = "desc";
    if (*sort && **sort == "activity_updated_at") direction = "asc";
    else if (*sort && **sort != "-activity_updated_at")
        co_return ApiError::bad_request("invalid_sort",
                                        fmt::format("sort must be 'activity_updated_at' or '-activity_updated_at', got '{}'.", **sort))
            .into_response();
    pg::Executor db(state.db);
    auto page = list_page(*paging);
    auto rows = co_await models::team::list_member_activity(db, admitted->team.id, direction, page);
    if (!rows) co_return api_error_from_db(rows.error()).into_response();
    co_return json_answer(200, paging->fill(std::move(*rows)).to_json(activity_item));
}

http::Router router() {
    http::Router r;
    // Registered without token_route, as its handler takes no caller; the other routes here are
    // wrapped.
    r.get("/check-team-slug", check_team_slug);
    r.get("/teams", auth::token_route(list_teams)).post("/teams", auth::token_route(create_team));
    r.get("/teams/{team_slug}", auth::token_route(get_team)).put("/teams/{team_slug}", auth::token_route(update_team));
    r.get("/teams/{team_slug}/activity", auth::token_route(get_activity));
    r.get("/teams/{team_slug}/members", auth::token_route(list_members))
        .post("/teams/{team_slug}/members", auth::token_route(create_member));
    // The names in braces must match those the handlers pass to path_param, "team_slug" and
    // "username". One string serves the three methods so that they cannot drift apart.
    const std::string member = "/teams/{team_slug}/members/{username}";
    r.get(member, auth::token_route(get_member))
        .put(member, auth::token_route(update_member))
        .del(member, auth::token_route(delete_team_member));
    return r;
}

}  // namespace api::team
