/*
 * Finds open pulls whose source commit is already in the history of their target branch and
 * records them as merged. reconcile_pulls loads the actor and the repositories, then goes through
 * them one at a time: reconcile_repo lists the target branches, reconcile_group has
 * find_merged_pulls read the Git history on the blocking pool, and record_one writes each match in
 * a transaction of its own. Counts in the shared Run collects the results for the closing summary.
 * A failed scan or pull is counted and the run goes on; a failed database listing ends it.
 */
#include "adm/reconcile_pulls.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "adm/active_repos.hpp"
#include "adm/repo_targets.hpp"
#include "db/repo_pull_merge_intent.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "db/repo_pull_merged.hpp"
#include "events/merged_pull.hpp"
#include "core/repo_dir.hpp"
#include "git/libgit2.hpp"
#include "git/utils/pull_head.hpp"
#include "git/utils/revision.hpp"
#include "runtime/runtime.hpp"
#include "pg/pool.hpp"

namespace adm::reconcile_pulls {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kOpenFailed = "failed to open target repository";
constexpr std::string_view kWalkFailed = "failed to walk history";

// Any failure comes back as nothing, so a name that does not exist and an object that cannot be
// read look the same to the caller.
std::optional<git::Oid> resolve(git_repository* repo, const std::string& name) {
    git_object* raw = nullptr;
    if (git_revparse_single(&raw, repo, name.c_str()) != 0) return std::nullopt;
    git::ObjectPtr object(raw);
    return git::Oid(*git_object_id(object.get()));
}

// Whether `wanted` is among the commits reachable from `tip` through all parents; nothing when the history
// cannot be read. Every commit is visited until one matches, so a broken ancestry fails the walk rather than
// passing for "not merged".
std::optional<bool> reaches(git_repository* repo, const git::Oid& tip, const git::Oid& wanted) {
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo) != 0) return std::nullopt;
    git::RevwalkPtr walk(raw);
    if (git_revwalk_push(walk.get(), tip.ptr()) != 0) return std::nullopt;
    git_oid id;
    for (;;) {
        int rc = git_revwalk_next(&id, walk.get());
        // The end of the walk is the one outcome that proves the commit is not there; other codes
        // mean that the answer is unknown.
        if (rc == GIT_ITEROVER) return false;
        if (rc != 0) return std::nullopt;
        if (git_oid_equal(&id, wanted.ptr())) return true;
    }
}

// inspected counts target branches, matched and reconciled count pulls, and failed counts both
// kinds. matched can exceed reconciled plus failed, since record_one drops a pull that changed in
// the meantime and a dry run records nothing.
struct Counts {
    std::int32_t inspected = 0;
    std::int32_t matched = 0;
    std::int32_t reconciled = 0;
    std::int32_t failed = 0;
};

// Everything one run needs while it walks the repositories.
struct Run {
    // The references point at what reconcile_pulls holds in its frame or was given, so a Run must
    // not outlive that call.
    pg::Pool& pool;
    const std::filesystem::path& repos_dir;
    const models::User& actor;
    bool dry_run;
    Counts counts;
};

awaitable<AdmResult<std::vector<models::Repo>>> load_repos(pg::Pool& pool, const std::filesystem::path& repos_dir,
                                                           const std::vector<std::string>& values, bool all) {
    if (all) co_return co_await active_repos::list_all(pool);
    auto targets = co_await repo_targets::resolve_repo_targets(pool, repos_dir, values);
    if (!targets) co_return std::unexpected(targets.error());
    std::vector<models::Repo> repos;
    for (const auto& target : *targets) {
        auto repo = co_await models::repo::find_by_uuid(pg::Executor(pool), target.uuid);
        if (!repo) co_return std::unexpected(from_db(repo.error()).context(fmt::format("load repository {}", target.uuid.to_string())));
        repos.push_back(std::move(*repo));
    }
    co_return repos;
}

// Failures are reported through the counts and standard error instead of a return value, so the
// caller goes on to the next match. Every return before the commit leaves the pull as it was.
awaitable<void> record_one(Run& run, const models::Repo& repo, const std::optional<models::Team>& team, const std::string& target_ref,
                           const MergedPullMatch& match) {
    std::string uuid = repo.uuid.to_string();
    auto fail = [&](const char* step, const std::string& text) {
        ++run.counts.failed;
        fmt::print(stderr, "{}#{}: {}: {}\n", uuid, match.number, step, text);
    };
    auto tx = co_await pg::Executor(run.pool).begin();
    if (!tx) co_return fail("begin transaction", tx.error().message);
    // The lock has to come before the two checks below: until the transaction ends nobody else can
    // change the row, so what they find still holds when the merge is written.
    auto locked = co_await models::repo_pull::find_by_number_for_update(*tx, repo.id, match.number);
    if (!locked) co_return fail("lock pull", locked.error().message());
    // The server may have merged, closed, retargeted or re-sourced the pull since the history was read; the
    // locked row decides, silently.
    if (!models::repo_pull::still_as_detected(*locked, target_ref, match.source_repo_id, match.source_ref)) co_return;
    // A merge of this pull in the server that moved the branch and was cut off before recording it is the
    // server's to record, as that merge with its own merge commit (at its start or its next touch of the pull).
    auto left = co_await models::repo_pull_merge_intent::list_for_pull(pg::Executor(*tx), locked->id);
    if (!left) co_return fail("read merge intents", left.error().message());
    if (!left->empty()) co_return;
    // The tip before the merge is not known to a reading of the history. Named, not a temporary of the
    // awaited call: g++ 12 destroys such a temporary twice.
    const models::RepoPullMerge merge{.by = run.actor.id,
                                      .merge_commit_oid = match.target_oid,
                                      .source_oid = match.source_oid,
                                      .target_oid_before = std::nullopt,
                                      .origin = models::RepoPullMergeOrigin::Indirect};
    auto recorded = co_await models::repo_pull::mark_merged(pg::Executor(*tx), locked->id, merge);
    if (!recorded) co_return fail("finalize pull", recorded.error().message());
    std::optional<models::TeamSlug> team_slug;
    if (team) team_slug = team->slug;
    // The event goes into the transaction of the merge, so a pull cannot end up merged without its
    // event, or the other way round.
    auto stored =
        co_await models::event::insert_event(pg::Executor(*tx), event_emit::pull_merged_event(run.actor, repo, *recorded, team_slug));
    if (!stored) co_return fail("finalize pull", stored.error().message());
    auto committed = co_await tx->commit();
    if (!committed) co_return fail("commit pull", committed.error().message);
    // Counted and printed only after the commit, so an output line stands for a stored merge.
    ++run.counts.reconciled;
    const models::RepoPull& pull = *recorded;
    fmt::print(stdout, "reconciled\t{}\t{}\t{}\t{}\n", uuid, pull.number, match.source_oid, match.target_oid);
    // Source and target in the same repository means an ordinary branch, which stays.
    if (pull.source_repo_id == pull.target_repo_id) co_return;

    // A pull from another repository kept its source in a hidden head of this one; the merge made it useless.
    std::filesystem::path repos_dir = run.repos_dir;
    models::Repo copy = repo;
    std::int32_t number = pull.number;
    bool deleted = false;
    // The merge is already committed, so a failure here costs only a warning: it does not count as
    // failed and does not change the result of the run. A thrown exception and a returned error
    // end in the same message.
    try {
        auto remove = [&] { return git::utils::delete_pull_head_ref(repos_dir, copy, number); };
        auto removed = co_await runtime::run_blocking(remove);
        deleted = removed.has_value();
    } catch (const std::exception&) {}
    if (!deleted) fmt::print(stderr, "{}#{}: delete hidden pull ref: repo_pull_ref_failed\n", uuid, number);
}

// One (repository, target branch text) group. A failure that ends the whole run comes back as the error.
awaitable<AdmResult<>> reconcile_group(Run& run, const models::Repo& repo, const std::optional<models::Team>& team,
                                       const std::string& target_ref) {
    ++run.counts.inspected;
    std::string uuid = repo.uuid.to_string();
    auto pulls = co_await models::repo_pull::list_open_by_target_ref(pg::Executor(run.pool), repo.id, target_ref);
    if (!pulls)
        co_return std::unexpected(from_db(pulls.error()).context(fmt::format("list active pulls targeting {}:{}", uuid, target_ref)));

    std::expected<std::vector<MergedPullMatch>, std::string> matches;
    try {
        models::Repo copy = repo;
        std::filesystem::path repos_dir = run.repos_dir;
        std::string name = "refs/heads/" + target_ref;
        // The lambda refers to locals of this coroutine, which stay in place because the coroutine
        // waits for the result. pulls is moved out by the call, so check can run only once.
        auto check = [&] { return find_merged_pulls(copy, repos_dir, std::move(*pulls), name); };
        matches = co_await runtime::run_blocking(check);
    } catch (const std::exception& e) {
        ++run.counts.failed;
        fmt::print(stderr, "{}:{}: join Git scan task: {}\n", uuid, target_ref, e.what());
        co_return AdmResult<>{};
    }
    if (!matches) {
        ++run.counts.failed;
        fmt::print(stderr, "{}:{}: {}\n", uuid, target_ref, matches.error());
        co_return AdmResult<>{};
    }
    for (const auto& match : *matches) {
        ++run.counts.matched;
        // The dry run reports what the Git history says without locking the row, so a real run may
        // record fewer pulls than were listed here.
        if (run.dry_run) {
            fmt::print(stdout, "would-reconcile\t{}\t{}\t{}\t{}\n", uuid, match.number, match.source_oid, match.target_oid);
            continue;
        }
        co_await record_one(run, repo, team, target_ref, match);
    }
    co_return AdmResult<>{};
}

awaitable<AdmResult<>> reconcile_repo(Run& run, const models::Repo& repo) {
    std::string uuid = repo.uuid.to_string();
    std::optional<models::Team> team;
    // Only the team's slug is needed later, for the event; the team is loaded once per repository
    // instead of once per pull.
    if (repo.team_id) {
        auto loaded = co_await models::team::find_by_id(pg::Executor(run.pool), *repo.team_id);
        if (!loaded) co_return std::unexpected(from_db(loaded.error()).context(fmt::format("load team for repository {}", uuid)));
        team = std::move(*loaded);
    }
    auto refs = co_await models::repo_pull::list_open_target_refs(pg::Executor(run.pool), repo.id);
    if (!refs) co_return std::unexpected(from_db(refs.error()).context(fmt::format("list active pull targets for repository {}", uuid)));
    for (const auto& target_ref : *refs)
        if (auto done = co_await reconcile_group(run, repo, team, target_ref); !done) co_return done;
    co_return AdmResult<>{};
}

}  // namespace

std::expected<std::vector<MergedPullMatch>, std::string> find_merged_pulls(models::Repo repo, std::filesystem::path repos_dir,
                                                                           std::vector<models::RepoPull> pulls,
                                                                           std::string target_ref_name) {
    auto r = git::open_bare(core::repo_dir_path(repos_dir, repo.uuid).string());
    if (!r) return std::unexpected(std::string(kOpenFailed));
    auto tip = resolve(r.get(), target_ref_name);
    if (!tip) return std::unexpected(std::string(git::utils::kObjectNotFound));
    std::string target_oid = tip->hex();

    std::vector<MergedPullMatch> found;
    for (const auto& pull : pulls) {
        // A pull from another repository is read through the hidden head this repository keeps for it; the
        // other repository is never opened.
        std::string source_name =
            pull.source_repo_id == repo.id ? "refs/heads/" + pull.source_ref : git::utils::pull_head_ref_name(pull.number);
        auto source = resolve(r.get(), source_name);
        if (!source) continue;
        // Equal ids save the walk. Take a branch with commits A, B, C and C as its tip: a pull at
        // C matches here, one at A matches after the walk, and one at a commit D made on top of C
        // does not match.
        bool merged = *source == *tip;
        if (!merged) {
            auto reached = reaches(r.get(), *tip, *source);
            // One unreadable history fails the whole check and drops the matches already found, so
            // nothing of this branch is recorded from a partial reading.
            if (!reached) return std::unexpected(std::string(kWalkFailed));
            merged = *reached;
        }
        if (merged) found.push_back({pull.source_ref, source->hex(), target_oid, pull.source_repo_id, pull.number});
    }
    return found;
}

awaitable<AdmResult<>> reconcile_pulls(pg::Pool& pool, const std::filesystem::path& repos_dir, const std::vector<std::string>& repos,
                                       const std::string& actor, bool all, bool dry_run) {
    auto user = co_await models::user::find_by_username(pg::Executor(pool), actor);
    if (!user) co_return std::unexpected(from_db(user.error()).context(fmt::format("load reconciliation actor {}", actor)));
    // Checked before a repository is loaded, because the actor is written as the merger of the
    // pulls that follow.
    if (!user->is_active.value) co_return std::unexpected(AdmError(fmt::format("reconciliation actor {} is inactive", actor)));

    auto list = co_await load_repos(pool, repos_dir, repos, all);
    if (!list) co_return std::unexpected(list.error());

    Run run{pool, repos_dir, *user, dry_run, {}};
    // An error here returns past the summary; merges committed up to then stay.
    for (const auto& repo : *list)
        if (auto done = co_await reconcile_repo(run, repo); !done) co_return done;

    const Counts& c = run.counts;
    fmt::print(stderr, "pull reconciliation summary: inspected={} matched={} reconciled={} failed={} dry_run={}\n", c.inspected, c.matched,
               c.reconciled, c.failed, dry_run);
    // Failures turn the whole command into an error even when other pulls were recorded; those
    // stay recorded.
    if (c.failed > 0) co_return std::unexpected(AdmError(fmt::format("failed to reconcile {} pull target groups or pulls", c.failed)));
    co_return AdmResult<>{};
}

}  // namespace adm::reconcile_pulls
