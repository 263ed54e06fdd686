#include "web/profile/repo_load.hpp"

#include "repo_access/decide.hpp"
#include "web/profile/access.hpp"

namespace asio = boost::asio;

namespace web::profile {

namespace {

asio::awaitable<std::expected<models::Repo, WebError>> find_repo(const core::state::AppState& state, const pg::Uuid& uuid) {
    auto repo = co_await models::repo::find_by_uuid(state.db, uuid);
    if (!repo) {
        if (repo.error().is(models::DbError::Kind::NotFound))
            co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo with uuid '" + uuid.to_string() + "' not found"));
        co_return std::unexpected(error::from_db_error(std::move(repo.error())));
    }
    co_return std::move(*repo);
}

bool live(const models::Repo& repo) { return repo.status != models::RepoStatus::Deleted && repo.is_active; }

std::expected<void, WebError> manage_gate(const core::access::Decision& d, const models::Repo& repo) {
    if (!d.manage) return std::unexpected(WebError(WebError::Kind::Forbidden, "repo_owner"));
    if (repo.status == models::RepoStatus::Archived) return std::unexpected(WebError(WebError::Kind::Forbidden, "repo_archived"));
    return {};
}

}  // namespace

asio::awaitable<std::expected<ManagedRepo, WebError>> load_managed_repo(const core::state::AppState& state, const models::User& user,
                                                                        const pg::Uuid& repo_uuid, bool manage) {
    auto repo = co_await find_repo(state, repo_uuid);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    if (repo->team_id || !live(*repo)) co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo"));
    auto owner = co_await models::user::find_by_id(state.db, repo->created_by_id);
    if (!owner) co_return std::unexpected(error::from_db_error(std::move(owner.error())));
    auto decision = co_await repo_access::decide(state.db, user, *repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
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
    if (repo->team_id != team->id || !live(*repo)) co_return std::unexpected(WebError(WebError::Kind::NotFound, "repo"));
    auto member = co_await require_team_member(state, *team, user);
    if (!member) co_return std::unexpected(std::move(member.error()));
    auto decision = co_await repo_access::decide(state.db, user, *repo);
    if (!decision) co_return std::unexpected(error::from_db_error(std::move(decision.error())));
    if (manage) {
        if (auto gate = manage_gate(*decision, *repo); !gate) co_return std::unexpected(std::move(gate.error()));
    }
    co_return ManagedTeamRepo{std::move(*team), std::move(*repo), *decision};
}

ops::RepoLocator personal_locator(const models::Repo& repo) {
    return ops::RepoLocator{ops::RepoLocator::User{repo.created_by_username.value, repo.slug}};
}

ops::RepoLocator team_locator(const models::Team& team, const models::Repo& repo) {
    return ops::RepoLocator{ops::RepoLocator::Team{team.slug.value, repo.slug}};
}

}  // namespace web::profile
