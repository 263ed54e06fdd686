#include "web/timers/scope.hpp"

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "face/state.hpp"
#include "web/guards.hpp"
#include "web/op_error.hpp"
#include "web/profile/frame.hpp"

namespace asio = boost::asio;

namespace web::timers {

namespace {

WebError not_found(std::string text) { return WebError(WebError::Kind::NotFound, std::move(text)); }
WebError forbidden(std::string text) { return WebError(WebError::Kind::Forbidden, std::move(text)); }

// The path text as a UUID; text that is none is the page's not-found, quoting the text as it came.
std::expected<pg::Uuid, WebError> path_uuid(std::string_view text, std::string_view label) {
    auto id = base::uuid::parse(text);
    if (!id) return std::unexpected(not_found(std::string(label) + " with uuid '" + std::string(text) + "' not found"));
    return pg::Uuid(*id);
}

asio::awaitable<std::expected<models::Repo, WebError>> find_repo(const core::state::AppState& state, const pg::Uuid& uuid) {
    auto repo = co_await models::repo::find_by_uuid(state.db, uuid);
    if (!repo) {
        if (repo.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(not_found("repo with uuid '" + uuid.to_string() + "' not found"));
        co_return std::unexpected(error::from_db_error(std::move(repo.error())));
    }
    co_return std::move(*repo);
}

asio::awaitable<std::expected<models::Team, WebError>> find_team(const core::state::AppState& state, const pg::Uuid& uuid) {
    auto team = co_await models::team::find_by_uuid(state.db, models::TeamUuid{uuid});
    if (!team) {
        if (team.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(not_found("team with uuid '" + uuid.to_string() + "' not found"));
        co_return std::unexpected(error::from_db_error(std::move(team.error())));
    }
    co_return std::move(*team);
}

// The scope decision's refusal in the pages' words: a repository the user may not read, or may read but not
// change, names the standing they lack.
WebError refusal(const ops::OpError& e, const TimerPageScope& scope) {
    using R = core::access::Refusal;
    if (const auto r = e.access_refusal()) {
        switch (*r) {
            case R::Archived: return web_refusal(WebError::Kind::Forbidden, ops::Reason::Archived);
            case R::NoReadAccess:
            case R::NoWriteAccess:
            case R::NoManageAccess:
                return web_refusal(WebError::Kind::Forbidden,
                                   scope.repo() && scope.repo()->team_id ? ops::Reason::TeamMemberRequired : ops::Reason::OwnerRequired);
            default: return not_found("repo");
        }
    }
    if (e.is(ops::OpError::Kind::Forbidden) && std::holds_alternative<models::Team>(scope.owner)) return forbidden("team_owner");
    return web_error_from_op(e);
}

}  // namespace

const models::Team* TimerPageScope::team() const {
    if (const auto* t = std::get_if<models::Team>(&owner)) return t;
    return repo_team ? &*repo_team : nullptr;
}

const std::string& TimerPageScope::owner_name() const {
    if (const auto* r = repo()) return r->name;
    return std::get<models::Team>(owner).name;
}

asio::awaitable<std::expected<TimerSignIn, WebError>> timer_sign_in(http::Request& req) {
    const auto& state = core::state::from(req);
    auto ctx = request_context(req);
    if (!ctx) co_return std::unexpected(std::move(ctx.error()));
    const bool staff = req.path().starts_with("/staff/");
    std::expected<models::User, WebError> user = std::unexpected(WebError(WebError::Kind::Unauthorized, "session"));
    if (staff) user = co_await session::require_staff_or_signin(state, *ctx);
    else user = co_await session::require_user_or_signin(state, *ctx);
    if (!user) co_return std::unexpected(std::move(user.error()));
    co_return TimerSignIn{std::move(*ctx), std::move(*user)};
}

asio::awaitable<ScopeResult> resolve_timer_scope(http::Request& req, Need need, TimerSignIn signed_in) {
    const auto& state = core::state::from(req);
    const bool staff = req.path().starts_with("/staff/");
    TimerPageScope scope;
    scope.state = &state;
    scope.ctx = std::move(signed_in.ctx);
    scope.user = std::move(signed_in.user);
    const auto repo_text = req.param("repo_uuid");
    const auto team_text = req.param("team_uuid");
    ops::timer::ScopeRef ref;
    if (repo_text) {
        auto repo_uuid = path_uuid(*repo_text, "repo");
        if (!repo_uuid) co_return std::unexpected(std::move(repo_uuid.error()));
        auto repo = co_await find_repo(state, *repo_uuid);
        if (!repo) co_return std::unexpected(std::move(repo.error()));
        // A deleted or inactive one is judged with the viewer by the scope below: "repo" not found to whoever
        // could read it were it live, the refusals of a live one to a private one's stranger.
        const std::string repo_part = repo->uuid.to_string();
        if (staff) {
            scope.surface = "staff_repo";
            scope.base_path = "/staff/repos/" + repo_part + "/timers";
        } else if (team_text) {
            auto team_uuid = path_uuid(*team_text, "team");
            if (!team_uuid) co_return std::unexpected(std::move(team_uuid.error()));
            auto team = co_await find_team(state, *team_uuid);
            if (!team) co_return std::unexpected(std::move(team.error()));
            if (repo->team_id != team->id) co_return std::unexpected(not_found("repo"));
            scope.surface = "profile_team_repo";
            scope.base_path = "/profile/teams/" + team->uuid.value.to_string() + "/repos/" + repo_part + "/timers";
            scope.repo_team = std::move(*team);
        } else {
            if (repo->team_id) co_return std::unexpected(not_found("repo"));
            scope.surface = "profile_personal_repo";
            scope.base_path = "/profile/repos/" + repo_part + "/timers";
        }
        ref.value = ops::timer::ScopeRef::RepoRow{*repo, true};
        scope.owner = std::move(*repo);
    } else if (team_text) {
        auto team_uuid = path_uuid(*team_text, "team");
        if (!team_uuid) co_return std::unexpected(std::move(team_uuid.error()));
        auto team = co_await find_team(state, *team_uuid);
        if (!team) co_return std::unexpected(std::move(team.error()));
        const std::string team_part = team->uuid.value.to_string();
        scope.surface = staff ? "staff_team" : "profile_team";
        scope.base_path = (staff ? "/staff/teams/" : "/profile/teams/") + team_part + "/timers";
        ref.value = ops::timer::ScopeRef::TeamRow{*team};
        scope.owner = std::move(*team);
    } else {
        co_return std::unexpected(not_found("timer scope"));
    }

    const pg::Executor db(state.db);
    if (need == Need::Change) {
        auto opened = co_await ops::timer::open_scope(db, scope.user, ref, ops::timer::Need::Manage);
        if (!opened) co_return std::unexpected(refusal(opened.error(), scope));
        scope.ops_scope = std::move(*opened);
        scope.can_manage = true;
    } else {
        auto opened = co_await ops::timer::open_scope_view(db, scope.user, ref);
        if (!opened) co_return std::unexpected(refusal(opened.error(), scope));
        scope.ops_scope = std::move(opened->scope);
        scope.can_manage = !opened->change_refused;
    }
    co_return std::move(scope);
}

asio::awaitable<ScopeResult> resolve_timer_scope(http::Request& req, Need need) {
    auto signed_in = co_await timer_sign_in(req);
    if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
    co_return co_await resolve_timer_scope(req, need, std::move(*signed_in));
}

asio::awaitable<std::expected<models::Timer, WebError>> load_timer(const TimerPageScope& scope, const http::Request& req) {
    const auto text = req.param("timer_uuid");
    if (!text) co_return std::unexpected(not_found("timer"));
    auto uuid = path_uuid(*text, "timer");
    if (!uuid) co_return std::unexpected(std::move(uuid.error()));
    const ops::timer::Read<models::TimerUuid> id = models::TimerUuid{*uuid};
    auto timer = co_await ops::timer::find(pg::Executor(scope.state->db), scope.user, scope.ops_scope, id);
    if (!timer) {
        if (timer.error().is_missing_row()) co_return std::unexpected(web_refusal(WebError::Kind::NotFound, ops::Reason::NotFound));
        if (timer.error().is(ops::OpError::Kind::NotFound)) co_return std::unexpected(not_found("timer"));
        co_return std::unexpected(web_error_from_op(timer.error()));
    }
    co_return std::move(*timer);
}

std::vector<repo::NameHref> timer_breadcrumbs(const TimerPageScope& scope, const std::optional<std::string>& last) {
    std::vector<repo::NameHref> trail;
    const auto* repo = scope.repo();
    const auto* team = scope.team();
    if (scope.surface == "staff_repo") {
        trail = {{"Staff", "/staff"}, {"Repos", "/staff/repos"}, {repo->name, "/staff/repos/" + repo->uuid.to_string()}};
    } else if (scope.surface == "staff_team") {
        trail = {{"Staff", "/staff"}, {"Teams", "/staff/teams"}, {team->name, "/staff/teams/" + team->uuid.value.to_string()}};
    } else {
        std::string display(base::unicode::trim(scope.user.name));
        if (display.empty()) display = scope.user.username.value;
        trail.push_back({display, "/profile"});
        if (scope.surface == "profile_personal_repo") {
            trail.push_back({"Repos", "/profile/repos"});
            trail.push_back({repo->name, "/profile/repos/" + repo->uuid.to_string()});
        } else {
            const std::string team_path = "/profile/teams/" + team->uuid.value.to_string();
            trail.push_back({"Teams", "/profile/teams"});
            trail.push_back({team->name, team_path});
            if (repo) trail.push_back({repo->name, team_path + "/repos/" + repo->uuid.to_string()});
        }
    }
    if (last) {
        trail.push_back({"Timers", scope.base_path});
        trail.push_back({*last, ""});
    } else {
        trail.push_back({"Timers", ""});
    }
    return trail;
}

asio::awaitable<std::expected<bool, WebError>> profile_invites_nav_enabled(const std::string& surface, const core::state::AppState& state) {
    if (!surface.starts_with("profile_")) co_return false;
    co_return co_await profile::invites_open_to_users(state);
}

}  // namespace web::timers
