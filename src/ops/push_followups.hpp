#pragma once
// What follows an accepted push before it is answered: hidden pull heads refreshed, approvals reset, indirect
// merges recorded, and one branch or tag event per updated reference. None of it fails the push. A pull whose
// in-product merge was cut off after moving the branch is recorded as that merge (ops/pull_merge.hpp), not as
// an indirect one.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/event.hpp"
#include "db/push_intent.hpp"
#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "git/protocol/receive_pack.hpp"

namespace core::state {
struct AppState;
}

namespace ops::push {

using git::protocol::v1::UpdatedRef;

// A pull whose hidden head in its target repository follows the pushed source branch.
struct PullToSync {
    std::int32_t number;
    models::RepoId target_repo_id;
    std::string source_ref;
};

// Moves the hidden head of each pull, in order, to its source branch's tip in `source`; a pull whose target is
// not among `targets` (keyed by repository id) is skipped. Reports only through the log. Blocking: the push
// runs it as one task on the blocking pool.
void sync_pull_heads_after_push(const std::filesystem::path& repos_dir, const models::Repo& source, const std::vector<PullToSync>& pulls,
                                const std::map<std::int64_t, models::Repo>& targets);

// Finds the pulls into the pushed branches that the push merged outside the product (one trip to the blocking
// pool for all branches) and records each in a unit of work of its own, published once committed; the merged
// pulls from other repositories then lose their hidden heads together. Logs its failures.
boost::asio::awaitable<void> reconcile_indirect_merges(const std::vector<UpdatedRef>& updated, const std::optional<models::Team>& team,
                                                       const core::state::AppState& state, const models::User& pusher,
                                                       const models::Repo& repo);

// Why a push's events were not stored: the store's error, its SQLSTATE (empty when it gave none), and whether
// the failure may pass if tried again (a lock wait, a conflict, a connection gone), rather than last (a disk
// full, a refusal of the store's).
struct EventsFailure {
    std::string error;
    std::string sqlstate;
    bool passing = false;
};

// Stores one event per updated reference, all in one statement, in the unit of work that removes the push's
// intent (`intent`, when the push kept one) and notes each reference's old value on the older intents that name
// it (models::push_intent::note_moves_later), and publishes them once it commits. Nothing is stored when the
// intent is gone already: whoever removed it stored them. An event the store refuses for what it holds is
// dropped alone and told at warn; any other failure fails the unit and leaves the intent, to be tried again
// (ops/push_finish.hpp). Gives what failed; the caller tells it.
boost::asio::awaitable<std::expected<void, EventsFailure>> record_push_events(
    const core::state::AppState& state, const models::User& pusher, const models::Repo& repo, const std::vector<UpdatedRef>& updated,
    const std::optional<models::TeamSlug>& team_slug, std::optional<models::push_intent::PushIntentId> intent = std::nullopt);

// What follows from the push in its pulls, in order, each awaited before the next: the open pulls from each
// pushed branch are read once for both their hidden heads and their approvals (whose reset notes on `intent`
// that its pulls were seen to), then the indirect merges. A push whose pulls were seen to already (`seen_to`)
// has its indirect merges judged alone: a reset of approvals runs once for a push.
boost::asio::awaitable<void> run_pull_followups(const core::state::AppState& state, const models::Repo& repo,
                                                const std::optional<models::Team>& team, const models::User& pusher,
                                                const std::vector<UpdatedRef>& updated,
                                                std::optional<models::push_intent::PushIntentId> intent = std::nullopt,
                                                bool seen_to = false);

// The follow-ups of a push: those in its pulls, then its events, with the removal of its intent. Events that
// could not be stored leave the intent, put off for this server's pass to try again (put_off_events); without
// an intent the failure is logged.
boost::asio::awaitable<void> run_push_followups(const core::state::AppState& state, const models::Repo& repo,
                                                const std::optional<models::Team>& team, const models::User& pusher,
                                                const std::vector<UpdatedRef>& updated,
                                                std::optional<models::push_intent::PushIntentId> intent = std::nullopt);

}  // namespace ops::push
