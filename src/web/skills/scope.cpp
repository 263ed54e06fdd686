/*
 * Turns the path of a skill request into a SkillPageScope, the object that the skill lookup, the
 * write check and the template context all work from. A handler first awaits gate, then hands the
 * user it returns to resolve_skill_scope, which picks the owner from the path parameters and lets
 * the skill operations decide the rights. load_skill, write_check and owner_context then read that
 * scope and don't decide the owner again. The "/staff/" prefix of the URI selects the guard, the
 * base path and the surface name. Failures travel as WebError in std::expected and end the chain
 * at the first one.
 */
#include "web/skills/scope.hpp"

#include <optional>

#include "base/uuid.hpp"
#include "db/repo.hpp"
#include "db/site_settings.hpp"
#include "db/team.hpp"
#include "db/team_member.hpp"
#include "db/user.hpp"
#include "ops/signup_invite.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/profile/repo_load.hpp"

namespace asio = boost::asio;

namespace web::skills {

namespace {

using ::skills::SkillScopeTarget;
namespace op = ::ops::skill;

WebError not_found(std::string text) { return WebError(WebError::Kind::NotFound, std::move(text)); }

// With label "team" and text "abc" this reads "team with uuid 'abc' not found".
WebError missing(std::string_view label, std::string_view text) {
    return not_found(std::string(label) + " with uuid '" + std::string(text) + "' not found");
}

// The trailing slash matters: "/staffing/skills" is not a staff path.
bool under_staff(const RequestContext& ctx) { return ctx.uri.starts_with("/staff/"); }

// A path UUID in any of its usual forms; a text that is none is the not-found of its label, as typed.
std::expected<pg::Uuid, WebError> path_uuid(const http::Request& req, std::string_view name, std::string_view label) {
    // An absent parameter is read as empty text, so callers that must tell absent from malformed
    // test req.param first.
    std::string_view text = req.param(name).value_or("");
    auto id = base::uuid::parse(text);
    if (!id) return std::unexpected(missing(label, text));
    return *id;
}

// A store's NotFound as the page's "<label> with uuid '<uuid>' not found"; anything else as every page's.
WebError lookup_error(models::DbError e, std::string_view label, const pg::Uuid& uuid) {
    // Here the UUID is printed from its parsed form, while path_uuid echoes what was typed.
    if (e.is(models::DbError::Kind::NotFound)) return missing(label, uuid.to_string());
    return error::from_db_error(std::move(e));
}

// A malformed UUID and an unknown one both end as NotFound, but only the second costs a database
// read.
asio::awaitable<std::expected<models::Team, WebError>> team_of(const core::state::AppState& state, const http::Request& req) {
    auto uuid = path_uuid(req, "team_uuid", "team");
    if (!uuid) co_return std::unexpected(std::move(uuid.error()));
    const models::TeamUuid id{*uuid};
    auto team = co_await models::team::find_by_uuid(state.db, id);
    if (!team) co_return std::unexpected(lookup_error(std::move(team.error()), "team", *uuid));
    co_return std::move(*team);
}

asio::awaitable<std::expected<models::Repo, WebError>> repo_of(const core::state::AppState& state, const http::Request& req) {
    auto uuid = path_uuid(req, "repo_uuid", "repo");
    if (!uuid) co_return std::unexpected(std::move(uuid.error()));
    const pg::Uuid id = *uuid;
    auto repo = co_await models::repo::find_by_uuid(state.db, id);
    if (!repo) co_return std::unexpected(lookup_error(std::move(repo.error()), "repo", id));
    co_return std::move(*repo);
}

// Common end of every branch of the resolver. It leaves team_owner at false; the team branch sets
// it afterwards.
ScopeResult scope_of(::ops::Result<::skills::AuthorizedSkillScope> access, std::string base_path, std::string surface) {
    if (!access) return std::unexpected(web_error_from_op(access.error()));
    return SkillPageScope{std::move(*access), std::move(base_path), std::move(surface)};
}

// Handles the three repository mounts. The path shape must agree with the repository's real owner
// before access is judged, so each repository has one profile address: under its team if it has
// one, otherwise under "/profile/repos/".
asio::awaitable<ScopeResult> repo_scope(const core::state::AppState& state, const RequestContext& ctx, const http::Request& req,
                                        models::User user) {
    auto repo = co_await repo_of(state, req);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    // Taken as text now because the repository itself is moved into authorize_scope below.
    const std::string repo_uuid = repo->uuid.to_string();
    std::string base, surface;
    if (under_staff(ctx)) {
        base = "/staff/repos/" + repo_uuid + "/skills";
        surface = "staff_repo";
    } else if (req.param("team_uuid")) {
        auto team = co_await team_of(state, req);
        if (!team) co_return std::unexpected(std::move(team.error()));
        // A repository of team A requested under team B, or a personal one under any team, is
        // NotFound.
        if (!repo->team_id || *repo->team_id != team->id) co_return std::unexpected(not_found("repo"));
        base = "/profile/teams/" + team->uuid.value.to_string() + "/repos/" + repo_uuid + "/skills";
        surface = "profile_team_repo";
    } else {
        // A team repository is not served from the personal path; it needs the path that names its
        // team.
        if (repo->team_id) co_return std::unexpected(not_found("repo"));
        base = "/profile/repos/" + repo_uuid + "/skills";
        surface = "profile_personal_repo";
    }
    pg::Executor db(state.db);
    auto access = co_await op::authorize_scope(db, std::move(user), std::move(*repo));
    co_return scope_of(std::move(access), std::move(base), std::move(surface));
}

}  // namespace

// The user returned here becomes the acting user of the scope, so it has to run before
// resolve_skill_scope.
asio::awaitable<std::expected<models::User, WebError>> gate(const core::state::AppState& state, const RequestContext& ctx) {
    if (under_staff(ctx)) co_return co_await session::require_staff_or_signin(state, ctx);
    co_return co_await session::require_user_or_signin(state, ctx);
}

// Parameters are tested from most to least specific: a user, a repository, a team, then none,
// which means the person's own skills. The acting user is moved into the authorization call of
// whichever branch is taken.
asio::awaitable<ScopeResult> resolve_skill_scope(const core::state::AppState& state, const RequestContext& ctx, const http::Request& req,
                                                 models::User user) {
    const bool staff = under_staff(ctx);
    if (req.param("user_uuid")) {
        auto uuid = path_uuid(req, "user_uuid", "user");
        if (!uuid) co_return std::unexpected(std::move(uuid.error()));
        const models::UserUuid id{*uuid};
        auto target = co_await models::user::find_by_uuid(state.db, id);
        if (!target) co_return std::unexpected(lookup_error(std::move(target.error()), "user", *uuid));
        co_return scope_of(op::authorize_user_scope(std::move(user), std::move(*target)), "/staff/users/" + uuid->to_string() + "/skills",
                           "staff_user");
    }
    // Must precede the team test: a team repository path carries both repo_uuid and team_uuid and
    // would otherwise resolve to the team's own skills.
    if (req.param("repo_uuid")) co_return co_await repo_scope(state, ctx, req, std::move(user));
    if (req.param("team_uuid")) {
        auto team = co_await team_of(state, req);
        if (!team) co_return std::unexpected(std::move(team.error()));
        const std::string team_uuid = team->uuid.value.to_string();
        std::string base = (staff ? "/staff/teams/" : "/profile/teams/") + team_uuid + "/skills";
        pg::Executor db(state.db);
        bool owner = false;
        // Ownership is looked up only for the profile view, so on the staff view the flag stays
        // false whatever the staff user's membership. The lookup needs user.id and the team, and
        // so comes before both are moved away.
        if (!staff) {
            auto owns = co_await models::team::is_owner(state.db, *team, user.id);
            if (!owns) co_return std::unexpected(error::from_db_error(std::move(owns.error())));
            owner = *owns;
        }
        auto access = co_await op::authorize_team_scope(db, std::move(user), std::move(*team));
        auto scope = scope_of(std::move(access), std::move(base), staff ? "staff_team" : "profile_team");
        // A refused scope is returned as it is, since there is nothing to put the flag on.
        if (scope) scope->team_owner = owner;
        co_return scope;
    }
    // The fallback to one's own skills exists only off the staff paths; a staff path has to name
    // its owner.
    if (staff) co_return std::unexpected(not_found("skill scope"));
    // Actor and owner are the same person here. The copy is made first because the original is
    // moved in the same call.
    models::User self = user;
    co_return scope_of(op::authorize_user_scope(std::move(user), std::move(self)), "/profile/skills", "profile_user");
}

// The search is given the scope's target, so a skill is looked up within its owner and not by UUID
// alone. This does not call write_check; a form or action needs both.
asio::awaitable<std::expected<models::Skill, WebError>> load_skill(const core::state::AppState& state, const SkillPageScope& scope,
                                                                   const http::Request& req) {
    // Tested apart from path_uuid so that an absent parameter answers plain "skill_uuid" and not a
    // message quoting an empty UUID.
    if (!req.param("skill_uuid")) co_return std::unexpected(not_found("skill_uuid"));
    auto uuid = path_uuid(req, "skill_uuid", "skill_uuid");
    if (!uuid) co_return std::unexpected(std::move(uuid.error()));
    pg::Executor db(state.db);
    const pg::Uuid id = *uuid;
    auto skill = co_await op::find_by_uuid(db, scope.access.target, id);
    if (!skill) co_return std::unexpected(web_error_from_op(skill.error()));
    co_return std::move(*skill);
}

std::expected<void, WebError> write_check(const SkillPageScope& scope) {
    auto allowed = op::write_check(scope.access);
    if (!allowed) return std::unexpected(web_error_from_op(allowed.error()));
    return {};
}

// The surface name decides: "profile_team" reads the site settings, "staff_team" returns false at
// once. A failed settings read is an error, not a false.
asio::awaitable<std::expected<bool, WebError>> profile_invites_nav_flag(const core::state::AppState& state, std::string_view surface) {
    if (!surface.starts_with("profile_")) co_return false;
    auto settings = co_await models::site_settings::get(state.db);
    if (!settings) co_return std::unexpected(error::from_db_error(std::move(settings.error())));
    co_return ops::signup_invite::open_to_users(*settings);
}

void owner_context(boost::json::object& c, const SkillPageScope& scope) {
    const models::User& viewer = scope.user();
    // All four keys are set to null first, so a template can test any of them whatever the owner
    // kind; the branches below fill in those that apply.
    c["user"] = nullptr;
    c["team"] = nullptr;
    c["repo"] = nullptr;
    c["owner"] = nullptr;
    const auto& target = scope.access.target.value;
    if (const auto* u = std::get_if<SkillScopeTarget::User>(&target)) {
        c["user"] = profile::user_value(u->user, viewer);
    } else if (const auto* t = std::get_if<SkillScopeTarget::Team>(&target)) {
        c["team"] = models::team::serialize_team(t->team);
        // This key exists only for a team target; it is not set, even to false, for users and
        // repositories.
        c["team_owner"] = scope.team_owner;
    } else {
        const auto& r = std::get<SkillScopeTarget::Repo>(target);
        // A personal repository has no team, so "team" stays null and only "repo" and "owner" are
        // filled, the latter with the repository's creator.
        if (r.team) c["team"] = models::team::serialize_team(*r.team);
        c["repo"] = models::repo::serialize_repo(r.repo);
        c["owner"] = profile::user_value(r.creator, viewer);
    }
}

}  // namespace web::skills
