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
#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/repo_fork.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}

namespace ops::fork {

// The one set of checks of every face: read access to the upstream itself, then the destination (a team of
// the caller's, or staff; not the upstream's own owner; no live fork there yet). Reads only. Refusals:
// NotFound "repo_not_found" (absent, or not readable by the caller), Invalid "team_inactive" (the team takes
// no new repositories), Forbidden "team_member" (not the caller's team, and the caller is not staff), Invalid
// "fork_destination_same_as_upstream", Conflict "fork_already_exists".
boost::asio::awaitable<Result<void>> check_fork_request(pg::Executor db, const models::User& actor, const models::Repo& upstream,
                                                        const std::optional<models::Team>& destination_team);
// The destination's checks of check_fork_request alone, for a face that has judged the caller's read access to
// the upstream itself, in its own words.
boost::asio::awaitable<Result<void>> check_fork_destination(pg::Executor db, const models::User& actor, const models::Repo& upstream,
                                                            const std::optional<models::Team>& destination_team);

// Whether the destination is the upstream's own owner, where no fork of it may go: the upstream's team, or
// for a personal fork the creator of a personal upstream. No statement.
bool onto_upstream(const models::Repo& upstream, const models::User& actor, std::optional<models::TeamId> destination_team);

// Stores the fork (an inactive repository row, a pending fork row and the fork-created event in one unit of
// work), and once that is committed starts the clone job; returns the pending fork without waiting for the
// job. Checks only the name's length (Invalid "validation_error") and the slug rule (Invalid "slug", as
// `repo::check_slug`): callers run check_fork_request first, so its refusals come before these.
// Refusals of the store: Conflict "fork_slug_in_use" (the destination has a repository of that slug),
// Conflict "fork_already_exists", Invalid "invalid_visibility"; any other constraint, a reserved slug among
// them, is a Store error naming it. A fork of a private upstream is private whatever `visibility` asks: its
// content is the upstream's.
boost::asio::awaitable<Result<models::RepoFork>> create_fork(const core::state::AppState& state, const models::Repo& upstream,
                                                             const models::User& actor, const std::string& name,
                                                             const std::optional<models::Team>& owner_team, const std::string& slug,
                                                             models::RepoVisibility visibility);
// The same, for a page form: its one-time value is noted with the fork, before its clone starts.
boost::asio::awaitable<Result<models::RepoFork>> create_fork(const core::state::AppState& state, const models::Repo& upstream,
                                                             const models::User& actor, const std::string& name,
                                                             const std::optional<models::Team>& owner_team, const std::string& slug,
                                                             models::RepoVisibility visibility, const FormOnce<models::RepoFork>& once);

// Starts run_fork_job detached on the runtime; nothing waits for it.
void spawn_fork_job(core::state::AppState state, std::int64_t repo_fork_id, models::RepoId fork_repo_id, models::RepoId upstream_repo_id);

// Waits for the fork creator's turn among the background Git jobs (the fork stays pending meanwhile), clones,
// then records the outcome, the upstream judged again there on its held row: completed with the repository active, or failed with it inactive, its slug given
// up, its directory removed, and the matching event. A failed transaction begin leaves the fork pending.
boost::asio::awaitable<void> run_fork_job(core::state::AppState state, std::int64_t repo_fork_id, models::RepoId fork_repo_id,
                                          models::RepoId upstream_repo_id);

// The forks still pending whose clone job was lost with the server that ran it: those claimed by a server that
// ended (runtime::server_marks::known_ended, as the lease's renewals learned it), and the unclaimed ones made
// before `before` (this server's start), made before forks carried their server. Each is claimed for
// `server_id` over the claim it was seen with, so that of the servers that see it one alone takes it, then
// cloned again, one after another and each in its turn among the background Git jobs, and ends completed, or
// failed with its directory removed and its repository inactive, so that its owner may fork again. A fork
// whose server runs is never taken.
boost::asio::awaitable<void> resume_pending_forks(core::state::AppState state, std::chrono::system_clock::time_point before,
                                                  std::string server_id);

// resume_pending_forks at the timer tick once this server is enrolled, and again each time its lease's renewal
// learns that another server ended; a tick with nothing new reads nothing. `started`: this server's start.
boost::asio::awaitable<void> run_resume(core::state::AppState state, std::chrono::nanoseconds period,
                                        std::chrono::system_clock::time_point started);

// The fork events: "fork-created" with its actor and "actor_username", "fork-completed" and "fork-failed"
// without. Scopes: both repositories, the teams involved, the fork's creator.
models::NewEvent fork_event(std::string kind, const models::User* actor, const models::Repo& upstream,
                            const std::optional<models::Team>& upstream_team, const models::Repo& fork,
                            const std::optional<models::Team>& fork_team, const std::string& fork_owner_username);

// The summary keys shared by the three fork events (without "actor_username"), and their scopes.
boost::json::object fork_summary(const models::Repo& upstream, const std::optional<models::Team>& upstream_team, const models::Repo& fork,
                                 const std::optional<models::Team>& fork_team, const std::string& fork_owner_username);
std::vector<models::EventScope> fork_scopes(const models::Repo& upstream, const models::Repo& fork,
                                            std::optional<models::TeamId> fork_team_id, models::UserId user_id);

}  // namespace ops::fork
