// The in-product merge on real bare repositories made with the git client, checked afterwards with git.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "core/repo_dir.hpp"
#include "git/merge.hpp"
#include "git/utils/pull_head.hpp"
#include "vtest/git_cli.hpp"

namespace {

using namespace vtest::git_cli;
using git::merge::CommitCount;
using git::merge::MergeMode;
using git::merge::PullMergeError;
using vtest::TempDir;
using Kind = git::merge::PullMergeError::Kind;

// Builds a bare target repository and a separate work tree for a test, shapes branch histories in
// the work tree, and pushes them to the bare side as the state the merge code sees. Tests then
// call the merge entry points and read the outcome back from the bare repository with git. A
// branch has to be pushed before a merge can find it. A merge moves refs in the bare repository
// alone, so the work tree's own main stays where the last local commit left it. Refusal tests
// compare tips, and sometimes commit counts, to show that nothing moved.
class Merge : public ::testing::Test {
protected:
    TempDir tmp;
    // The order of these fields matters, because members initialize in declaration order: repos
    // needs tmp, make_repo reads repos, and dir needs the uuid that make_repo put in target.
    std::filesystem::path repos = tmp / "repos";
    models::Repo target = make_repo(1);
    std::string dir = core::repo_dir_path(repos, target.uuid).string();
    std::string work = tmp / "work";

    // Runs inside a member initializer for target, so it may use tmp and repos but not dir or
    // work, which are still unconstructed then. The directory comes from the uuid, not from the
    // id, and -b main fixes the initial branch whatever the machine's git configuration says.
    models::Repo make_repo(std::int64_t id) {
        models::Repo r;
        r.id = models::RepoId{id};
        r.uuid = *base::uuid::new_v4();
        r.default_branch = "main";
        std::string d = core::repo_dir_path(repos, r.uuid).string();
        sh("mkdir -p " + quote(d) + " && git init -q --bare -b main " + quote(d));
        return r;
    }

    void SetUp() override {
        sh("git init -q -b main " + quote(work) + " && " + g() + "remote add origin " + quote(dir));
        commit("a.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\n", "base");
        sh(g() + "push -q origin main");
    }

    // The trailing space lets callers append the subcommand directly.
    std::string g() const { return "git -C " + quote(work) + " "; }

    // Replaces the whole file with body, byte for byte, and commits on whichever branch is checked
    // out, so callers switch branches first. Nothing is pushed. Two commits in a row to one file
    // need different bodies, or git has nothing to commit.
    std::string commit(const std::string& file, const std::string& body, const std::string& msg) {
        sh("printf '%s' " + quote(body) + " > " + quote(work + "/" + file));
        sh(g() + "add -A && " + g() + "commit -q -m " + quote(msg));
        return rev(work, "HEAD");
    }

    // feature branches off main's current tip in the work tree.
    void branch(const std::string& name, const std::string& from = "main") { sh(g() + "checkout -q -B " + name + " " + from); }
    // Forced, so a branch that was recreated from another start point replaces the pushed one.
    void push(const std::string& name) { sh(g() + "push -q -f origin " + name); }
    // Reads the bare repository, so it shows what was pushed or merged and not what the work tree
    // holds.
    std::string tip(const std::string& ref) { return rev(dir, ref); }
    // Counts commits reachable from any ref, each once. A fast-forward between pushed branches
    // therefore leaves the number unchanged, while a merge commit on main raises it by one.
    int commit_count() { return std::stoi(sh("git -C " + quote(dir) + " rev-list --all --count")); }

    // Passes target as both repositories, which makes this a pull within one repository. The
    // target ref comes before the source ref, and allow says whether diverged branches may get a
    // merge commit.
    auto merge(const std::string& target_ref, const std::string& source_ref, bool allow = true,
               std::optional<std::string> expected_target = std::nullopt, std::optional<std::string> expected_source = std::nullopt,
               std::optional<std::string> message = std::nullopt) {
        return git::merge::merge_pull_blocking(repos, target, target_ref, target, source_ref, "alice", "alice@example.org", expected_target,
                                               expected_source, message, allow);
    }
};

TEST_F(Merge, FastForwardMovesTheBranchWithoutANewCommit) {
    std::string base = tip("main");
    branch("feature");
    commit("b.txt", "b\n", "b1");
    std::string head = commit("b.txt", "b\nb\n", "b2");
    push("feature");
    // Taken after the push, so b1 and b2 are already counted and an equal number afterwards means
    // the merge added no commit.
    int before = commit_count();
    auto out = merge("main", "feature");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->mode, MergeMode::FastForward);
    EXPECT_EQ(out->target_commit_before.hex(), base);
    EXPECT_EQ(out->source_commit.hex(), head);
    EXPECT_EQ(out->result_commit.hex(), head);
    EXPECT_EQ(tip("refs/heads/main"), head);
    EXPECT_EQ(commit_count(), before);
    sh("git -C " + quote(dir) + " fsck --strict --no-dangling");
}

TEST_F(Merge, NothingToDoWhenTheSourceIsAlreadyContained) {
    std::string base = tip("main");
    branch("same");
    push("same");
    branch("main");
    // "same" was pushed at the base commit, so this commit on main puts it one behind and makes it
    // an ancestor of the target.
    std::string ahead = commit("c.txt", "c\n", "ahead");
    push("main");
    // "same" is behind main now; and main against itself.
    for (const char* source : {"same", "main"}) {
        auto out = merge("main", source);
        ASSERT_TRUE(out) << source << ": " << out.error().message();
        EXPECT_EQ(out->mode, MergeMode::AlreadyUpToDate) << source;
        EXPECT_EQ(out->result_commit.hex(), ahead) << source;
        EXPECT_EQ(out->target_commit_before.hex(), ahead) << source;
    }
    // The reported source commit is the source's own tip, here the older base, even though the
    // result is main's tip.
    EXPECT_EQ(merge("main", "same")->source_commit.hex(), base);
    EXPECT_EQ(tip("refs/heads/main"), ahead);
}

TEST_F(Merge, DivergedBranchesGetAMergeCommitTargetFirst) {
    branch("feature");
    std::string theirs = commit("b.txt", "b\n", "feature work");
    push("feature");
    branch("main");
    std::string ours = commit("c.txt", "c\n", "main work");
    push("main");

    // Refused without touching anything when a fast-forward is required.
    int before = commit_count();
    // With allow false, the same two branches that merge further down are refused, which shows
    // that the flag decides and not the content.
    auto refused = merge("main", "feature", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::FastForwardRequired);
    EXPECT_EQ(refused.error().message(), "Source and target branches have diverged and require a fast-forward merge.");
    EXPECT_EQ(tip("main"), ours);
    EXPECT_EQ(commit_count(), before);

    auto out = merge("main", "feature");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->mode, MergeMode::MergeCommit);
    std::string m = tip("refs/heads/main");
    EXPECT_EQ(out->result_commit.hex(), m);
    // %P prints the parents in stored order, so the target's old tip must come first to keep
    // main's first-parent history on main. Author and committer are both the user passed in, not
    // the git identity of the machine.
    EXPECT_EQ(sh("git -C " + quote(dir) + " log -1 --format=%P%n%an%n%ae%n%cn%n%ce%n%B " + m),
              ours + " " + theirs + "\nalice\nalice@example.org\nalice\nalice@example.org\nMerge feature into main\n");
    EXPECT_EQ(sh("git -C " + quote(dir) + " ls-tree --name-only " + m), "a.txt\nb.txt\nc.txt\n");

    // A given message is used as it is.
    branch("feature2", "main~1");
    // The merge above moved main in the bare repository only. Here main~1 is still the base
    // commit, so feature2 diverges from the merged main and needs a merge commit of its own.
    commit("d.txt", "d\n", "more");
    push("feature2");
    auto custom = merge("refs/heads/main", "feature2", true, std::nullopt, std::nullopt, std::string("  Custom\n\n"));
    ASSERT_TRUE(custom) << custom.error().message();
    // Reads the raw commit object and lets sed drop everything up to the first empty line, which
    // ends the headers. What remains is the stored message, with its leading spaces and trailing
    // blank line intact.
    EXPECT_EQ(sh("git -C " + quote(dir) + " cat-file commit main | sed '1,/^$/d'"), "  Custom\n\n");
    sh("git -C " + quote(dir) + " fsck --strict");
}

TEST_F(Merge, ConflictsListEveryPathOnceAndWriteNothing) {
    branch("feature");
    commit("a.txt", "ONE\ntwo\nthree\nfour\nfive\nsix\nSEVEN-theirs\n", "theirs");
    commit("x.txt", "theirs\n", "theirs x");
    push("feature");
    branch("main");
    // a.txt: line 1 changed by one side only and line 7 by both: git settles nothing there.
    // x.txt: added on both sides with different content.
    commit("a.txt", "one\ntwo\nthree\nfour\nfive\nsix\nSEVEN-ours\n", "ours");
    std::string ours = commit("x.txt", "ours\n", "ours x");
    push("main");
    int before = commit_count();
    auto out = merge("main", "feature");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, Kind::Conflicts);
    // The a.txt entry appears once although two of its lines were changed, and the comparison also
    // fixes the order of the paths.
    EXPECT_EQ(out.error().paths, (std::vector<std::string>{"a.txt", "x.txt"}));
    EXPECT_EQ(out.error().message(), "Merge has unresolved file conflicts: a.txt, x.txt");
    EXPECT_EQ(tip("main"), ours);
    EXPECT_EQ(commit_count(), before);
}

TEST_F(Merge, ConflictsNameFilesTheMergeSettledByItself) {
    std::string body;
    // Thirty unchanged lines keep the addition at the top and the one at the bottom from touching,
    // so m.txt has no conflict of its own.
    for (int i = 0; i < 30; ++i) body += "line " + std::to_string(i) + "\n";
    commit("m.txt", body, "m base");
    push("main");
    branch("feature");
    commit("m.txt", "top-theirs\n" + body, "theirs m");
    commit("z.txt", "theirs\n", "theirs z");
    push("feature");
    branch("main");
    commit("m.txt", body + "bottom-ours\n", "ours m");  // merges cleanly with the other side's change
    commit("z.txt", "ours\n", "ours z");
    push("main");
    auto out = merge("main", "feature");
    ASSERT_FALSE(out);
    // The conflict in z.txt alone stops the merge, yet m.txt is listed too because both sides
    // changed it and its content had to be merged.
    EXPECT_EQ(out.error().paths, (std::vector<std::string>{"m.txt", "z.txt"}));
}

TEST_F(Merge, RenameDetectionFollowsTheTargetRepositoryConfiguration) {
    // One side renames a.txt, the other edits it: found as a rename, the edit lands in the renamed file;
    // without rename detection it is an edit of a deleted file, which no merge settles.
    branch("feature");
    sh(g() + "mv a.txt renamed.txt && " + g() + "commit -q -m rename");
    push("feature");
    branch("main");
    std::string ours = commit("a.txt", "ONE\ntwo\nthree\nfour\nfive\nsix\nseven\n", "edit");
    push("main");
    // The rows fix the precedence: merge.renames wins when set, diff.renames counts when it is
    // not, and with neither set renames are found. The value "copies" counts as on.
    struct Case {
        std::string config;  // key=value settings in the target repository
        bool renames;
    } cases[] = {
        {"", true},
        {"merge.renames=false", false},
        {"diff.renames=false", false},
        {"diff.renames=copies", true},
        {"diff.renames=false merge.renames=true", true},
        {"diff.renames=true merge.renames=false", false},
    };
    std::string cfg = "git -C " + quote(dir) + " config ";
    for (const auto& c : cases) {
        // Unsetting a key that is absent makes git config exit with an error, so the group ends in
        // true. Clearing both keys keeps one case's settings out of the next.
        sh("(" + cfg + "--unset merge.renames; " + cfg + "--unset diff.renames; true)");
        std::istringstream settings(c.config);
        // Splits on whitespace, then at the first "=": "merge.renames=false" becomes "config
        // merge.renames false". An empty config runs no command and tests the defaults.
        for (std::string kv; settings >> kv;) sh(cfg + kv.substr(0, kv.find('=')) + " " + kv.substr(kv.find('=') + 1));
        auto out = merge("main", "feature");
        if (c.renames) {
            ASSERT_TRUE(out) << "[" << c.config << "] " << out.error().message();
            EXPECT_EQ(sh("git -C " + quote(dir) + " show main:renamed.txt | head -1"), "ONE\n") << c.config;
            // Uses run because a non-zero status is the expected result here: cat-file -e fails
            // when main no longer has a.txt.
            EXPECT_NE(run("git -C " + quote(dir) + " cat-file -e main:a.txt").status, 0) << c.config;
            // Puts main back on the edit commit so the next case meets diverged branches again;
            // otherwise feature would already be contained.
            sh("git -C " + quote(dir) + " update-ref refs/heads/main " + ours);
        } else {
            ASSERT_FALSE(out) << c.config;
            EXPECT_EQ(out.error().kind, Kind::Conflicts) << c.config;
            EXPECT_EQ(out.error().paths, std::vector<std::string>{"a.txt"}) << c.config;
            EXPECT_EQ(tip("main"), ours) << c.config;
        }
    }
}

TEST_F(Merge, TargetRefsAreJudgedBeforeAnyLookup) {
    branch("feature");
    commit("b.txt", "b\n", "b");
    push("feature");
    sh("git -C " + quote(dir) + " tag v1 main && git -C " + quote(dir) + " symbolic-ref refs/heads/alias refs/heads/main");
    // An empty error means the name must resolve. The Invalid rows fail on the form of the name,
    // even where the object exists, as with the tag v1 and main's own commit id; the RefNotFound
    // rows are well formed but lead to no direct branch.
    struct Case {
        std::string target;
        std::optional<Kind> error;
    } cases[] = {
        {"refs/heads/", Kind::InvalidTargetRef},
        {"HEAD", Kind::InvalidTargetRef},
        {"refs/tags/v1", Kind::InvalidTargetRef},
        {"refs/pulls/1/head", Kind::InvalidTargetRef},
        {"a..b", Kind::InvalidTargetRef},
        {"feat/", Kind::InvalidTargetRef},
        {"", Kind::InvalidTargetRef},
        {"bad name", Kind::InvalidTargetRef},
        {tip("main"), Kind::InvalidTargetRef},
        {"refs/heads/nope", Kind::RefNotFound},
        {"nope", Kind::RefNotFound},
        {"alias", Kind::RefNotFound},  // symbolic
        {"refs/heads/main", std::nullopt},
    };
    for (const auto& c : cases) {
        auto repo = git::open_bare(dir);
        auto r = git::merge::resolve_target_branch(repo.get(), c.target);
        if (c.error) {
            ASSERT_FALSE(r) << c.target;
            EXPECT_EQ(r.error().kind, *c.error) << c.target;
        } else {
            ASSERT_TRUE(r) << c.target;
            // The resolved pair holds the full ref name and the commit it points to.
            EXPECT_EQ(r->first, "refs/heads/main");
            EXPECT_EQ(r->second.hex(), tip("main"));
        }
    }
    auto missing_source = merge("main", "no-such-branch");
    ASSERT_FALSE(missing_source);
    EXPECT_EQ(missing_source.error().message(), "Source or target ref could not be resolved.");
    EXPECT_EQ(merge("HEAD", "feature").error().message(), "Target ref is not a valid branch reference.");
    // Sources are names or ids; revision syntax reaches nothing.
    for (const char* source : {"feature~1", ":/b", "feature@{0}", "feature^"})
        EXPECT_EQ(merge("main", source).error().kind, Kind::RefNotFound) << source;
    // A full commit id is accepted as a source, though not as a target. This merge moves main, so
    // it comes after the checks that expect refusals.
    EXPECT_TRUE(merge("main", tip("feature")));
}

// The faces refuse malformed guards first; one that gets this far still stops the merge, never goes unguarded.
TEST_F(Merge, ExpectedIdsRefuseMovedRefsAndMalformedOnes) {
    std::string base = tip("main");
    branch("feature");
    std::string head = commit("b.txt", "b\n", "b");
    push("feature");
    // Forty hex digits, so it is well formed, but no branch points there. The other guards are
    // malformed by length or by a non-hex character, and give the same Stale answer.
    std::string other = std::string(40, '1');
    struct Case {
        std::optional<std::string> target, source;
    } cases[] = {
        {other, std::nullopt}, {std::nullopt, other}, {base.substr(0, 39), std::nullopt}, {std::string(39, '1') + "g", std::nullopt},
        {std::nullopt, "zz"},
    };
    for (const auto& c : cases) {
        auto r = merge("main", "feature", true, c.target, c.source);
        ASSERT_FALSE(r) << c.target.value_or("-") << " " << c.source.value_or("-");
        EXPECT_EQ(r.error().kind, Kind::Stale);
        EXPECT_EQ(r.error().message(), "Target ref has changed since the merge was initiated.");
        EXPECT_EQ(tip("main"), base);
    }
    // Guards are compared as ids rather than as text, so the uppercase spelling of the base commit
    // must still match.
    std::string upper = base;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto ok = merge("main", "feature", true, upper, head);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(tip("main"), head);
}

// A merge that meets two refusals gets the one its preparation meets first: the source before its guard, the
// source's guard before the target, the target before its guard, the target's guard before the mode.
TEST_F(Merge, TwoRefusalsAtOnceGetTheEarlierStep) {
    branch("feature");
    commit("b.txt", "b\n", "feature work");
    push("feature");
    branch("main");
    // Main gets its own commit so that the branches diverge. The last case needs that: with allow
    // false it would end in FastForwardRequired, but the moved target is noticed first and gives
    // Stale.
    std::string ours = commit("c.txt", "c\n", "main work");
    push("main");
    const std::string moved = std::string(40, '1');
    struct Case {
        const char* what;
        std::string target, source;
        bool allow;
        std::optional<std::string> expected_target, expected_source;
        Kind kind;
    };
    const Case cases[] = {
        {"a missing source and a bad target", "HEAD", "no-such-branch", true, std::nullopt, std::nullopt, Kind::RefNotFound},
        {"a missing source and a moved source", "main", "no-such-branch", true, std::nullopt, moved, Kind::RefNotFound},
        {"a moved source and a bad target", "HEAD", "feature", true, std::nullopt, moved, Kind::Stale},
        {"a moved source and a missing target", "nope", "feature", true, std::nullopt, moved, Kind::Stale},
        {"a bad target and a moved target", "HEAD", "feature", true, moved, std::nullopt, Kind::InvalidTargetRef},
        {"a missing target and a moved target", "nope", "feature", true, moved, std::nullopt, Kind::RefNotFound},
        {"a moved target on diverged branches that need a fast-forward", "main", "feature", false, moved, std::nullopt, Kind::Stale},
    };
    for (const auto& c : cases) {
        auto r = merge(c.target, c.source, c.allow, c.expected_target, c.expected_source);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what << ": " << r.error().message();
    }
    // One check after the loop is enough, since a merge that slipped through in any case would
    // have moved main.
    EXPECT_EQ(tip("main"), ours);
}

TEST_F(Merge, TheReferenceUpdateIsACompareAndSwap) {
    std::string base = tip("main");
    branch("feature");
    std::string head = commit("b.txt", "b\n", "b");
    push("feature");
    // Preparation reads main at base and leaves the ref alone, which opens the gap that the push
    // below falls into.
    auto prepared = git::merge::prepare_pull_merge(repos, target, "main", target, "feature", std::nullopt, std::nullopt, true);
    ASSERT_TRUE(prepared);
    // Someone pushes to main after the preparation read it.
    branch("main");
    std::string pushed = commit("c.txt", "c\n", "pushed meanwhile");
    push("main");
    // Calls the last step directly with base as the expected old value and head as the new one.
    // Main is at the pushed commit by now, so the swap must fail and keep that push.
    auto r = git::merge::update_target_ref(prepared->target_dir, prepared->repo.get(), "main", "refs/heads/main", *git::Oid::from_hex(base),
                                           *git::Oid::from_hex(head));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Stale);
    EXPECT_EQ(tip("main"), pushed);
}

TEST_F(Merge, CrossRepositoryPullMergesFromItsHiddenHead) {
    models::Repo fork = make_repo(2);
    std::string fork_dir = core::repo_dir_path(repos, fork.uuid).string();
    // Gives the fork the same base commit, so topic and the target's main share an ancestor to
    // merge from.
    sh("git -C " + quote(work) + " push -q " + quote(fork_dir) + " main:main");
    branch("topic");
    std::string theirs = commit("t.txt", "t\n", "topic in fork");
    // Topic goes to the fork only, so the target repository has neither the branch nor its commit
    // until the merge task brings them over.
    sh(g() + "push -q " + quote(fork_dir) + " topic");
    branch("main");
    std::string ours = commit("c.txt", "c\n", "main moves");
    push("main");

    git::merge::PullMergeRequest req{repos,        target,       fork,         "main", "topic", 7, "bob", "bob@example.org",
                                     std::nullopt, std::nullopt, std::nullopt, true};
    auto out = git::merge::run_merge_task(req);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->mode, MergeMode::MergeCommit);
    // The pull number 7 names the hidden ref, which now holds the fork's tip. The default message
    // below names this ref instead of topic, because it is what gets merged.
    EXPECT_EQ(tip("refs/pulls/7/head"), theirs);
    EXPECT_EQ(sh("git -C " + quote(dir) + " log -1 --format=%P%n%s main"), ours + " " + theirs + "\nMerge refs/pulls/7/head into main\n");

    // The hidden head from the first run still exists in the target, yet a source branch missing
    // from the fork must be refused rather than merged from that older copy.
    req.source_ref = "gone";
    auto missing = git::merge::run_merge_task(req);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::RefNotFound);
}

TEST_F(Merge, CommitCountStopsAtTwoCountsNoneWithoutAWalkAndIsUnavailableWithoutARepository) {
    std::string base = tip("main");
    branch("one");
    std::string one = commit("b.txt", "1\n", "1");
    push("one");
    branch("three");
    commit("b.txt", "2\n", "2");
    std::string three = commit("b.txt", "3\n", "3");
    push("three");
    branch("side", "main");
    std::string side = commit("s.txt", "s\n", "side");
    push("side");
    branch("main");
    std::string moved = commit("c.txt", "c\n", "main moves");
    push("main");
    auto id = [](const std::string& hex) { return *git::Oid::from_hex(hex); };
    // Counts commits reachable from source but not from tip_. For example, three against base has
    // two and reports more than one, while base against one has none because it is an ancestor.
    auto count = [&](const std::string& source, const std::string& tip_) {
        return git::merge::count_pull_commits_blocking(repos, target, id(source), id(tip_));
    };
    EXPECT_EQ(count(base, base), CommitCount::exactly(0));
    EXPECT_EQ(count(one, base), CommitCount::exactly(1));
    EXPECT_EQ(count(three, base), CommitCount::more_than_one());
    EXPECT_EQ(count(side, moved), CommitCount::exactly(1));  // only the source side's own commits
    EXPECT_EQ(count(base, one), CommitCount::exactly(0));
    // A commit the repository does not have: the walk cannot start, and it visits no commit.
    EXPECT_EQ(count(std::string(40, 'e'), base), CommitCount::exactly(0));
    // A copy with a fresh uuid leads to a directory that was never created. The ids passed below
    // are valid, so the unavailable answer comes from the repository and stays distinct from a
    // count of zero.
    models::Repo nowhere = target;
    nowhere.uuid = *base::uuid::new_v4();
    EXPECT_EQ(git::merge::count_pull_commits_blocking(repos, nowhere, id(one), id(base)), CommitCount::unavailable());
}

}  // namespace
