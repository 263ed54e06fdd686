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
#include "core/validation.hpp"
#include "db/api_token.hpp"
#include "events/event_emit.hpp"
#include "events/publish.hpp"
#include "face/paging_request.hpp"
#include "face/state.hpp"
#include "http/extract.hpp"

namespace asio = boost::asio;

namespace api::team {

asio::awaitable<ApiResult<models::Team>> find_team(pg::Executor db, std::string_view slug) {
    auto team = co_await models::team::find_by_slug(db, slug);
    if (!team) {
        if (team.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(api_error_from_model_error(ModelError::not_found(fmt::format("team with slug '{}' not found.", slug))));
        co_return std::unexpected(api_error_from_db(team.error()));
    }
    co_return std::move(*team);
}

asio::awaitable<ApiResult<void>> ensure_team_member(pg::Executor db, const models::Team& team, const models::User& user) {
    if (user.is_staff.value) co_return ApiResult<void>{};
    auto member = co_await models::team::is_member(db, team, user.id);
    if (!member) co_return std::unexpected(api_error_from_db(member.error()));
    if (!*member) co_return std::unexpected(ApiError::forbidden("staff_or_member", "Only available to team members."));
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> ensure_team_owner(pg::Executor db, const models::Team& team, const models::User& user) {
    if (user.is_staff.value) co_return ApiResult<void>{};
    auto owner = co_await models::team::is_owner(db, team, user.id);
    if (!owner) co_return std::unexpected(api_error_from_db(owner.error()));
    if (!*owner) co_return std::unexpected(ApiError::forbidden("staff_or_owner", "Only available to team owners."));
    co_return ApiResult<void>{};
}

boost::json::object member_view(const models::TeamMemberDetail& detail, const models::User& viewer) {
    auto o = models::team::serialize_member_detail(detail);
    if (!viewer.is_staff.value && detail.user_uuid != viewer.uuid) {
        o["user_is_staff"] = false;
        o["user_email"] = nullptr;
    }
    return o;
}

namespace {

using event_emit::behind_savepoint;

constexpr std::array<std::string_view, 2> kRoles{"owner", "member"};

http::Response json_answer(int status, const boost::json::value& v) { return http::Response::json(status, base::json::write(v)); }

models::ListPage list_page(const core::paging::Paging& paging) { return models::ListPage{paging.page(), paging.page_size()}; }

models::TeamMemberRole role_of(const std::string& word) {
    return word == "owner" ? models::TeamMemberRole::Owner : models::TeamMemberRole::Member;
}

asio::awaitable<ApiResult<models::User>> caller_of(pg::Executor db, const auth::ApiAuth& auth) {
    auto caller = co_await models::api_token::resolve_user(db, auth.token);
    if (!caller) co_return std::unexpected(api_error_from_db(caller.error()));
    co_return std::move(*caller);
}

// A slug outside the one slug rule of repositories and teams, refused in that rule's words.
ApiResult<void> validate_team_slug(std::string_view slug) {
    if (core::validation::is_valid_slug(slug)) return {};
    return std::unexpected(ApiError::bad_request("slug", std::string(core::validation::kTeamSlugRule)));
}

// The store's slug refusals in the caller's words, quoting the slug as sent.
ApiError slug_error(const models::DbError& e, std::string_view slug) {
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& name = e.constraint_name();
        if (name == "reserved_team_slug") return api_error_from_model_error(ModelError::conflict(fmt::format("team slug '{}' is reserved", slug)));
        if (name == "unique_team_slug")
            return api_error_from_model_error(ModelError::conflict(fmt::format("team with slug '{}' already exists", slug)));
    }
    return api_error_from_db(e);
}

ApiError not_a_member(std::string_view username, const models::Team& team) {
    return api_error_from_model_error(ModelError::not_found(fmt::format("user '{}' is not a member of team '{}'", username, team.slug.value)));
}

struct Opened {
    pg::Transaction tx;
    models::User caller;
    models::Team team;
};

// The start of every write on a team path: the transaction, the caller read again inside it, the team and
// the owner gate.
asio::awaitable<ApiResult<Opened>> open_owned_team(const core::state::AppState& state, const auth::ApiAuth& auth, const std::string& slug) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return std::unexpected(api_error_from_db(models::db_error(tx.error())));
    pg::Executor db(*tx);
    auto caller = co_await caller_of(db, auth);
    if (!caller) co_return std::unexpected(caller.error());
    auto team = co_await find_team(db, slug);
    if (!team) co_return std::unexpected(team.error());
    auto owner = co_await ensure_team_owner(db, *team, *caller);
    if (!owner) co_return std::unexpected(owner.error());
    co_return Opened{std::move(*tx), std::move(*caller), std::move(*team)};
}

// The start of every read on a team path: the caller, the team and the member gate, on the pool.
struct Admitted {
    models::User caller;
    models::Team team;
};

asio::awaitable<ApiResult<Admitted>> admit_member(const core::state::AppState& state, const auth::ApiAuth& auth, const std::string& slug) {
    pg::Executor db(state.db);
    auto caller = co_await caller_of(db, auth);
    if (!caller) co_return std::unexpected(caller.error());
    auto team = co_await find_team(db, slug);
    if (!team) co_return std::unexpected(team.error());
    auto member = co_await ensure_team_member(db, *team, *caller);
    if (!member) co_return std::unexpected(member.error());
    co_return Admitted{std::move(*caller), std::move(*team)};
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

asio::awaitable<ApiResult<std::vector<models::TeamWithOptionalRole>>> team_rows(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                                                bool all, const models::ListPage& page) {
    pg::Executor db(state.db);
    if (all) {
        auto staff = co_await models::api_token::resolve_staff_user(db, auth.token);
        if (!staff) co_return std::unexpected(api_error_from_db(staff.error()));
        models::TeamListFilter every;
        auto rows = co_await models::team::list_with_caller_role(db, staff->id, every, page);
        if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
        co_return std::move(*rows);
    }
    auto caller = co_await caller_of(db, auth);
    if (!caller) co_return std::unexpected(caller.error());
    models::TeamForUserFilter every;
    auto rows = co_await models::team::list_for_member(db, caller->id, every, page);
    if (!rows) co_return std::unexpected(api_error_from_db(rows.error()));
    co_return std::move(*rows);
}

asio::awaitable<ApiResult<models::Team>> create_and_publish(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                            const std::string& name, const std::string& slug) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return std::unexpected(api_error_from_db(models::db_error(tx.error())));
    pg::Executor db(*tx);
    auto caller = co_await caller_of(db, auth);
    if (!caller) co_return std::unexpected(caller.error());
    if (auto valid = validate_team_slug(slug); !valid) co_return std::unexpected(valid.error());
    auto team = co_await models::team::create(db, name, slug);
    if (!team) co_return std::unexpected(slug_error(team.error(), slug));
    auto owner = co_await models::team::add_member(db, *team, caller->id, models::TeamMemberRole::Owner);
    if (!owner) co_return std::unexpected(api_error_from_db(owner.error()));
    std::function<event_emit::Task<models::Event>(pg::Executor)> emit = [&](pg::Executor ex) {
        return event_emit::emit_team_created(ex, *caller, *team);
    };
    auto stored = co_await behind_savepoint(db, emit);
    std::vector<models::Event> events;
    if (stored) events.push_back(std::move(*stored));
    auto committed = co_await events_server::commit_and_publish(*tx, state, std::move(events));
    if (!committed) co_return std::unexpected(api_error_from_db(committed.error()));
    co_return std::move(*team);
}

asio::awaitable<ApiResult<models::Team>> update_and_publish(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                            const std::string& slug, const models::TeamChanges& changes) {
    auto opened = co_await open_owned_team(state, auth, slug);
    if (!opened) co_return std::unexpected(opened.error());
    if (changes.slug && !opened->caller.is_staff.value)
        co_return std::unexpected(ApiError::forbidden("staff_only_fields", "Team slug cannot be updated."));
    if (changes.slug)
        if (auto valid = validate_team_slug(*changes.slug); !valid) co_return std::unexpected(valid.error());
    pg::Executor db(opened->tx);
    auto updated = co_await models::team::update(db, opened->team, changes);
    if (!updated) co_return std::unexpected(slug_error(updated.error(), changes.slug.value_or("")));
    std::function<event_emit::Task<models::Event>(pg::Executor)> emit = [&](pg::Executor ex) {
        return event_emit::emit_team_updated(ex, opened->caller, *updated);
    };
    auto stored = co_await behind_savepoint(db, emit);
    std::vector<models::Event> events;
    if (stored) events.push_back(std::move(*stored));
    auto committed = co_await events_server::commit_and_publish(opened->tx, state, std::move(events));
    if (!committed) co_return std::unexpected(api_error_from_db(committed.error()));
    co_return std::move(*updated);
}

enum class MemberWrite { Add, SetRole };

// Member add and role change: the membership written, its event, and the membership read back, all in one
// transaction.
asio::awaitable<ApiResult<boost::json::object>> write_member(const core::state::AppState& state, const auth::ApiAuth& auth,
                                                             const std::string& slug, const std::string& username,
                                                             models::TeamMemberRole role, MemberWrite write) {
    auto opened = co_await open_owned_team(state, auth, slug);
    if (!opened) co_return std::unexpected(opened.error());
    pg::Executor db(opened->tx);
    auto member = co_await user_lookup::find_user(db, username);
    if (!member) co_return std::unexpected(member.error());
    std::function<event_emit::Task<models::Event>(pg::Executor)> emit;
    if (write == MemberWrite::Add) {
        auto added = co_await models::team::add_member(db, opened->team, member->id, role);
        if (!added) {
            if (added.error().is(models::DbError::Kind::Constraint) && added.error().constraint_name() == "unique_team_member")
                co_return std::unexpected(api_error_from_model_error(
                    ModelError::conflict(fmt::format("user '{}' is already a member of team '{}'", username, opened->team.slug.value))));
            co_return std::unexpected(api_error_from_db(added.error()));
        }
        emit = [&](pg::Executor ex) { return event_emit::emit_member_added(ex, opened->caller, opened->team, *member, role); };
    } else {
        auto changed = co_await models::team::update_member_role(db, opened->team.id, member->id, role);
        if (!changed) {
            if (changed.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(not_a_member(username, opened->team));
            co_return std::unexpected(api_error_from_db(changed.error()));
        }
        emit = [&](pg::Executor ex) { return event_emit::emit_member_role_updated(ex, opened->caller, opened->team, *member, role); };
    }
    auto stored = co_await behind_savepoint(db, emit);
    std::vector<models::Event> events;
    if (stored) events.push_back(std::move(*stored));
    auto detail = co_await models::team::find_member_detail(db, opened->team, member->id);
    if (!detail) co_return std::unexpected(api_error_from_db(detail.error()));
    auto committed = co_await events_server::commit_and_publish(opened->tx, state, std::move(events));
    if (!committed) co_return std::unexpected(api_error_from_db(committed.error()));
    co_return member_view(*detail, opened->caller);
}

asio::awaitable<ApiResult<void>> remove_and_publish(const core::state::AppState& state, const auth::ApiAuth& auth, const std::string& slug,
                                                    const std::string& username) {
    auto opened = co_await open_owned_team(state, auth, slug);
    if (!opened) co_return std::unexpected(opened.error());
    pg::Executor db(opened->tx);
    auto member = co_await user_lookup::find_user(db, username);
    if (!member) co_return std::unexpected(member.error());
    auto removed = co_await models::team::remove_member(db, opened->team.id, member->id);
    if (!removed) {
        if (removed.error().is(models::DbError::Kind::NotFound)) co_return std::unexpected(not_a_member(username, opened->team));
        co_return std::unexpected(api_error_from_db(removed.error()));
    }
    std::function<event_emit::Task<models::Event>(pg::Executor)> emit = [&](pg::Executor ex) {
        return event_emit::emit_member_removed(ex, opened->caller, opened->team, *member);
    };
    auto stored = co_await behind_savepoint(db, emit);
    std::vector<models::Event> events;
    if (stored) events.push_back(std::move(*stored));
    auto committed = co_await events_server::commit_and_publish(opened->tx, state, std::move(events));
    if (!committed) co_return std::unexpected(api_error_from_db(committed.error()));
    co_return ApiResult<void>{};
}

}  // namespace

asio::awaitable<http::Response> list_teams(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto all = query->boolean("all");
    if (!all) co_return all.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto page = list_page(*paging);
    auto rows = co_await team_rows(state, *auth, all->value_or(false), page);
    if (!rows) co_return rows.error().into_response();
    co_return json_answer(200, paging->fill(std::move(*rows)).to_json(team_list_item));
}

asio::awaitable<http::Response> get_team(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();

    auto admitted = co_await admit_member(state, *auth, *slug);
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

    auto team = co_await create_and_publish(state, *auth, *name, *slug);
    if (!team) co_return team.error().into_response();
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

    auto team = co_await update_and_publish(state, *auth, *slug, changes);
    if (!team) co_return team.error().into_response();
    co_return json_answer(200, models::team::serialize_team(*team));
}

asio::awaitable<http::Response> list_members(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto admitted = co_await admit_member(state, *auth, *slug);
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
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    auto username = http::path_param(req, "username");
    if (!username) co_return username.error().response();

    auto admitted = co_await admit_member(state, *auth, *slug);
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

    auto view = co_await write_member(state, *auth, *slug, *username, role_of(*role), MemberWrite::Add);
    if (!view) co_return view.error().into_response();
    co_return json_answer(201, *view);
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

    auto view = co_await write_member(state, *auth, *slug, *username, role_of(*role), MemberWrite::SetRole);
    if (!view) co_return view.error().into_response();
    co_return json_answer(200, *view);
}

asio::awaitable<http::Response> delete_team_member(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    auto username = http::path_param(req, "username");
    if (!username) co_return username.error().response();

    auto removed = co_await remove_and_publish(state, *auth, *slug, *username);
    if (!removed) co_return removed.error().into_response();
    co_return http::Response::empty(204);
}

asio::awaitable<http::Response> get_activity(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return auth.error().into_response();
    auto slug = http::path_param(req, "team_slug");
    if (!slug) co_return slug.error().response();
    auto query = http::query(req);
    if (!query) co_return query.error().response();
    auto sort = query->one("sort");
    if (!sort) co_return sort.error().response();
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto admitted = co_await admit_member(state, *auth, *slug);
    if (!admitted) co_return admitted.error().into_response();
    std::string direction = "desc";
    if (*sort && **sort == "activity_updated_at") direction = "asc";
    else if (*sort && **sort != "-activity_updated_at")
        co_return ApiError::bad_request("invalid_sort", fmt::format("sort must be 'activity_updated_at' or '-activity_updated_at', got '{}'.", **sort))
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
