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

asio::awaitable<ApiResult<models::Team>> find_team(pg::Executor db, std::string_view slug) {
    auto team = co_await ops::team::find(db, slug);
    if (!team) co_return std::unexpected(api_error_from_op(team.error()));
    co_return std::move(*team);
}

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

boost::json::object member_view(const models::TeamMemberDetail& detail, const core::access::Viewer& viewer) {
    return models::team::serialize_member_detail(detail, core::access::sees_contact_of(viewer, detail.user_id.value));
}

namespace {

constexpr std::array<std::string_view, 2> kRoles{"owner", "member"};

http::Response json_answer(int status, const boost::json::value& v) { return http::Response::json(status, base::json::write(v)); }

models::ListPage list_page(const core::paging::Paging& paging) { return models::ListPage{paging.page(), paging.page_size()}; }

models::TeamMemberRole role_of(const std::string& word) {
    return word == "owner" ? models::TeamMemberRole::Owner : models::TeamMemberRole::Member;
}

// The start of every read on a team path: the token judged beside the team's lookup, in one round, then the
// member gate.
struct Admitted {
    core::access::Viewer caller;
    models::Team team;
};

asio::awaitable<ApiResult<Admitted>> admit_viewer(const core::state::AppState& state, const auth::RouteCaller& caller,
                                                  const std::string& slug) {
    pg::Batch batch(*state.db);
    pg::Executor db(batch);
    auto [viewer, team] = co_await auth::viewer_beside(batch, caller.token(), find_team(db, slug));
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto member = co_await ensure_team_member(db, *team, *viewer);
    if (!member) co_return std::unexpected(member.error());
    co_return Admitted{*viewer, std::move(*team)};
}

boost::json::object team_list_item(const models::TeamWithOptionalRole& row) {
    auto o = models::team::serialize_team(row.team);
    o["member_role"] = row.member_role ? boost::json::value(*row.member_role) : boost::json::value(nullptr);
    return o;
}

boost::json::object activity_item(const models::TeamMemberActivity& a) {
    boost::json::object o;
    o["user_uuid"] = a.user_uuid.to_string();
    o["user_username"] = a.user_username.value;
    o["user_name"] = a.user_name;
    o["activity"] = a.activity;
    o["activity_updated_at"] =
        a.activity_updated_at ? boost::json::value(base::time::format_rfc3339(a.activity_updated_at->value)) : boost::json::value(nullptr);
    return o;
}

// Which teams a caller may list depends on who they are, so the token is judged alone first, by the brief lookup.
asio::awaitable<ApiResult<std::vector<models::TeamWithOptionalRole>>> team_rows(const core::state::AppState& state,
                                                                                const auth::RouteCaller& caller, bool all,
                                                                                const models::ListPage& page) {
    pg::Executor db(state.db);
    auto viewer = co_await auth::authenticate_viewer(db, caller.token());
    if (!viewer) co_return std::unexpected(std::move(viewer.error()));
    const models::UserId id{viewer->id};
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

asio::awaitable<http::Response> list_teams(http::Request& req) {
    const auto& state = core::state::from(req);
    auto caller = co_await auth::RouteCaller::of(req, state, auth::RouteCaller::Needs::Viewer);
    if (!caller) co_return caller.error().into_response();
    auto query = http::query(req);
    if (!query) co_return co_await caller->refuse(query.error().response());
    auto all = query->boolean("all");
    if (!all) co_return co_await caller->refuse(all.error().response());
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return co_await caller->refuse(paging.error().response());

    auto page = list_page(*paging);
    auto rows = co_await team_rows(state, *caller, all->value_or(false), page);
    if (!rows) co_return rows.error().into_response();
    co_return json_answer(200, paging->fill(std::move(*rows)).to_json(team_list_item));
}

asio::awaitable<http::Response> get_team(http::Request& req) {
    const auto& state = core::state::from(req);
    auto caller = co_await auth::RouteCaller::of(req, state, auth::RouteCaller::Needs::Viewer);
    if (!caller) co_return caller.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return co_await caller->refuse(slug.error().response());

    auto admitted = co_await admit_viewer(state, *caller, *slug);
    if (!admitted) co_return admitted.error().into_response();
    co_return json_answer(200, models::team::serialize_team(admitted->team));
}

asio::awaitable<http::Response> create_team(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto json = co_await json_body(req, records::kTeamCreateForm);
    if (!json) co_return json.error().response();
    JsonFields fields(*json);
    auto name = fields.required_string("name");
    if (!name) co_return name.error().response();
    auto slug = fields.required_string("slug");
    if (!slug) co_return slug.error().response();

    auto actor = co_await auth::actor(state, *auth);
    if (!actor) co_return actor.error().into_response();
    const ops::team::CreateInput input{*name, *slug};
    auto team = co_await ops::team::create(state, *actor, input);
    if (!team) co_return api_error_from_op(team.error()).into_response();
    co_return json_answer(201, models::team::serialize_team(*team));
}

asio::awaitable<http::Response> update_team(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    auto json = co_await json_body(req, records::kTeamUpdate);
    if (!json) co_return json.error().response();
    JsonFields fields(*json, JsonFields::Null::absent);
    models::TeamChanges changes;
    auto name = fields.optional_string("name");
    if (!name) co_return name.error().response();
    auto new_slug = fields.optional_string("slug");
    if (!new_slug) co_return new_slug.error().response();
    auto active = fields.optional_bool("is_active");
    if (!active) co_return active.error().response();
    changes.name = std::move(*name);
    changes.slug = std::move(*new_slug);
    changes.is_active = *active;

    auto actor = co_await auth::actor(state, *auth);
    if (!actor) co_return actor.error().into_response();
    auto team = co_await ops::team::update(state, *actor, *slug, changes);
    if (!team) co_return api_error_from_op(team.error()).into_response();
    co_return json_answer(200, models::team::serialize_team(*team));
}

asio::awaitable<http::Response> list_members(http::Request& req) {
    const auto& state = core::state::from(req);
    auto caller = co_await auth::RouteCaller::of(req, state, auth::RouteCaller::Needs::Viewer);
    if (!caller) co_return caller.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return co_await caller->refuse(slug.error().response());
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return co_await caller->refuse(paging.error().response());

    auto admitted = co_await admit_viewer(state, *caller, *slug);
    if (!admitted) co_return admitted.error().into_response();
    pg::Executor db(state.db);
    auto page = list_page(*paging);
    auto rows = co_await models::team::list_members_unfiltered(db, admitted->team, page);
    if (!rows) co_return api_error_from_db(rows.error()).into_response();
    const auto& viewer = admitted->caller;
    auto view = [&viewer](const models::TeamMemberDetail& d) { return member_view(d, viewer); };
    co_return json_answer(200, paging->fill(std::move(*rows)).to_json(view));
}

asio::awaitable<http::Response> get_member(http::Request& req) {
    const auto& state = core::state::from(req);
    auto caller = co_await auth::RouteCaller::of(req, state, auth::RouteCaller::Needs::Viewer);
    if (!caller) co_return caller.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return co_await caller->refuse(slug.error().response());
    auto username = http::path_param(req, "username");
    if (!username) co_return co_await caller->refuse(username.error().response());

    auto admitted = co_await admit_viewer(state, *caller, *slug);
    if (!admitted) co_return admitted.error().into_response();
    pg::Executor db(state.db);
    auto user = co_await user_lookup::find_user(db, *username);
    if (!user) co_return user.error().into_response();
    auto detail = co_await models::team::find_member_detail(db, admitted->team, user->id);
    if (!detail) co_return api_error_from_db(detail.error()).into_response();
    co_return json_answer(200, member_view(*detail, admitted->caller));
}

asio::awaitable<http::Response> create_member(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    auto json = co_await json_body(req, records::kTeamMemberCreate);
    if (!json) co_return json.error().response();
    JsonFields fields(*json);
    auto username = fields.required_string("username");
    if (!username) co_return username.error().response();
    auto role = fields.required_word("role", kRoles);
    if (!role) co_return role.error().response();

    auto actor = co_await auth::actor(state, *auth);
    if (!actor) co_return actor.error().into_response();
    auto added = co_await ops::team::add_member(state, *actor, *slug, *username, role_of(*role));
    if (!added) co_return api_error_from_op(added.error()).into_response();
    co_return json_answer(201, member_view(*added, repo_access::viewer_of(*actor)));
}

asio::awaitable<http::Response> update_member(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    auto username = http::path_param(req, "username");
    if (!username) co_return username.error().response();
    auto json = co_await json_body(req, records::kTeamMemberRoleUpdate);
    if (!json) co_return json.error().response();
    auto role = JsonFields(*json).required_word("role", kRoles);
    if (!role) co_return role.error().response();

    auto actor = co_await auth::actor(state, *auth);
    if (!actor) co_return actor.error().into_response();
    auto changed = co_await ops::team::set_member_role(state, *actor, *slug, *username, role_of(*role));
    if (!changed) co_return api_error_from_op(changed.error()).into_response();
    co_return json_answer(200, member_view(*changed, repo_access::viewer_of(*actor)));
}

asio::awaitable<http::Response> delete_team_member(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    auto username = http::path_param(req, "username");
    if (!username) co_return username.error().response();

    auto actor = co_await auth::actor(state, *auth);
    if (!actor) co_return actor.error().into_response();
    auto removed = co_await ops::team::remove_member(state, *actor, *slug, *username);
    if (!removed) co_return api_error_from_op(removed.error()).into_response();
    co_return http::Response::empty(204);
}

asio::awaitable<http::Response> get_activity(http::Request& req) {
    const auto& state = core::state::from(req);
    auto caller = co_await auth::RouteCaller::of(req, state, auth::RouteCaller::Needs::Viewer);
    if (!caller) co_return caller.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return co_await caller->refuse(slug.error().response());
    auto query = http::query(req);
    if (!query) co_return co_await caller->refuse(query.error().response());
    auto sort = query->one("sort");
    if (!sort) co_return co_await caller->refuse(sort.error().response());
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return co_await caller->refuse(paging.error().response());

    auto admitted = co_await admit_viewer(state, *caller, *slug);
    if (!admitted) co_return admitted.error().into_response();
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
    r.get("/check-team-slug", check_team_slug);
    r.get("/teams", list_teams).post("/teams", create_team);
    r.get("/teams/{team_slug}", get_team).put("/teams/{team_slug}", update_team);
    r.get("/teams/{team_slug}/activity", get_activity);
    r.get("/teams/{team_slug}/members", list_members).post("/teams/{team_slug}/members", create_member);
    const std::string member = "/teams/{team_slug}/members/{username}";
    r.get(member, get_member).put(member, update_member).del(member, delete_team_member);
    return r;
}

}  // namespace api::team
