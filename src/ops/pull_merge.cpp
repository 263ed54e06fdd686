#include "ops/pull_merge.hpp"

#include <atomic>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "db/repo_pull_merge_intent.hpp"
#include "state/app_state.hpp"
#include "events/event_emit.hpp"
#include "events/merged_pull.hpp"
#include "git/utils/pull_head.hpp"
#include "ops/pull.hpp"
#include "ops/pull_merged.hpp"
#include "ops/open_repo.hpp"
#include "ops/pull_protection.hpp"
#include "repo_access/decide.hpp"
#include "runtime/runtime.hpp"
#include "base/log.hpp"

namespace asio = boost::asio;

namespace ops::pull_merge {

namespace {

namespace intents = models::repo_pull_merge_intent;
using MergeKind = git::merge::PullMergeError::Kind;

std::atomic<bool> stop_after_move{false};

OpError merge_failed() { return OpError::internal(Reason::MergeFailed, "An internal error occurred."); }

// A blocking Git step of the merge of `repo`'s pull `number`, named `what` in the line a task that ends without
// a result leaves; such a task is a failed merge.
template <class F>
auto on_pool(std::string_view what, const models::Repo& repo, std::int32_t number, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    try {
        co_return co_await runtime::run_blocking(std::move(work));
    } catch (const std::exception& e) {
        VOSKARN_ERROR("failed to join {} task repo_uuid={} pull_number={} error={}", what, repo.uuid.to_string(), number, e.what());
        co_return R(std::unexpected(git::merge::PullMergeError::of(MergeKind::Failed)));
    }
}

// The team's slug, as the events of a team repository carry it.
std::optional<models::TeamSlug> slug_of(const std::optional<models::Team>& team) {
    if (team) return team->slug;
    return std::nullopt;
}

// The pull row and its "pull-merged" event, then the branch's move told like a push (queued behind a savepoint:
// a failed insert costs only that event), in this order for publication. A caller that holds `repo`'s row
// until the commit says so in `held_repo`: the events' confinement is then given from the rows as held.
struct Recorded {
    models::RepoPull pull;
    models::Event event;
};

asio::awaitable<Result<Recorded>> record(UnitOfWork& uow, const models::User& actor, const models::Repo& repo,
                                         const std::optional<models::Team>& team, const models::RepoPull& pull, const std::string& before,
                                         const std::string& result, const std::string& source, bool held_repo = false) {
    // Named, not a temporary of the awaited call: g++ 12 destroys such a temporary twice.
    const models::RepoPullMerge merge{.by = actor.id,
                                      .merge_commit_oid = result,
                                      .source_oid = source,
                                      .target_oid_before = before,
                                      .origin = models::RepoPullMergeOrigin::Voskarn};
    auto recorded = co_await record_merged(uow, actor, repo, team, pull.id, merge, held_repo);
    if (!recorded) co_return fail(std::move(recorded.error()));
    auto pushed = event_emit::branch_pushed_event(actor, repo, pull.target_ref, before, result, slug_of(team));
    if (held_repo) event_emit::give_held_confinement(pushed, {repo.visibility, repo.status, repo.is_active});
    uow.event(pushed);
    co_return Recorded{std::move(recorded->first), std::move(recorded->second)};
}

// After the commit: a merged pull from another repository has no hidden head any more. A failed removal is
// logged.
asio::awaitable<void> drop_pull_head(const core::state::AppState& state, const models::Repo& target, const models::RepoPull& pull) {
    if (pull.source_repo_id == pull.target_repo_id) co_return;
    std::filesystem::path repos_dir = state.repos_dir;
    models::Repo copy = target;
    std::int32_t number = pull.number;
    try {
        auto drop = [&] { return git::utils::delete_pull_head_ref(repos_dir, copy, number); };
        auto deleted = co_await runtime::run_blocking(std::move(drop));
        if (!deleted)
            VOSKARN_WARN("failed to delete hidden pull ref after merge repo_uuid={} pull_number={} error={}", target.uuid.to_string(),
                         number, git::utils::pull_ref_error_name(deleted.error()));
    } catch (const std::exception& e) {
        VOSKARN_ERROR("failed to join hidden pull ref delete task repo_uuid={} pull_number={} error={}", target.uuid.to_string(), number,
                      e.what());
    }
}

}  // namespace

Reason merge_refusal_reason(MergeKind kind) {
    switch (kind) {
        case MergeKind::InvalidTargetRef: return Reason::MergeInvalidTarget;
        case MergeKind::RefNotFound: return Reason::MergeRefMissing;
        case MergeKind::FastForwardRequired: return Reason::MergeFastForwardRequired;
        case MergeKind::Conflicts: return Reason::MergeConflicts;
        case MergeKind::Stale: return Reason::MergeStale;
        case MergeKind::NotLeased: return Reason::ServerNotLeased;
        case MergeKind::Failed: break;
    }
    return Reason::MergeFailed;
}

OpError merge_refusal(const git::merge::PullMergeError& e) {
    const Reason reason = merge_refusal_reason(e.kind);
    switch (e.kind) {
        case MergeKind::InvalidTargetRef:
        case MergeKind::RefNotFound: return OpError::invalid(reason, e.message());
        case MergeKind::FastForwardRequired:
        case MergeKind::Stale: return OpError::conflict(reason, e.message());
        case MergeKind::Conflicts: return OpError::conflict(reason, "Merge has unresolved file conflicts.").with_paths(e.paths);
        // As every other write of a server whose lease is not renewed: the caller asks again, here or elsewhere.
        case MergeKind::NotLeased: return OpError::not_leased();
        case MergeKind::Failed: break;
    }
    return merge_failed();
}

asio::awaitable<Result<std::pair<models::RepoPull, models::Event>>> record_merged(UnitOfWork& uow, const models::User& actor,
                                                                                  const models::Repo& repo,
                                                                                  const std::optional<models::Team>& team,
                                                                                  models::RepoPullId pull_id,
                                                                                  const models::RepoPullMerge& merge, bool held_repo) {
    auto pull = co_await models::repo_pull::mark_merged(uow.db(), pull_id, merge);
    if (!pull) co_return store_fail(std::move(pull.error()));
    // The pull's row is held from its update on.
    auto event = event_emit::pull_merged_event(actor, repo, *pull, slug_of(team));
    if (held_repo) event_emit::give_held_confinement(event, {repo.visibility, repo.status, repo.is_active}, pull->visibility);
    auto stored = co_await models::event::insert_event(uow.db(), event);
    if (!stored) co_return store_fail(std::move(stored.error()));
    uow.add_events({*stored});
    co_return std::pair{std::move(*pull), std::move(*stored)};
}

asio::awaitable<Result<bool>> settle_interrupted(UnitOfWork& uow, const models::Repo& repo, const models::RepoPull& pull) {
    auto left = co_await intents::list_for_pull(uow.db(), pull.id);
    if (!left) co_return store_fail(std::move(left.error()));
    co_return co_await settle_interrupted(uow, repo, pull, *left);
}

asio::awaitable<Result<bool>> settle_interrupted(UnitOfWork& uow, const models::Repo& repo, const models::RepoPull& pull,
                                                 const std::vector<intents::MergeIntent>& left) {
    if (left.empty()) co_return false;
    // A merged pull keeps what it recorded; otherwise the first planned commit the branch holds is the merge
    // that happened (of merges racing for the branch, only one moved it).
    const intents::MergeIntent* made = nullptr;
    if (pull.status != models::RepoPullStatus::Merged) {
        std::filesystem::path repos_dir = uow.state().repos_dir;
        for (const auto& intent : left) {
            auto planned = git::Oid::from_hex(intent.merge_commit_oid);
            if (!planned) continue;
            models::Repo copy = repo;
            std::string target_ref = intent.target_ref;
            git::Oid commit = *planned;
            auto holds = co_await on_pool("interrupted merge branch check", repo, pull.number,
                                          [&] { return git::merge::branch_holds_commit(repos_dir, copy, target_ref, commit); });
            if (!holds) {
                VOSKARN_ERROR("could not look at the branch of an interrupted merge repo_uuid={} pull_number={} target_ref={}",
                              repo.uuid.to_string(), pull.number, intent.target_ref);
                co_return fail(merge_failed());
            }
            if (holds->holds) {
                made = &intent;
                break;
            }
        }
    }
    if (made) {
        auto actor = co_await models::user::find_by_id(uow.db(), made->actor_id);
        if (!actor) co_return store_fail(std::move(actor.error()));
        std::optional<models::Team> team;
        if (repo.team_id) {
            auto found = co_await models::team::find_by_id(uow.db(), *repo.team_id);
            if (!found) co_return store_fail(std::move(found.error()));
            team = std::move(*found);
        }
        auto recorded = co_await record(uow, *actor, repo, team, pull, made->target_oid_before, made->merge_commit_oid, made->source_oid);
        if (!recorded) co_return fail(std::move(recorded.error()));
        VOSKARN_INFO("recorded an interrupted merge repo_uuid={} pull_number={} target_ref={} merge_oid={}", repo.uuid.to_string(),
                     pull.number, made->target_ref, made->merge_commit_oid);
    }
    auto cleared = co_await intents::clear(uow.db(), pull.id);
    if (!cleared) co_return store_fail(std::move(cleared.error()));
    co_return made != nullptr;
}

asio::awaitable<Result<std::optional<LockedPull>>> lock_and_settle(UnitOfWork& uow, const models::Repo& repo, std::int32_t number,
                                                                   Waiting waiting) {
    auto seen = co_await models::repo_pull::find_by_number(uow.db(), repo.id, number);
    if (!seen) co_return store_fail(std::move(seen.error()));
    if (waiting == Waiting::Wait) {
        auto held = co_await intents::wait_merge_lock(uow.db(), seen->id);
        if (!held) co_return store_fail(std::move(held.error()));
    } else {
        auto taken = co_await intents::try_merge_lock(uow.db(), seen->id);
        if (!taken) co_return store_fail(std::move(taken.error()));
        if (!*taken) co_return std::optional<LockedPull>{};
    }
    auto pull = co_await models::repo_pull::find_by_number_for_update(uow.transaction(), repo.id, number);
    if (!pull) co_return store_fail(std::move(pull.error()));
    auto settled = co_await settle_interrupted(uow, repo, *pull);
    if (!settled) co_return fail(std::move(settled.error()));
    co_return std::optional<LockedPull>(LockedPull{std::move(*pull), *settled});
}

asio::awaitable<Result<std::optional<bool>>> settle_pull(const core::state::AppState& state, const models::Repo& repo, std::int32_t number,
                                                         Waiting waiting) {
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto locked = co_await lock_and_settle(*uow, repo, number, waiting);
    if (!locked) co_return fail(std::move(locked.error()));
    if (!*locked) co_return std::optional<bool>{};
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    if ((*locked)->settled) co_await drop_pull_head(state, repo, (*locked)->pull);
    co_return std::optional<bool>((*locked)->settled);
}

namespace {

// How far the merge got while it held the pull's merge lock.
enum class Stage { Settle, UpToDate, Moved };
struct Judged {
    Stage stage = Stage::Settle;
    git::merge::PullMergeOutcome outcome;
    std::string target_ref;            // the branch a merge moved, as the pull names it
    std::optional<MergedPull> merged;  // a merge that moved its branch, recorded
};

OpError already_merged() { return OpError::conflict(Reason::PullAlreadyMerged, "This pull has already been merged."); }

// Records a merge whose branch has moved, on the unit that judged it again and holds the repository's and the
// pull's rows, which the events' confinement is given from. Should this fail, the intent committed before the
// move stays for the next touch of the pull to record.
asio::awaitable<Result<MergedPull>> record_moved(UnitOfWork& uow, const MergePullRequest& req, const models::Repo& repo,
                                                 const models::RepoPull& pull, const git::merge::PullMergeOutcome& outcome) {
    const std::string result = outcome.result_commit.hex();
    auto recorded = co_await record(uow, req.actor, repo, req.team, pull, outcome.target_commit_before.hex(), result,
                                    outcome.source_commit.hex(), true);
    if (!recorded) co_return fail(std::move(recorded.error()));
    auto cleared = co_await intents::clear_one(uow.db(), pull.id, result);
    if (!cleared) co_return store_fail(std::move(cleared.error()));
    auto committed = co_await uow.commit();
    if (!committed) {
        const auto& e = committed.error();
        const std::string repo_uuid = req.target_repo.uuid.to_string();
        if (req.commit_failure_log == CommitFailureLog::ErrorWithCause)
            VOSKARN_ERROR("git ref updated but db commit failed for pull merge: {} repo_uuid={} pull_number={} target_ref={} merge_oid={}",
                          e.db() ? e.db()->message() : e.message(), repo_uuid, req.pull_number, pull.target_ref, result);
        else
            VOSKARN_WARN("git ref updated but db commit failed for pull merge repo_uuid={} pull_number={} target_ref={} merge_oid={}",
                         repo_uuid, req.pull_number, pull.target_ref, result);
        co_return fail(std::move(committed.error()));
    }
    co_return MergedPull{std::move(recorded->pull), outcome, std::move(recorded->event)};
}

// The merge as it stands where its branch moves, on the unit's transaction, read once each: the repository's
// row locked until the unit ends, the caller as the request came and its membership of the team, the pull
// locked, and the branch protections, each held with the repository's row (a change committed while the
// merge waited for the row is what it judges; one tried after waits until the branch has moved), judged as
// the merge judged them when it began. The repository and the pull as held come back, for the record.
struct Held {
    models::Repo repo;
    models::RepoPull pull;
};

asio::awaitable<Result<Held>> judge_again(UnitOfWork& uow, const MergePullRequest& req, const models::Repo& source_repo,
                                          models::RepoPullId pull_id) {
    pg::Executor tx = uow.db();
    auto repo = co_await models::repo::find_by_id_for_update(tx, req.target_repo.id);
    if (!repo) {
        if (repo.error().is(models::DbError::Kind::NotFound))
            co_return fail(repo_refusal(core::access::Refusal::NotFound, req.target_repo, merge_failed()));
        co_return store_fail(std::move(repo.error()));
    }
    Caller by_id(req.actor);
    Caller& caller = req.caller ? *req.caller : by_id;
    auto held = co_await caller.hold(tx, repo->team_id);
    if (!held) co_return fail(std::move(held.error()));
    std::optional<core::access::Viewer> viewer;
    if (held->user.is_active.value) viewer = repo_access::viewer_of(held->user);
    const core::access::Decision decision = repo_access::decide_with_role(viewer, *repo, held->team_role);
    const OpenRepo opened{*repo, std::nullopt, decision};
    if (auto read = require_read(opened); !read) co_return fail(std::move(read.error()));
    const OpError maintainer = OpError::forbidden(Reason::MaintainerRequired, "Maintainer access required.");
    if (auto write = require(core::access::may_merge(decision), *repo, maintainer); !write) co_return fail(std::move(write.error()));
    auto pull = co_await models::repo_pull::find_by_number_for_update(uow.transaction(), req.target_repo.id, req.pull_number);
    if (!pull) co_return store_fail(std::move(pull.error()));
    if (req.held_pull) *req.held_pull = *pull;
    if (pull->id == pull_id && pull->status == models::RepoPullStatus::Merged) co_return fail(already_merged());
    if (pull->id != pull_id || pull->status != models::RepoPullStatus::Open)
        co_return fail(OpError::invalid(Reason::MergeRequiresOpen, "Only open pulls can be merged."));
    auto gate =
        co_await pull_protection::evaluate_held_for_merge(tx, uow.state().repos_dir, held->user, decision, *repo, source_repo, *pull);
    if (!gate) co_return fail(std::move(gate.error()));
    if (gate->merge_blocked) co_return fail(OpError::conflict(Reason::MergeProtected, gate->merge_blocked_reason.value_or("")));
    co_return Held{std::move(*repo), std::move(*pull)};
}

// The row, its status, the gate and the plan, on the held connection and under the merge lock; then, for a
// merge that moves the branch, the intent committed, the merge judged again with the repository's row held,
// the branch moved and the merge recorded on that same transaction, which the publication of its events
// follows once it has committed.
asio::awaitable<Result<Judged>> judge_and_move(const core::state::AppState& state, pg::Session& session, const MergePullRequest& req,
                                               models::RepoPullId pull_id) {
    auto tx = co_await pg::Executor(session).begin();
    if (!tx) co_return fail(OpError::store(std::move(tx.error()), OpError::Stage::Connect));
    pg::Executor db(*tx);
    auto pull = co_await models::repo_pull::find_by_number_for_update(*tx, req.target_repo.id, req.pull_number);
    if (!pull) {
        if (pull.error().is(models::DbError::Kind::NotFound)) co_return fail(ops::pull::missing(req.pull_number, req.target_repo));
        co_return store_fail(std::move(pull.error()));
    }
    if (req.held_pull) *req.held_pull = *pull;
    // What an earlier merge of the pull left is settled before anything is judged.
    auto left = co_await intents::list_for_pull(db, pull->id);
    if (!left) co_return store_fail(std::move(left.error()));
    if (!left->empty()) co_return Judged{Stage::Settle, {}};
    if (pull->status == models::RepoPullStatus::Merged) co_return fail(already_merged());
    if (pull->status != models::RepoPullStatus::Open || pull->id != pull_id)
        co_return fail(OpError::invalid(Reason::MergeRequiresOpen, "Only open pulls can be merged."));

    // Every read below runs on this connection: a second pooled one could wait on this very transaction.
    models::Repo source_repo = req.target_repo;
    if (pull->source_repo_id != req.target_repo.id) {
        auto src = co_await models::repo::find_by_id(db, pull->source_repo_id);
        if (!src) {
            if (src.error().is(models::DbError::Kind::NotFound))
                co_return fail(
                    OpError::not_found(Reason::NotFound, fmt::format("source repo for pull number '{}' not found", pull->number)));
            co_return store_fail(std::move(src.error()));
        }
        source_repo = std::move(*src);
    }
    std::optional<core::access::Decision> decision = req.decision;
    if (!decision) {
        auto decided = co_await repo_access::decide(db, req.actor, req.target_repo);
        if (!decided) co_return store_fail(std::move(decided.error()));
        decision = *decided;
    }
    auto gate =
        co_await pull_protection::evaluate_for_merge(db, state.repos_dir, req.actor, *decision, req.target_repo, source_repo, *pull);
    if (!gate) co_return fail(std::move(gate.error()));
    if (gate->merge_blocked) co_return fail(OpError::conflict(Reason::MergeProtected, gate->merge_blocked_reason.value_or("")));

    git::merge::PullMergeRequest job{state.repos_dir,          req.target_repo,       source_repo,
                                     pull->target_ref,         pull->source_ref,      pull->number,
                                     req.actor.username.value, req.actor.email.value, req.expected_target_id,
                                     req.expected_source_id,   req.message,           req.allow_merge_commit};
    auto planned = co_await on_pool("merge plan", req.target_repo, pull->number, [&job] { return git::merge::plan_merge_task(job); });
    if (!planned) co_return fail(merge_refusal(planned.error()));
    const git::merge::PullMergeOutcome& outcome = planned->outcome;
    if (outcome.mode == git::merge::MergeMode::AlreadyUpToDate) co_return Judged{Stage::UpToDate, outcome};

    const std::string result = outcome.result_commit.hex();
    const intents::MergeIntent intent{
        pull->id, req.target_repo.id,         pull->number, pull->target_ref, req.actor.id, outcome.target_commit_before.hex(),
        result,   outcome.source_commit.hex()};
    auto kept = co_await intents::record(db, intent);
    if (!kept) co_return store_fail(std::move(kept.error()));
    auto committed = co_await tx->commit();
    if (!committed) co_return fail(OpError::store(std::move(committed.error()), OpError::Stage::Commit));

    // The planned move is durable; the merge is judged again as things stand now, on a unit of work that
    // holds the repository's row until the branch has moved and the merge is recorded.
    auto give_up = [&]() -> asio::awaitable<void> {
        auto cleared = co_await intents::clear_one(pg::Executor(session), pull->id, result);
        if (!cleared)
            VOSKARN_WARN("could not remove the merge intent of a merge that did not move its branch pull_id={} error={}", pull->id.value,
                         cleared.error().message());
    };
    auto uow = co_await UnitOfWork::begin_on(state, session);
    if (!uow) {
        co_await give_up();
        co_return fail(std::move(uow.error()));
    }
    auto still = co_await judge_again(*uow, req, source_repo, pull->id);
    if (!still) {
        auto ended = co_await uow->transaction().rollback();
        (void)ended;
        co_await give_up();
        co_return fail(std::move(still.error()));
    }
    const git::merge::PlannedMerge& plan = *planned;
    // A task that ended without a result may have moved the branch before it threw: its intent stays, for the
    // next touch of the pull to record the merge if the branch holds it. Only a move that says it failed
    // moved nothing.
    std::optional<std::expected<void, git::merge::PullMergeError>> moved;
    try {
        moved = co_await runtime::run_blocking([&plan] { return git::merge::move_target_branch(plan); });
    } catch (const std::exception& e) {
        VOSKARN_ERROR("failed to join merge branch move task repo_uuid={} pull_number={} error={}", req.target_repo.uuid.to_string(),
                      pull->number, e.what());
    }
    if (!moved || !*moved) {
        auto ended = co_await uow->transaction().rollback();
        (void)ended;
        if (!moved) co_return fail(merge_failed());
        co_await give_up();
        co_return fail(merge_refusal(moved->error()));
    }
    // As a killed process would leave it: the intent kept, nothing recorded.
    if (stop_after_move.load()) {
        auto ended = co_await uow->transaction().rollback();
        (void)ended;
        co_return fail(merge_failed());
    }
    auto recorded = co_await record_moved(*uow, req, still->repo, still->pull, outcome);
    if (!recorded) {
        auto ended = co_await uow->transaction().rollback();
        (void)ended;
        co_return fail(std::move(recorded.error()));
    }
    co_return Judged{Stage::Moved, outcome, pull->target_ref, std::move(*recorded)};
}

// Records a merge that moved nothing, as judged: the pull is still open under its lock.
asio::awaitable<Result<MergedPull>> record_up_to_date(const core::state::AppState& state, const MergePullRequest& req,
                                                      const git::merge::PullMergeOutcome& outcome) {
    auto uow = co_await UnitOfWork::begin(state);
    if (!uow) co_return fail(std::move(uow.error()));
    auto pull = co_await models::repo_pull::find_by_number_for_update(uow->transaction(), req.target_repo.id, req.pull_number);
    if (!pull) co_return store_fail(std::move(pull.error()));
    if (req.held_pull) *req.held_pull = *pull;
    if (pull->status == models::RepoPullStatus::Merged) co_return fail(already_merged());
    if (pull->status != models::RepoPullStatus::Open)
        co_return fail(OpError::invalid(Reason::MergeRequiresOpen, "Only open pulls can be merged."));
    const std::string tip = outcome.result_commit.hex();
    auto recorded = co_await record(*uow, req.actor, req.target_repo, req.team, *pull, outcome.target_commit_before.hex(), tip,
                                    outcome.source_commit.hex());
    if (!recorded) co_return fail(std::move(recorded.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    co_await drop_pull_head(state, req.target_repo, recorded->pull);
    co_return MergedPull{std::move(recorded->pull), outcome, std::move(recorded->event)};
}

}  // namespace

asio::awaitable<Result<MergedPull>> merge_pull(const core::state::AppState& state, const MergePullRequest& req) {
    // A merge left behind is settled at most once here: a second one found after that is a merge that went
    // on meanwhile, and this one answers as if it had come second.
    for (int round = 0; round < 2; ++round) {
        Result<Judged> judged = fail(merge_failed());
        {
            auto session = co_await state.db->session();
            if (!session) co_return fail(OpError::store(session.error(), OpError::Stage::Connect));
            pg::Executor held(*session);
            auto locked = co_await intents::hold_merge_lock_by_number(held, req.target_repo.id, req.pull_number);
            if (!locked) co_return store_fail(std::move(locked.error()));
            if (!*locked) co_return fail(ops::pull::missing(req.pull_number, req.target_repo));
            const models::RepoPullId pull_id = **locked;
            judged = co_await judge_and_move(state, *session, req, pull_id);
            auto released = co_await intents::release_merge_lock(held, pull_id);
            if (!released)
                VOSKARN_ERROR("could not release the merge lock of pull_id={} error={}", pull_id.value, released.error().message());
        }
        if (!judged) co_return fail(std::move(judged.error()));
        switch (judged->stage) {
            case Stage::UpToDate: co_return co_await record_up_to_date(state, req, judged->outcome);
            case Stage::Moved: {
                MergedPull merged = std::move(*judged->merged);
                co_await drop_pull_head(state, req.target_repo, merged.pull);
                co_return merged;
            }
            case Stage::Settle: {
                auto settled = co_await settle_pull(state, req.target_repo, req.pull_number, Waiting::Wait);
                if (!settled) co_return fail(std::move(settled.error()));
                // The earlier merge reached the branch and is now recorded: this one has nothing left to do.
                if (**settled) co_return fail(already_merged());
                break;
            }
        }
    }
    co_return fail(already_merged());
}

asio::awaitable<void> settle_all_interrupted(const core::state::AppState& state) {
    constexpr std::int64_t kBatch = 1000;
    auto left = co_await intents::list(pg::Executor(state.db), kBatch);
    if (!left) {
        VOSKARN_ERROR("could not list interrupted merges error={}", left.error().message());
        co_return;
    }
    for (const auto& intent : *left) {
        auto repo = co_await models::repo::find_by_id(pg::Executor(state.db), intent.target_repo_id);
        if (!repo) {
            VOSKARN_ERROR("could not settle an interrupted merge pull_id={} error={}", intent.pull_id.value, repo.error().message());
            continue;
        }
        // A merge of the pull still moving its branch (another server's) is left to record itself.
        auto settled = co_await settle_pull(state, *repo, intent.pull_number, Waiting::IfFree);
        if (!settled)
            VOSKARN_ERROR("could not settle an interrupted merge pull_id={} error={}", intent.pull_id.value, settled.error().debug());
    }
}

void stop_after_branch_move(bool on) { stop_after_move.store(on); }

}  // namespace ops::pull_merge
