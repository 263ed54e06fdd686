/*
 * Finds the repository that a profile request names and decides whether the viewer may go on with
 * it. load_profile_repo reads the UUIDs from the path and picks the personal or the team side;
 * that side loads the rows, asks repo_access::decide, applies the gates and fills in the locator
 * and paths for later steps. The first check that fails gives the answer, so the order of the
 * checks settles what a viewer learns. bad_repo_path has to run earlier if a malformed UUID is to
 * get the path reader's own response.
 */
#include "web/profile/repo_load.hpp"

#include "db/team_member.hpp"
#include "repo_access/decide.hpp"
#include "http/extract.hpp"
#include "ops/repo.hpp"
#include "web/op_error.hpp"
#include "web/profile/access.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

asio::awaitable<std::expected<models::Repo, WebError>> find_repo(const core::state::AppState& state, const pg::Uuid& uuid) {
    auto repo = co_await models::repo::find_by_uuid(state.db, uuid);
    if (!repo) {
        // Only a missing row gets the message with the UUID; other database errors go through
        // from_db_error, so a failed query is not reported as a missing repository.
        if (repo.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo with uuid '" + uuid.to_string() + "' not found"));
        co_return std::unexpected(error::from_db_error(std::move(repo.error())));
    }
    co_return std::move(*repo);
}

// A deleted or inactive repository is "repo" not found to whoever could read it were it live; a stranger to
// a private one is judged as on a live one (the decision's refusals follow), so its state is not told.
std::expected<void, WebError> not_gone(const core::access::Decision& d) {
    if (core::access::gone_to(d)) return std::unexpected(WebError(WebError::Kind::NotFound, "repo"));
    return {};
}

// The operation's own rule for a change of the settings, judged before the page reads the form further.
std::expected<void, WebError> manage_gate(const core::access::Decision& d, const models::Repo& repo) {
    // The false refuses an archived repository. The status and delete actions ask the same
    // function with true, which is why they load with `manage` off and judge the right themselves.
    if (auto right = ops::repo::manage_right(d, repo, false); !right) return std::unexpected(web_error_from_op(right.error()));
    return {};
}

}  // namespace

asio::awaitable<std::expected<ManagedRepo, WebError>> load_managed_repo(const core::state::AppState& state, const models::User& user,
                                                                        const pg::Uuid& repo_uuid, bool manage) {
    auto repo = co_await find_repo(state, repo_uuid);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    // A team repository's UUID used on a personal path ends here, before any decision is made, so
    // it can be reached only through the team path with its membership gate.
    if (repo->team_id) co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo"));
    // The creator's row is needed for display: the settings page shows it as the owner of a
    // personal repository.
    auto owner = co_await models::user::find_by_id(state.db, repo->created_by_id);
    if (!owner) co_return std::unexpected(error::from_db_error(std::move(owner.error())));
    auto decision = co_await repo_access::decide(state.db, user, *repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    if (auto kept = not_gone(*decision); !kept) co_return std::unexpected(std::move(kept.error()));
    if (manage) {
        if (auto gate = manage_gate(*decision, *repo); !gate) co_return std::unexpected(std::move(gate.error()));
    }
    co_return ManagedRepo{std::move(*repo), std::move(*owner), *decision};
}

asio::awaitable<std::expected<ManagedTeamRepo, WebError>> load_managed_team_repo(const core::state::AppState& state,
                                                                                 const models::User& user, const pg::Uuid& team_uuid,
                                                                                 const pg::Uuid& repo_uuid, bool manage) {
    auto team = co_await load_team_by_uuid(state, team_uuid);
    if (!team) co_return std::unexpected(std::move(team.error()));
    auto repo = co_await find_repo(state, repo_uuid);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    // An empty team_id equals no team's id, so this one comparison turns away personal
    // repositories as well as those of other teams.
    if (repo->team_id != team->id) co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo"));
    auto decision = co_await repo_access::decide(state.db, user, *repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    if (auto kept = not_gone(*decision); !kept) co_return std::unexpected(std::move(kept.error()));
    // Membership is required whatever `manage` says, so merely showing a team repository's page
    // needs it too.
    auto member = co_await require_team_member(state, *team, user);
    if (!member) co_return std::unexpected(std::move(member.error()));
    if (manage) {
        if (auto gate = manage_gate(*decision, *repo); !gate) co_return std::unexpected(std::move(gate.error()));
    }
    co_return ManagedTeamRepo{std::move(*team), std::move(*repo), *decision};
}

boost::json::object user_value(const models::User& user, const models::User& viewer) {
    auto o = models::user::serialize_user(user);
    // The full record is serialized first and the address then overwritten with null, so the key
    // stays present for viewers who may not see it.
    if (!core::access::sees_contact_of(repo_access::viewer_of(viewer), user.id.value)) o["email"] = nullptr;
    return o;
}

// Names the repository by username and slug, both taken from the loaded row and not from the
// request, so the operation is pointed at the repository that was just checked.
ops::RepoLocator personal_locator(const models::Repo& repo) {
    return ops::RepoLocator{ops::RepoLocator::User{repo.created_by_username.value, repo.slug}};
}

ops::RepoLocator team_locator(const models::Team& team, const models::Repo& repo) {
    return ops::RepoLocator{ops::RepoLocator::Team{team.slug.value, repo.slug}};
}

namespace {

asio::awaitable<ProfileRepoResult> personal_side(const Frame& frame, const pg::Uuid& uuid, bool manage) {
    auto loaded = co_await load_managed_repo(*frame.state, frame.user, uuid, manage);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    // Exactly one of team and owner is set: here the owner, in team_side the team. Later code
    // tests `team` alone to tell the sides apart and then dereferences the other, so this must
    // hold.
    ProfileRepo s{std::nullopt, std::move(loaded->owner), std::move(loaded->repo), loaded->decision};
    // Built from s.repo because loaded->repo has been moved from by now.
    s.locator = personal_locator(s.repo);
    s.list_path = "/profile/repos";
    s.page_path = s.list_path + "/" + s.repo.uuid.to_string();
    co_return std::move(s);
}

asio::awaitable<ProfileRepoResult> team_side(const Frame& frame, const pg::Uuid& team_uuid, const pg::Uuid& repo_uuid, bool manage) {
    auto loaded = co_await load_managed_team_repo(*frame.state, frame.user, team_uuid, repo_uuid, manage);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    ProfileRepo s{std::move(loaded->team), std::nullopt, std::move(loaded->repo), loaded->decision};
    s.locator = team_locator(*s.team, s.repo);
    s.list_path = "/profile/teams/" + s.team->uuid.value.to_string() + "/repos";
    // For team T and repository R the list is /profile/teams/T/repos and the page is
    // /profile/teams/T/repos/R.
    s.page_path = s.list_path + "/" + s.repo.uuid.to_string();
    co_return std::move(s);
}

}  // namespace

namespace {

// The settings page of a personal repository names it `uuid`, every path below it `repo_uuid`; a team
// repository's paths name the team `team_uuid`.
std::string_view first_name(const http::Request& req, bool team) {
    if (team) return "team_uuid";
    return req.param("repo_uuid") ? "repo_uuid" : "uuid";
}

}  // namespace

// Returns a ready response on failure and nothing when the path is well formed. It reads only the
// path, so a handler can call it before it touches the session, the body or the database.
std::optional<http::Response> bad_repo_path(const http::Request& req, bool team) {
    if (auto u = uuid_param(req, first_name(req, team)); !u) return std::move(u.error());
    if (team) {
        if (auto u = uuid_param(req, "repo_uuid"); !u) return std::move(u.error());
    }
    return std::nullopt;
}

asio::awaitable<ProfileRepoResult> load_profile_repo(const Frame& frame, const http::Request& req, bool team, bool manage) {
    const std::string_view name = first_name(req, team);
    auto first = uuid_param(req, name);
    if (!first) co_return std::unexpected(WebError(WebError::Kind::BadRequest, std::string(name)));  // bad_repo_path answered it before
    const pg::Uuid uuid = *first;
    // The first UUID names the repository on the personal side but the team on the team side,
    // where the repository is read from a second parameter.
    if (!team) co_return co_await personal_side(frame, uuid, manage);
    auto second = uuid_param(req, "repo_uuid");
    if (!second) co_return std::unexpected(WebError(WebError::Kind::BadRequest, "repo_uuid"));
    const pg::Uuid repo_uuid = *second;
    co_return co_await team_side(frame, uuid, repo_uuid, manage);
}

}  // namespace web::profile
