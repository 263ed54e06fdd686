/*
 * Merges a pull's source into its target branch in two stages: a plan resolves both commits,
 * chooses the mode and, where needed, writes the merge commit; the move then sets the branch to
 * the result. Planning does not touch the target branch, so a merge given up in between leaves it
 * unmoved. The move succeeds only while the branch still holds the commit the plan saw. Other
 * functions inspect a merge without writing a commit, test whether a branch holds a commit, and
 * count a pull's commits. Failures travel as PullMergeError values, and the calls block.
 */
#include "git/merge.hpp"

#include <set>

#include <git2/sys/index.h>

#include "base/unicode.hpp"
#include "core/ref_name.hpp"
#include "core/repo_dir.hpp"
#include "core/validation.hpp"
#include "git/ref_transaction.hpp"
#include "git/utils/pull_head.hpp"
#include "git/utils/revision.hpp"

namespace git::merge {

namespace {

using Kind = PullMergeError::Kind;

using IndexPtr = std::unique_ptr<git_index, Freer<git_index, git_index_free>>;
using ConflictIterPtr = std::unique_ptr<git_index_conflict_iterator, Freer<git_index_conflict_iterator, git_index_conflict_iterator_free>>;
using SignaturePtr = std::unique_ptr<git_signature, Freer<git_signature, git_signature_free>>;
using ConfigPtr = std::unique_ptr<git_config, Freer<git_config, git_config_free>>;
using ConfigEntryPtr = std::unique_ptr<git_config_entry, Freer<git_config_entry, git_config_entry_free>>;

std::unexpected<PullMergeError> fail(Kind k) { return std::unexpected(PullMergeError::of(k)); }

using core::validation::is_object_id;

// An expected id the caller sent. The faces refuse one of another shape before merging; should one get
// here, it matches no commit, so the merge stops rather than going on unguarded.
bool contradicts(const std::optional<std::string>& expected, const Oid& actual) {
    if (!expected) return false;
    auto want = Oid::from_hex(*expected);
    return !want || !(*want == actual);
}

// c_str() ends at the first NUL, so a name holding one would be checked only up to it; such a name
// is refused first.
bool valid_ref_name(const std::string& name) {
    if (name.find('\0') != std::string::npos) return false;
    int valid = 0;
    return git_reference_name_is_valid(&valid, name.c_str()) == 0 && valid;
}

// A branch or tag name, a full reference name or an object id; revision syntax (":/text", "~", "^", "@{")
// would let a stored text reach commits nobody named.
bool plain_revision(const std::string& text) {
    if (text.empty() || text.find('\0') != std::string::npos) return false;
    if (is_object_id(text)) return true;
    // A short name is checked as a branch: "main" becomes "refs/heads/main" and passes, while
    // "main~1" fails because "~" is not allowed in a reference name.
    return valid_ref_name(text.starts_with("refs/") ? text : "refs/heads/" + text);
}

bool has_object(git_repository* repo, const Oid& id) {
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) != 0) return false;
    OdbPtr odb(raw);
    return git_odb_exists(odb.get(), id.ptr()) == 1;
}

// Whether `ancestor` is in the history of `tip`; nothing when the history cannot be read.
std::optional<bool> reaches(git_repository* repo, const Oid& tip, const Oid& ancestor) {
    // libgit2 does not count a commit as its own descendant, so equal ids give false; callers
    // compare the ids before they ask.
    int rc = git_graph_descendant_of(repo, tip.ptr(), ancestor.ptr());
    if (rc < 0) return std::nullopt;
    return rc == 1;
}

void add_path(std::set<std::string>& out, const git_index_entry* entry) {
    // A side of a conflict is null when that side has no such file, as when it was deleted there.
    if (!entry || !entry->path || !*entry->path) return;
    out.insert(base::unicode::to_valid_utf8(entry->path));
}

// Every path the merge found in conflict, those it settled by itself included.
std::vector<std::string> conflict_paths(git_index* index) {
    // The set drops repeats, since ours and theirs often name one path, and gives the list a
    // stable sorted order.
    std::set<std::string> paths;
    git_index_conflict_iterator* raw = nullptr;
    if (git_index_conflict_iterator_new(&raw, index) == 0) {
        ConflictIterPtr it(raw);
        const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
        while (git_index_conflict_next(&ancestor, &ours, &theirs, it.get()) == 0) {
            add_path(paths, ours);
            add_path(paths, theirs);
        }
    }
    // These are the index's resolve-undo records, which stand apart from the open conflicts and so
    // need a pass of their own.
    for (size_t i = 0, n = git_index_reuc_entrycount(index); i < n; ++i) {
        const git_index_reuc_entry* e = git_index_reuc_get_byindex(index, i);
        if (e && e->path && *e->path) paths.insert(base::unicode::to_valid_utf8(e->path));
    }
    return {paths.begin(), paths.end()};
}

// Whether the merge looks for renames: merge.renames, else diff.renames, on when neither is set. A value
// that is not a boolean ("copies") still means on. The library itself reads the limit (merge.renameLimit,
// else diff.renameLimit) and the similarity threshold; nothing when the configuration cannot be read.
std::optional<bool> renames_configured(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) != 0) return std::nullopt;
    ConfigPtr cfg(raw);
    // The first key that is set decides: merge.renames = false turns renames off even when
    // diff.renames is true.
    for (const char* key : {"merge.renames", "diff.renames"}) {
        git_config_entry* entry_raw = nullptr;
        if (git_config_get_entry(&entry_raw, cfg.get(), key) != 0) continue;
        ConfigEntryPtr entry(entry_raw);
        int on = 1;
        if (git_config_parse_bool(&on, entry->value) != 0) return true;
        return on != 0;
    }
    return true;
}

// Merges the two commits in an in-memory index, then writes the tree and the commit to the target
// repository. No reference is touched; moving the branch is left to update_target_ref.
std::expected<Oid, PullMergeError> write_merge_commit(const PreparedPullMerge& p, const std::string& author_name,
                                                      const std::string& author_email, const std::optional<std::string>& message) {
    git_repository* repo = p.repo.get();
    git_commit *ours_raw = nullptr, *theirs_raw = nullptr;
    if (git_commit_lookup(&ours_raw, repo, p.target_commit.ptr()) != 0) return fail(Kind::Failed);
    CommitPtr ours(ours_raw);
    if (git_commit_lookup(&theirs_raw, repo, p.source_commit.ptr()) != 0) return fail(Kind::Failed);
    CommitPtr theirs(theirs_raw);

    git_merge_options opts = GIT_MERGE_OPTIONS_INIT;
    auto renames = renames_configured(repo);
    if (!renames) return fail(Kind::Failed);
    // The initializer has rename detection on, so the flag only ever needs clearing.
    if (!*renames) opts.flags &= ~static_cast<std::uint32_t>(GIT_MERGE_FIND_RENAMES);
    git_index* index_raw = nullptr;
    if (git_merge_commits(&index_raw, repo, ours.get(), theirs.get(), &opts) != 0) return fail(Kind::Failed);
    IndexPtr index(index_raw);
    // Tested before the tree is written, since an index with open conflicts cannot be written as a
    // tree.
    if (git_index_has_conflicts(index.get())) return std::unexpected(PullMergeError{Kind::Conflicts, conflict_paths(index.get())});

    git_oid tree_id;
    if (git_index_write_tree_to(&tree_id, index.get(), repo) != 0) return fail(Kind::Failed);
    git_tree* tree_raw = nullptr;
    if (git_tree_lookup(&tree_raw, repo, &tree_id) != 0) return fail(Kind::Failed);
    TreePtr tree(tree_raw);

    git_signature* sig_raw = nullptr;  // now, in whole seconds, at the server's UTC offset
    if (git_signature_now(&sig_raw, author_name.c_str(), author_email.c_str()) != 0) return fail(Kind::Failed);
    SignaturePtr sig(sig_raw);

    // An empty message that was given is kept; only a missing one is replaced, for example by
    // "Merge feature into main".
    std::string text = message ? *message : "Merge " + p.source_ref + " into " + p.target_ref;
    // The target comes first, so following first parents from the merge commit stays on the target
    // branch's own history.
    const git_commit* parents[] = {ours.get(), theirs.get()};
    git_oid commit_id;
    if (git_commit_create(&commit_id, repo, nullptr, sig.get(), sig.get(), nullptr, text.c_str(), tree.get(), 2, parents) != 0)
        return fail(Kind::Failed);
    return Oid(commit_id);
}

}  // namespace

std::string_view merge_mode_text(MergeMode mode) {
    switch (mode) {
        case MergeMode::FastForward: return "fast_forward";
        case MergeMode::MergeCommit: return "merge_commit";
        case MergeMode::AlreadyUpToDate: return "already_up_to_date";
    }
    return "already_up_to_date";
}

std::string PullMergeError::message() const {
    switch (kind) {
        case Kind::InvalidTargetRef: return "Target ref is not a valid branch reference.";
        case Kind::RefNotFound: return "Source or target ref could not be resolved.";
        case Kind::FastForwardRequired: return "Source and target branches have diverged and require a fast-forward merge.";
        case Kind::Conflicts: {
            std::string out = "Merge has unresolved file conflicts: ";
            for (size_t i = 0; i < paths.size(); ++i) {
                if (i) out += ", ";
                out += paths[i];
            }
            return out;
        }
        case Kind::Stale: return "Target ref has changed since the merge was initiated.";
        case Kind::Failed: return "Merge failed.";
        case Kind::NotLeased: return "The branch was not moved: this server's lease is not renewed.";
    }
    return "Merge failed.";
}

// Takes a short branch name or one under refs/heads/ and gives the full name with the commit it
// holds. "main" becomes "refs/heads/main"; "refs/tags/v1", "HEAD" and a bare object id are refused
// as InvalidTargetRef; a well-formed name with no such branch gives RefNotFound.
std::expected<std::pair<std::string, Oid>, PullMergeError> resolve_target_branch(git_repository* repo, std::string_view target_ref) {
    std::string full;
    if (target_ref.starts_with("refs/heads/")) {
        if (target_ref == "refs/heads/") return fail(Kind::InvalidTargetRef);
        full = std::string(target_ref);
    } else {
        if (target_ref.empty() || target_ref.starts_with("refs/") || target_ref == "HEAD" || is_object_id(target_ref) ||
            target_ref.find("..") != std::string_view::npos || target_ref.ends_with("/"))
            return fail(Kind::InvalidTargetRef);
        full = "refs/heads/" + std::string(target_ref);
        if (!valid_ref_name(full)) return fail(Kind::InvalidTargetRef);
    }
    // Only a name given with its prefix can still hold a NUL here, as valid_ref_name refused it in
    // a short one. It must go before c_str() would cut the name.
    if (full.find('\0') != std::string::npos) return fail(Kind::RefNotFound);
    // A branch is written only under a name every face accepts, whatever name a pull stored before the rule.
    if (!core::ref_name::is_valid_branch_name(std::string_view(full).substr(11))) return fail(Kind::InvalidTargetRef);
    git_reference* raw = nullptr;
    if (git_reference_lookup(&raw, repo, full.c_str()) != 0) return fail(Kind::RefNotFound);
    RefPtr ref(raw);
    const git_oid* target = git_reference_target(ref.get());
    if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT || !target) return fail(Kind::RefNotFound);
    git_object* obj_raw = nullptr;
    if (git_object_lookup(&obj_raw, repo, target, GIT_OBJECT_ANY) != 0) return fail(Kind::RefNotFound);
    ObjectPtr obj(obj_raw);
    // No peeling here, unlike for the source: a branch must hold the commit itself, not a tag that
    // leads to one.
    if (git_object_type(obj.get()) != GIT_OBJECT_COMMIT) return fail(Kind::RefNotFound);
    if (!valid_ref_name(full)) return fail(Kind::InvalidTargetRef);
    // `target` points into `ref`, so the id is copied out before `ref` is freed.
    return std::pair{full, Oid(*target)};
}

std::expected<void, PullMergeError> update_target_ref(const std::string& target_dir, git_repository* repo, const std::string& target_ref,
                                                      const std::string& full_ref, const Oid& old_id, const Oid& new_id) {
    // Written under the reference's lock and only while it still holds old_id: of two merges racing into one
    // branch, the later one fails here instead of overwriting the first. The lock is this server's, recorded
    // as a push's are, so that a merge killed while it holds it leaves nothing another server cannot take.
    const std::string commondir = git_repository_commondir(repo);
    RefTransaction tx(commondir, ref_lock_leftovers::spool_of(commondir));
    // A refused lock and a failed commit, other than one for the lease, both go on to the check
    // below, which finds the reason by reading the branch again.
    if (tx.lock_to_set(full_ref, new_id, old_id)) {
        auto committed = tx.commit();
        if (committed) return {};
        if (committed.error().unleased) return fail(Kind::NotLeased);
    }
    // Opened anew so that the branch is read as it is now. If it holds another commit than old_id,
    // the merge is Stale; if it is unchanged, gone or unreadable, the answer is Failed.
    auto fresh = open_bare(target_dir);
    if (!fresh) return fail(Kind::Failed);
    auto now = resolve_target_branch(fresh.get(), target_ref);
    if (now && !(now->second == old_id)) return fail(Kind::Stale);
    return fail(Kind::Failed);
}

// Works out what a merge needs without moving the branch: the source commit, its presence in the
// target repository, the target commit and the mode. The order matters: the expected source is
// checked before anything is fetched, and ancestry is asked only once both commits lie in one
// repository.
std::expected<PreparedPullMerge, PullMergeError> prepare_pull_merge(const std::filesystem::path& repos_dir, const models::Repo& target_repo,
                                                                    const std::string& target_ref, const models::Repo& source_side_repo,
                                                                    const std::string& source_ref,
                                                                    const std::optional<std::string>& expected_target_id,
                                                                    const std::optional<std::string>& expected_source_id,
                                                                    bool allow_merge_commit) {
    ensure_libgit2();
    std::string source_dir = core::repo_dir_path(repos_dir, source_side_repo.uuid).string();
    std::string target_dir = core::repo_dir_path(repos_dir, target_repo.uuid).string();

    Oid source_commit;
    {
        auto src = open_bare(source_dir);
        if (!src) return fail(Kind::Failed);
        git_object* raw = nullptr;
        // The name is tested first, as git_revparse_single would accept revision syntax.
        if (!plain_revision(source_ref) || git_revparse_single(&raw, src.get(), source_ref.c_str()) != 0) return fail(Kind::RefNotFound);
        ObjectPtr obj(raw);
        git_object* peeled_raw = nullptr;
        // Peeling lets an annotated tag serve as the source: it yields the commit the tag leads
        // to.
        if (git_object_peel(&peeled_raw, obj.get(), GIT_OBJECT_COMMIT) != 0) return fail(Kind::RefNotFound);
        ObjectPtr peeled(peeled_raw);
        source_commit = Oid(*git_object_id(peeled.get()));
    }
    if (contradicts(expected_source_id, source_commit)) return fail(Kind::Stale);

    auto repo = open_bare(target_dir);
    if (!repo) return fail(Kind::Failed);
    // Within one repository the commit is already there; from a fork it is fetched only when
    // missing.
    if (!has_object(repo.get(), source_commit)) {
        if (!utils::fetch_from_source(target_dir, source_dir, source_ref, source_commit)) return fail(Kind::Failed);
        repo = open_bare(target_dir);  // afresh, so that the fetched objects are seen
        if (!repo) return fail(Kind::Failed);
    }
    auto target = resolve_target_branch(repo.get(), target_ref);
    if (!target) return std::unexpected(target.error());
    auto [full_ref, target_commit] = *target;
    if (contradicts(expected_target_id, target_commit)) return fail(Kind::Stale);

    // With the history A-B-C, target B and source C give FastForward, and target C with source B
    // gives AlreadyUpToDate. If each side has a commit the other lacks, it is MergeCommit when
    // allowed and FastForwardRequired otherwise.
    MergeMode mode;
    if (source_commit == target_commit) {
        mode = MergeMode::AlreadyUpToDate;
    } else {
        auto ff = reaches(repo.get(), source_commit, target_commit);
        if (!ff) return fail(Kind::Failed);
        if (*ff) {
            mode = MergeMode::FastForward;
        } else {
            auto behind = reaches(repo.get(), target_commit, source_commit);
            if (!behind) return fail(Kind::Failed);
            if (*behind) mode = MergeMode::AlreadyUpToDate;
            else if (allow_merge_commit) mode = MergeMode::MergeCommit;
            else return fail(Kind::FastForwardRequired);
        }
    }
    return PreparedPullMerge{std::move(repo), target_dir, target_ref, full_ref, source_ref, source_commit, target_commit, mode};
}

std::expected<MergeInspection, PullMergeError> inspect_pull_merge(const std::filesystem::path& repos_dir, const models::Repo& target_repo,
                                                                  const std::string& target_ref, const models::Repo& source_side_repo,
                                                                  const std::string& source_ref, bool allow_merge_commit) {
    ensure_libgit2();
    {
        // The pull's own source text: only names a caller may give (see resolve_visible_name).
        auto src = open_bare(core::repo_dir_path(repos_dir, source_side_repo.uuid).string());
        if (!src || !utils::resolve_visible_name(src.get(), source_ref)) return fail(Kind::RefNotFound);
    }
    // With no expected ids the answer cannot be Stale. No merge commit is written and no branch
    // moves, but a source commit the target lacks is still fetched into it.
    auto p = prepare_pull_merge(repos_dir, target_repo, target_ref, source_side_repo, source_ref, std::nullopt, std::nullopt,
                                allow_merge_commit);
    if (!p) return std::unexpected(p.error());
    return MergeInspection{p->mode, p->source_commit, p->target_commit};
}

namespace {

// The merge of `req` worked out with the source ref resolved in `source_side`, its commit written.
std::expected<PlannedMerge, PullMergeError> plan_merge_blocking(const PullMergeRequest& req, const models::Repo& source_side,
                                                                const std::string& source_ref) {
    auto p = prepare_pull_merge(req.repos_dir, req.target_repo, req.target_ref, source_side, source_ref, req.expected_target_id,
                                req.expected_source_id, req.allow_merge_commit);
    if (!p) return std::unexpected(p.error());
    // The target commit fills both the before and the result id, so AlreadyUpToDate needs no
    // change in the switch.
    PlannedMerge planned{{p->mode, p->source_commit, p->target_commit, p->target_commit}, p->target_dir, p->target_ref, p->target_full_ref};
    switch (p->mode) {
        case MergeMode::AlreadyUpToDate: break;
        case MergeMode::FastForward: planned.outcome.result_commit = p->source_commit; break;
        case MergeMode::MergeCommit: {
            // The commit is written while planning, before the branch is locked, so the lock is
            // not held during the merge work.
            auto commit = write_merge_commit(*p, req.author_name, req.author_email, req.message);
            if (!commit) return std::unexpected(commit.error());
            planned.outcome.result_commit = *commit;
            break;
        }
    }
    return planned;
}

// The planned merge carried out: the branch moved, unless there was nothing to move.
std::expected<PullMergeOutcome, PullMergeError> carried_out(const std::expected<PlannedMerge, PullMergeError>& planned);

}  // namespace

std::expected<void, PullMergeError> move_target_branch(const PlannedMerge& planned) {
    // Success without opening the repository or checking that the branch still stands where the
    // plan saw it.
    if (planned.outcome.mode == MergeMode::AlreadyUpToDate) return {};
    ensure_libgit2();
    auto repo = open_bare(planned.target_dir);
    if (!repo) return fail(Kind::Failed);
    // The commit seen at planning is passed as the guard: if the branch has moved since, the move
    // fails as Stale rather than dropping the newer commits.
    return update_target_ref(planned.target_dir, repo.get(), planned.target_ref, planned.target_full_ref,
                             planned.outcome.target_commit_before, planned.outcome.result_commit);
}

std::expected<PullMergeOutcome, PullMergeError> merge_pull_blocking(const std::filesystem::path& repos_dir, const models::Repo& target_repo,
                                                                    const std::string& target_ref, const models::Repo& source_side_repo,
                                                                    const std::string& source_ref, const std::string& author_name,
                                                                    const std::string& author_email,
                                                                    const std::optional<std::string>& expected_target_id,
                                                                    const std::optional<std::string>& expected_source_id,
                                                                    const std::optional<std::string>& message, bool allow_merge_commit) {
    // The 0 takes the place of the pull number, which plan_merge_blocking does not read; the
    // source is resolved directly in the given repository, with no hidden head synced.
    const PullMergeRequest req{repos_dir,   target_repo,  source_side_repo,   target_ref,         source_ref, 0,
                               author_name, author_email, expected_target_id, expected_source_id, message,    allow_merge_commit};
    return carried_out(plan_merge_blocking(req, source_side_repo, source_ref));
}

std::expected<PlannedMerge, PullMergeError> plan_merge_task(const PullMergeRequest& req) {
    ensure_libgit2();
    const models::Repo* source_side = &req.source_repo;
    std::string source_ref = req.source_ref;
    if (req.source_repo.id != req.target_repo.id) {
        // A fork's source is first synced to the pull's hidden head in the target repository; the
        // merge then reads that name from the target, so both sides come from one repository.
        auto synced = utils::sync_pull_head_ref(req.repos_dir, req.target_repo, req.source_repo, req.source_ref, req.pull_number);
        if (!synced) return fail(synced.error() == utils::PullRefError::SourceRefNotFound ? Kind::RefNotFound : Kind::Failed);
        source_ref = synced->name;
        source_side = &req.target_repo;
    } else {
        auto repo = open_bare(core::repo_dir_path(req.repos_dir, req.target_repo.uuid).string());
        if (!repo) return fail(Kind::Failed);
        if (!utils::resolve_visible_name(repo.get(), req.source_ref)) return fail(Kind::RefNotFound);
    }
    return plan_merge_blocking(req, *source_side, source_ref);
}

// Plans and moves in one call; a caller that must act between the two can use plan_merge_task and
// move_target_branch instead.
std::expected<PullMergeOutcome, PullMergeError> run_merge_task(const PullMergeRequest& req) { return carried_out(plan_merge_task(req)); }

namespace {

std::expected<PullMergeOutcome, PullMergeError> carried_out(const std::expected<PlannedMerge, PullMergeError>& planned) {
    if (!planned) return std::unexpected(planned.error());
    auto moved = move_target_branch(*planned);
    if (!moved) return std::unexpected(moved.error());
    return planned->outcome;
}

}  // namespace

std::expected<BranchHolds, PullMergeError> branch_holds_commit(const std::filesystem::path& repos_dir, const models::Repo& repo,
                                                               const std::string& target_ref, const Oid& commit) {
    ensure_libgit2();
    auto opened = open_bare(core::repo_dir_path(repos_dir, repo.uuid).string());
    if (!opened) return fail(Kind::Failed);
    auto branch = resolve_target_branch(opened.get(), target_ref);
    if (!branch) {
        // A missing branch holds nothing, which is an answer and not a failure; the second field
        // then keeps its default. A name that is no valid branch stays an error.
        if (branch.error().kind == Kind::RefNotFound) return BranchHolds{false, {}};
        return std::unexpected(branch.error());
    }
    BranchHolds out{false, branch->second};
    if (branch->second == commit) {
        out.holds = true;
        return out;
    }
    // A commit the repository does not have was never written here, so no branch can hold it.
    if (!has_object(opened.get(), commit)) return out;
    // The presence check above matters: libgit2 fails on a commit it cannot find, which would turn
    // a plain no into Failed.
    auto reached = reaches(opened.get(), branch->second, commit);
    if (!reached) return fail(Kind::Failed);
    out.holds = *reached;
    return out;
}

// Counts the commits reachable from the source but not from the target, only as far as needed to
// tell none, one or more. In A-B-C-D with the source at D and the target at C, the walk gives D
// alone and the answer is 1; with the target at B, D and C make it more_than_one.
CommitCount count_pull_commits_blocking(const std::filesystem::path& repos_dir, const models::Repo& target_repo, const Oid& source_commit,
                                        const Oid& target_commit) {
    ensure_libgit2();
    auto repo = open_bare(core::repo_dir_path(repos_dir, target_repo.uuid).string());
    if (!repo) return CommitCount::unavailable();
    // A walk that cannot be started visits no commit.
    git_revwalk* raw = nullptr;
    if (git_revwalk_new(&raw, repo.get()) != 0) return CommitCount::exactly(0);
    RevwalkPtr walk(raw);
    if (git_revwalk_push(walk.get(), source_commit.ptr()) != 0 || git_revwalk_hide(walk.get(), target_commit.ptr()) != 0)
        return CommitCount::exactly(0);
    int seen = 0;
    // Counted over the whole walk and not reset by a readable commit: 64 failures are passed over,
    // the 65th makes the count unavailable.
    int errors = 0;
    git_oid id;
    for (;;) {
        int rc = git_revwalk_next(&id, walk.get());
        if (rc == GIT_ITEROVER) break;
        if (rc != 0) {
            // An unreadable item is passed over and the walk goes on, unless it keeps failing in place.
            if (++errors > 64) return CommitCount::unavailable();
            continue;
        }
        // Ends at the second commit, so a long history is not walked in full; the final return
        // thus sees only 0 or 1.
        if (++seen == 2) return CommitCount::more_than_one();
    }
    return CommitCount::exactly(seen);
}

}  // namespace git::merge
