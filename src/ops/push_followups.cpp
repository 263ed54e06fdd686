#include "ops/test_step.hpp"
#include "ops/push_followups.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "db/push_rows.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_pull_review.hpp"
#include "events/event_emit.hpp"
#include "git/indirect_merge.hpp"
#include "git/utils/pull_head.hpp"
#include "git/utils/pushed_branches.hpp"
#include "ops/pull_merge.hpp"
#include "ops/pull_merged.hpp"
#include "ops/unit_of_work.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "base/log.hpp"
#include "ops/push_finish.hpp"

namespace ops::push {

namespace asio = boost::asio;
using git::indirect_merge::DetectedIndirectMerge;
using git::protocol::v1::kNullOid;

void sync_pull_heads_after_push(const std::filesystem::path& repos_dir, const models::Repo& source, const std::vector<PullToSync>& pulls,
                                const std::map<std::int64_t, models::Repo>& targets) {
    for (const auto& p : pulls) {
        auto target = targets.find(p.target_repo_id.value);
        if (target == targets.end()) {
            VOSKARN_WARN("skipping pull ref sync because target repo is missing target_repo_id={} pull_number={}", p.target_repo_id.value,
                         p.number);
            continue;
        }
        auto synced = git::utils::sync_pull_head_ref(repos_dir, target->second, source, p.source_ref, p.number);
        if (!synced)
            VOSKARN_ERROR("failed to sync pull ref after source push error={} source_repo_id={} target_repo_id={} pull_number={}",
                          git::utils::pull_ref_error_name(synced.error()), source.id.value, p.target_repo_id.value, p.number);
    }
}

namespace {

// Reads the open pulls whose source is one of the pushed branches, all branches in one statement, and moves the
// hidden heads of those that target another repository (one trip to the blocking pool). Gives the pulls read.
asio::awaitable<std::vector<models::RepoPull>> refresh_pull_heads(const core::state::AppState& state, const models::Repo& repo,
                                                                  const std::vector<UpdatedRef>& updated) {
    std::vector<models::RepoPull> from_pushed;
    std::vector<PullToSync> pulls;
    const auto names = git::utils::updated_branch_names(updated);
    if (names.empty()) co_return from_pushed;
    const std::vector<std::string> branches(names.begin(), names.end());
    auto listed = co_await models::repo_pull::list_open_by_source_refs(pg::Executor(state.db), repo.id, branches);
    if (!listed) {
        // One read serves every branch, and each branch's sync is what it fails: told for each branch, in the
        // words a read of that branch alone would have.
        const std::string error = listed.error().message();
        for (const auto& branch : branches)
            VOSKARN_ERROR("failed to load open pulls for source ref sync error={} source_repo_id={} source_ref={}", error, repo.id.value,
                          branch);
        co_return from_pushed;
    }
    // Branch by branch, each branch's pulls in the order they were read.
    std::unordered_map<std::string, std::vector<models::RepoPull*>> of_branch;
    for (auto& p : *listed) of_branch[p.source_ref].push_back(&p);
    for (const auto& branch : branches) {
        auto found = of_branch.find(branch);
        if (found == of_branch.end()) continue;
        for (auto* p : found->second) {
            // A pull inside the pushed repository reads its source branch directly and has no hidden head to move.
            if (p->target_repo_id != repo.id) pulls.push_back({p->number, p->target_repo_id, p->source_ref});
            from_pushed.push_back(std::move(*p));
        }
    }
    if (pulls.empty()) co_return from_pushed;
    std::vector<models::RepoId> ids;
    for (const auto& p : pulls) ids.push_back(p.target_repo_id);
    std::sort(ids.begin(), ids.end(), [](auto a, auto b) { return a.value < b.value; });
    ids.erase(std::unique(ids.begin(), ids.end(), [](auto a, auto b) { return a.value == b.value; }), ids.end());
    auto repos = co_await models::repo::find_by_ids(pg::Executor(state.db), ids);
    if (!repos) {
        VOSKARN_ERROR("failed to load target repos for pull ref sync error={} source_repo_id={}", repos.error().message(), repo.id.value);
        co_return from_pushed;
    }
    std::map<std::int64_t, models::Repo> targets;
    for (auto& r : *repos) targets.emplace(r.id.value, std::move(r));
    std::filesystem::path repos_dir = state.repos_dir;
    models::Repo source = repo;
    try {
        co_await runtime::run_blocking([&] { sync_pull_heads_after_push(repos_dir, source, pulls, targets); });
    } catch (...) {
        // The task's outcome is not used; a task that died changes nothing the push reports.
    }
    co_return from_pushed;
}

// Which step of recording a detected merge failed, each logged in its own words.
enum class MergeStep { Begin, Lock, Record, Commit };

struct MergeFailure {
    MergeStep step;
    OpError error;
};

// Records one detected merge in its own unit of work, published once committed. True when the pull is recorded
// merged and comes from another repository: its hidden head is to go.
asio::awaitable<std::expected<bool, MergeFailure>> merge_one(const core::state::AppState& state, const models::Repo& repo,
                                                             const std::optional<models::Team>& team, const models::User& pusher,
                                                             const std::string& branch, const std::string& old_oid,
                                                             const DetectedIndirectMerge& d) {
    auto failed = [](MergeStep step, OpError e) { return std::unexpected(MergeFailure{step, std::move(e)}); };
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return failed(MergeStep::Begin, std::move(uow.error()));
    // A merge of this pull still moving the branch records itself. One that moved the branch and was cut off
    // before recording it is what brought the source in: it is recorded as that merge, with its own commit.
    auto held = co_await pull_merge::lock_and_settle(*uow, repo, d.number, pull_merge::Waiting::IfFree);
    if (!held) co_return failed(MergeStep::Lock, std::move(held.error()));
    if (!*held) co_return false;
    const models::RepoPull* locked = &(*held)->pull;
    if (!(*held)->settled) {
        if (!models::repo_pull::still_as_detected(*locked, branch, d.source_repo_id, d.source_ref)) co_return false;
        // Named, not a temporary of the awaited call: g++ 12 destroys such a temporary twice.
        const models::RepoPullMerge merge{.by = pusher.id,
                                          .merge_commit_oid = d.target_oid,
                                          .source_oid = d.source_oid,
                                          .target_oid_before = old_oid,
                                          .origin = models::RepoPullMergeOrigin::Indirect};
        auto recorded = co_await pull_merge::record_merged(*uow, pusher, repo, team, locked->id, merge);
        if (!recorded) co_return failed(MergeStep::Record, std::move(recorded.error()));
    }
    auto committed = co_await uow->commit();
    if (!committed) co_return failed(MergeStep::Commit, std::move(committed.error()));
    co_return locked->source_repo_id != locked->target_repo_id;
}

void log_merge_failure(const MergeFailure& f, const std::string& repo_uuid, std::int32_t number, const std::string& branch) {
    const std::string error = f.error.debug();
    switch (f.step) {
        case MergeStep::Begin:
            VOSKARN_ERROR("failed to begin indirect merge transaction error={} repo_uuid={} pull_number={}", error, repo_uuid, number);
            return;
        case MergeStep::Lock:
            VOSKARN_ERROR("failed to lock pull for indirect merge error={} repo_uuid={} pull_number={}", error, repo_uuid, number);
            return;
        case MergeStep::Record:
            VOSKARN_ERROR("failed to finalize indirect pull merge error={} repo_uuid={} pull_number={} target_ref={}", error, repo_uuid,
                          number, branch);
            return;
        case MergeStep::Commit:
            VOSKARN_ERROR("failed to commit indirect pull merge error={} repo_uuid={} pull_number={} target_ref={}", error, repo_uuid,
                          number, branch);
            return;
    }
}

// Drops the hidden head of pull `number` in `repo`; failures are logged.
asio::awaitable<void> drop_pull_head(const core::state::AppState& state, const models::Repo& repo, std::int32_t number) {
    std::filesystem::path repos_dir = state.repos_dir;
    models::Repo copy = repo;
    try {
        auto deleted = co_await runtime::run_blocking([&] { return git::utils::delete_pull_head_ref(repos_dir, copy, number); });
        if (!deleted)
            VOSKARN_WARN("failed to delete hidden pull ref after indirect merge error={} repo_uuid={} pull_number={}",
                         git::utils::pull_ref_error_name(deleted.error()), copy.uuid.to_string(), number);
    } catch (const std::exception& e) {
        VOSKARN_ERROR("failed to join hidden pull ref delete task after indirect merge error={} repo_uuid={} pull_number={}", e.what(),
                      repo.uuid.to_string(), number);
    }
}

// The open pulls into one pushed branch, with the branch's update.
struct Candidates {
    const UpdatedRef* pushed;
    std::string branch;
    std::vector<models::RepoPull> pulls;
};

}  // namespace

asio::awaitable<void> reconcile_indirect_merges(const std::vector<UpdatedRef>& updated, const std::optional<models::Team>& team,
                                                const core::state::AppState& state, const models::User& pusher, const models::Repo& repo) {
    const std::string repo_uuid = repo.uuid.to_string();
    std::vector<const UpdatedRef*> pushed;
    std::vector<std::string> branches;
    for (const auto& u : updated) {
        if (!u.name.starts_with("refs/heads/") || u.new_ == kNullOid) continue;
        pushed.push_back(&u);
        branches.push_back(u.name.substr(11));
    }
    if (branches.empty()) co_return;
    auto listed = co_await models::repo_pull::list_open_by_target_refs(pg::Executor(state.db), repo.id, branches);
    if (!listed) {
        // One statement for every branch; each branch's reconciliation is what it fails, told for each.
        const std::string error = listed.error().message();
        for (const auto& branch : branches)
            VOSKARN_ERROR("failed to load active pulls for indirect merge reconciliation error={} repo_uuid={} target_ref={}", error,
                          repo_uuid, branch);
        co_return;
    }
    std::vector<Candidates> into;
    for (std::size_t i = 0; i < branches.size(); ++i) {
        if ((*listed)[i].empty()) continue;
        into.push_back(Candidates{pushed[i], branches[i], std::move((*listed)[i])});
    }
    if (into.empty()) co_return;

    std::filesystem::path repos_dir = state.repos_dir;
    const auto table = git::indirect_merge::pushed_refs_table(updated);
    // Branch by branch: whatever fails for one, the next is still looked at.
    for (const auto& c : into) {
        std::expected<std::vector<DetectedIndirectMerge>, std::string> found;
        try {
            found = co_await runtime::run_blocking(
                [&] { return git::indirect_merge::find_indirect_merges(repos_dir, repo, c.pulls, c.pushed->new_, table); });
        } catch (const std::exception& e) {
            VOSKARN_ERROR("failed to join indirect merge detection task error={} repo_uuid={} target_ref={}", e.what(), repo_uuid,
                          c.branch);
            continue;
        }
        if (!found) {
            VOSKARN_ERROR("failed to inspect Git history for indirect pull merges error={} repo_uuid={} target_ref={}", found.error(),
                          repo_uuid, c.branch);
            continue;
        }
        for (const auto& d : *found) {
            auto recorded = co_await merge_one(state, repo, team, pusher, c.branch, c.pushed->old, d);
            if (!recorded) log_merge_failure(recorded.error(), repo_uuid, d.number, c.branch);
            else if (*recorded) co_await drop_pull_head(state, repo, d.number);
        }
    }
}

namespace {

// Whether the store failed for the moment, not for what it was given: a lock waited for too long, a statement
// cancelled, a transaction that lost a conflict, a connection gone. Tried again later, it may pass.
bool passing_failure(const models::DbError& e) {
    if (!e.is(models::DbError::Kind::Driver)) return false;
    const pg::Error& d = e.driver_error();
    if (d.kind != pg::ErrorKind::Server) return d.kind == pg::ErrorKind::Connection || d.kind == pg::ErrorKind::PoolTimeout;
    return d.sqlstate == "55P03" || d.sqlstate == "57014" || d.sqlstate.starts_with("40");
}

// Whether the store refused an event for what it holds (its data, a rule, a trigger's own refusal), not for
// the state of the store (its disk, its resources, its connection): such an event is dropped alone, the others
// stored. Any other failure is the unit's: the events are stored later, whole.
bool refuses_the_event(const models::DbError& e) {
    if (e.is(models::DbError::Kind::Constraint)) return true;
    if (!e.is(models::DbError::Kind::Driver)) return false;
    const pg::Error& d = e.driver_error();
    return d.kind == pg::ErrorKind::Server &&
           (d.sqlstate.starts_with("22") || d.sqlstate.starts_with("23") || d.sqlstate.starts_with("P0"));
}

EventsFailure events_failure(const models::DbError& e) {
    return {e.message(), e.is(models::DbError::Kind::Driver) ? e.driver_error().sqlstate : std::string(), passing_failure(e)};
}

EventsFailure events_failure(const OpError& e) {
    if (e.db()) {
        EventsFailure out = events_failure(*e.db());
        out.error = e.debug();
        return out;
    }
    return {e.debug(), {}, false};
}

// A push's events in one statement, behind a savepoint; should the store refuse one for what it holds
// (refuses_the_event), each event on its own, so that an event it refuses is dropped alone, told at warn. Any
// other failure, of the savepoint too, is the unit's: the events are stored later, whole, instead of each dropped.
asio::awaitable<models::DbResult<std::vector<models::Event>>> insert_push_events(pg::Executor db, const models::Repo& repo,
                                                                                 const std::vector<models::NewEvent>& events) {
    {
        auto all = co_await db.begin();
        if (!all) co_return models::db_fail(all.error());
        auto stored = co_await models::event::insert_events(pg::Executor(*all), events);
        if (stored) {
            auto released = co_await all->commit();
            if (!released) co_return models::db_fail(released.error());
            co_return std::move(*stored);
        }
        if (!refuses_the_event(stored.error())) co_return std::unexpected(std::move(stored.error()));
    }
    std::vector<models::Event> out;
    for (const auto& e : events) {
        auto savepoint = co_await db.begin();
        if (!savepoint) co_return models::db_fail(savepoint.error());
        auto one = co_await models::event::insert_event(pg::Executor(*savepoint), e);
        if (!one && !refuses_the_event(one.error())) co_return std::unexpected(std::move(one.error()));
        if (!one) {
            VOSKARN_WARN("could not store an event kind={} repo_id={} error={}", e.kind, repo.id.value, one.error().message());
            auto undone = co_await savepoint->rollback();
            if (!undone) co_return models::db_fail(undone.error());
            continue;
        }
        auto released = co_await savepoint->commit();
        if (!released) co_return models::db_fail(released.error());
        out.push_back(std::move(*one));
    }
    co_return out;
}

}  // namespace

asio::awaitable<std::expected<void, EventsFailure>> record_push_events(const core::state::AppState& state, const models::User& pusher,
                                                                       const models::Repo& repo, const std::vector<UpdatedRef>& updated,
                                                                       const std::optional<models::TeamSlug>& team_slug,
                                                                       std::optional<models::push_intent::PushIntentId> intent) {
    using Done = std::expected<void, EventsFailure>;
    if (updated.empty() && !intent) co_return Done{};
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return std::unexpected(events_failure(uow.error()));
    // The intent is removed ahead of the events, in their round: should it be gone, finished already by the push
    // itself or by a start that found it cut off, the unit is rolled back and its events with it.
    std::optional<models::PendingRow<models::push_intent::PushIntentId>> taken;
    if (intent) {
        auto sent = models::push_intent::take_later(uow->db(), *intent);
        if (!sent) co_return std::unexpected(events_failure(sent.error()));
        taken.emplace(std::move(*sent));
        // The older pushes still to be finished that name a moved reference learn what it held before this move.
        std::vector<models::push_intent::Moved> moved;
        moved.reserve(updated.size());
        for (const auto& u : updated) moved.push_back({u.name, u.old});
        if (!moved.empty()) {
            auto noted = models::push_intent::note_moves_later(uow->db(), repo.id, *intent, moved);
            if (!noted) co_return std::unexpected(events_failure(noted.error()));
        }
    }
    std::vector<models::NewEvent> events;
    events.reserve(updated.size());
    for (const auto& u : updated) events.push_back(event_emit::ref_update_event(pusher, repo, u.name, u.old, u.new_, u.forced, team_slug));
    if (events.empty()) {
        // Nothing to store: the removal goes with the COMMIT.
        auto done = co_await uow->commit();
        if (!done) co_return std::unexpected(events_failure(done.error()));
        co_return Done{};
    }
    auto stored = co_await insert_push_events(uow->db(), repo, events);
    if (taken) {
        auto removed = taken->take();
        if (!removed && removed.error().is(models::DbError::Kind::NotFound)) co_return Done{};
        if (!removed) co_return std::unexpected(events_failure(removed.error()));
    }
    if (!stored) co_return std::unexpected(events_failure(stored.error()));
    uow->add_events(std::move(*stored));
    auto done = co_await uow->commit();
    if (!done) co_return std::unexpected(events_failure(done.error()));
    co_return Done{};
}

asio::awaitable<void> run_pull_followups(const core::state::AppState& state, const models::Repo& repo,
                                         const std::optional<models::Team>& team, const models::User& pusher,
                                         const std::vector<UpdatedRef>& updated, std::optional<models::push_intent::PushIntentId> intent,
                                         bool seen_to) {
    if (!seen_to) {
        const auto from_pushed = co_await refresh_pull_heads(state, repo, updated);
        // The pushed source changed what was reviewed: every pull's approvals in one statement, noted on the intent
        // in the same one; a failure is each pull's, told for each.
        if (!from_pushed.empty()) {
            std::vector<models::RepoPullId> ids;
            ids.reserve(from_pushed.size());
            for (const auto& p : from_pushed) ids.push_back(p.id);
            auto reset = co_await models::repo_pull_review::reset_approvals_of_pulls(pg::Executor(state.db), ids, intent);
            if (!reset) {
                const std::string error = reset.error().message();
                for (const auto& p : from_pushed)
                    VOSKARN_ERROR(
                        "failed to reset pull review approvals after source push error={} source_repo_id={} pull_number={} source_ref={}",
                        error, repo.id.value, p.number, p.source_ref);
            }
        }
    }
    // Judged again pull by pull under each pull's lock: a pull recorded merged already is not open, and records
    // nothing twice.
    co_await reconcile_indirect_merges(updated, team, state, pusher, repo);
}

asio::awaitable<void> run_push_followups(const core::state::AppState& state, const models::Repo& repo,
                                         const std::optional<models::Team>& team, const models::User& pusher,
                                         const std::vector<UpdatedRef>& updated, std::optional<models::push_intent::PushIntentId> intent) {
    co_await run_pull_followups(state, repo, team, pusher, updated, intent);
    co_await ops::test_step("push-events");
    std::optional<models::TeamSlug> team_slug;
    if (team) team_slug = team->slug;
    auto told = co_await record_push_events(state, pusher, repo, updated, team_slug, intent);
    if (told) co_return;
    // Kept: this server's pass tries it again, put off ever longer, until it lands.
    if (intent) co_await put_off_events(state, *intent, repo.id, told.error());
    else
        VOSKARN_ERROR("could not store the push's events error={} sqlstate={} repo_id={}", told.error().error, told.error().sqlstate,
                      repo.id.value);
}

}  // namespace ops::push
