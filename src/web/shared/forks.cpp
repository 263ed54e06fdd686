/*
 * Follows a fork's row to its upstream repository and builds that repository's path from a team
 * slug or a username. The reads run one after another, because each supplies the id the next one
 * needs.
 */
#include "web/shared/forks.hpp"

#include "db/repo_fork.hpp"
#include "db/team.hpp"
#include "db/user.hpp"

namespace web::shared::forks {

boost::asio::awaitable<std::expected<std::optional<std::string>, WebError>> load_fork_info(pg::Executor db, models::Repo repo) {
    auto fork = co_await models::repo_fork::find_by_repo_id(db, repo.id);
    if (!fork) {
        // Only here does NotFound mean "no fork"; a missing upstream, team or creator further down
        // is an error.
        if (fork.error().is(models::DbError::Kind::NotFound)) co_return std::optional<std::string>();
        co_return std::unexpected(error::from_db_error(std::move(fork.error())));
    }
    auto upstream = co_await models::repo::find_by_id(db, fork->upstream_repo_id);
    if (!upstream) co_return std::unexpected(error::from_db_error(std::move(upstream.error())));
    // The team decides when there is one: team "core" and repository "tools" give
    // "/teams/core/tools", and the creator is not read.
    if (upstream->team_id) {
        auto team = co_await models::team::find_by_id(db, *upstream->team_id);
        if (!team) co_return std::unexpected(error::from_db_error(std::move(team.error())));
        co_return std::optional<std::string>("/teams/" + team->slug.value + "/" + upstream->slug);
    }
    auto creator = co_await models::user::find_by_id(db, upstream->created_by_id);
    if (!creator) co_return std::unexpected(error::from_db_error(std::move(creator.error())));
    co_return std::optional<std::string>("/" + creator->username.value + "/" + upstream->slug);
}

}  // namespace web::shared::forks
