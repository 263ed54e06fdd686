#pragma once
// Forks: the checks every face makes before forking, the creation of the fork (an inactive repository row, a
// pending fork row and the fork-created event in one transaction), and the background job that clones the
// upstream into the fork's directory and marks the fork completed (repository activated) or failed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/repo_fork.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::fork {

// Why a fork request is refused before anything is stored; each face words it its own way.
struct ForkCheckError {
    enum class Kind {
        UpstreamNotFound,  // absent, or not readable by the caller (a private upstream needs access to it)
        TeamInactive,      // the destination team is deactivated: it takes no new repositories
        NotTeamMember,     // the destination team is not the caller's, and the caller is not staff
        SameAsUpstream,    // the destination is the upstream's own owner
        ForkExists,        // the destination already has a live fork of the upstream
        Db,
    };
    Kind kind = Kind::Db;
    std::optional<models::DbError> db;
};

// The one set of checks of every face: read access to the upstream itself, then the destination (a team of
// the caller's, or staff; not the upstream's own owner; no live fork there yet). Reads only.
boost::asio::awaitable<std::expected<void, ForkCheckError>> check_fork_request(pg::Executor db, const models::User& actor,
                                                                               const models::Repo& upstream,
                                                                               const std::optional<models::Team>& destination_team);

struct CreateForkError {
    enum class Kind { SlugTaken, ForkExists, InvalidVisibility, NameTooLong, Db };
    Kind kind = Kind::Db;
    std::optional<models::DbError> db;  // Db only
    std::string message;                // NameTooLong only: the refusal in the caller's words
};

// Stores the fork, publishes its event after the commit and starts the clone job; returns the pending fork
// without waiting for the job. Checks only the name's length (NameTooLong): callers run check_fork_request first. A fork of a private
// upstream is private whatever `visibility` asks: its content is the upstream's.
boost::asio::awaitable<std::expected<models::RepoFork, CreateForkError>> create_fork(
    const core::state::AppState& state, const models::Repo& upstream, const models::User& actor, const std::string& name,
    const std::optional<models::Team>& owner_team, const std::string& slug, models::RepoVisibility visibility);

// Starts run_fork_job detached on the runtime; nothing waits for it.
void spawn_fork_job(core::state::AppState state, std::int64_t repo_fork_id, models::RepoId fork_repo_id, models::RepoId upstream_repo_id);

// Clones, then records the outcome: completed with the repository active, or failed with it inactive, its
// directory removed, and the matching event. Logs nothing; a failed transaction begin leaves the fork pending.
boost::asio::awaitable<void> run_fork_job(core::state::AppState state, std::int64_t repo_fork_id, models::RepoId fork_repo_id,
                                          models::RepoId upstream_repo_id);

// At start: the forks still pending that were made before `before` (the start of the oldest running server)
// lost their clone job with the process that ran it. Each is cloned again, one after another, and ends
// completed, or failed with its directory removed, so that its owner may fork again.
boost::asio::awaitable<void> resume_pending_forks(core::state::AppState state, std::chrono::system_clock::time_point before);

// The summary keys shared by the three fork events (without "actor_username"), and their scopes.
boost::json::object fork_summary(const models::Repo& upstream, const std::optional<models::Team>& upstream_team, const models::Repo& fork,
                                 const std::optional<models::Team>& fork_team, const std::string& fork_owner_username);
std::vector<models::EventScope> fork_scopes(const models::Repo& upstream, const models::Repo& fork,
                                            std::optional<models::TeamId> fork_team_id, models::UserId user_id);

}  // namespace ops::fork
