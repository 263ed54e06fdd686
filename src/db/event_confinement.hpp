#pragma once
// What keeps readers from an event: the one rule of it. An event is open (every reader who may read what it names
// may see it, and the stores read it as such) only while each repository it names is active, not deleted and
// public, and each pull it names is public; otherwise it is confined by the least such repository. The rule is
// written twice, once for each side of the store: here in C++ for writers that judge a row they hold, and in the
// schema as event_repo_lets_every_reader_in and event_pull_lets_every_reader_in, which every SQL judgement
// (the server's inserts, the table's trigger, the judgement of a change of who may see a repository or a pull)
// calls. The confinement tests run every state through both sides and every judgement that calls them.
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/enums.hpp"
#include "db/error.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "pg/pool.hpp"

namespace models::event_confinement {

// A repository in this standing lets every reader in.
bool repo_lets_every_reader_in(const RepoStanding& repo);
// A pull of such a repository in this visibility does too.
bool pull_lets_every_reader_in(RepoPullVisibility visibility);

// The statement a writer sends, in the round before the statement that judges its events' confinement, to hold
// the repositories it judges them by against a change of who may see them: the change waits for the writer's
// commit, and a change already under way is committed before the judgement reads the repository. One statement
// for any number of repositories, taken in ascending order; nothing to send for none.
inline constexpr std::string_view kHoldRepos =
    "-- $1 - repository ids, ascending, without repetitions\n"
    "SELECT pg_advisory_xact_lock_shared(event_confinement_lock_class(), event_confinement_lock_key(held.id))\n"
    "FROM unnest($1::bigint[]) AS held(id)";

// The ids `kHoldRepos` takes, from the repositories a write judges its events by: sorted, without repetitions.
std::vector<std::int64_t> repos_to_hold(std::vector<std::int64_t> repos);

// A change of who may see a repository (its visibility, status or activity) notes the repository, in its own
// transaction, for its events to be judged again, and judges the first span of that pass there: a repository
// with no more events to judge than a span is judged whole by it, a longer history afterwards, so the change
// holds its row for one span at most, however long the history. The pass goes a span of event ids at a time,
// each span a statement (and, outside a transaction, a transaction) of its own that holds no repository row, so
// every other write of the repository goes on beside it. Until the pass is over, an event of a
// repository made private may still be stored open: every list of events judges each event by its repositories
// as they are, so the stored judgement only spares the history walks what a reader may not see.

// The event ids a span of the pass takes.
inline constexpr std::int64_t kJudgedSpan = 5'000;

// Judges the next span of the noted pass of `repo` on the repository as it is now: true when the pass is over
// (and the note gone), also when nothing was noted. A span another judge holds is waited for.
boost::asio::awaitable<DbResult<bool>> judge_noted_span(pg::Executor db, std::int64_t repo, std::int64_t span = kJudgedSpan);
// Judges the noted pass of `repo` to its end, a span at a time.
boost::asio::awaitable<DbResult<void>> judge_noted(pg::Executor db, std::int64_t repo);
// The repositories noted for a pass, `limit` at most, by id.
boost::asio::awaitable<DbResult<std::vector<std::int64_t>>> noted_repos(pg::Executor db, std::int64_t limit);

}  // namespace models::event_confinement
