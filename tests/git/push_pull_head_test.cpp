// Hidden pull heads across two bare repositories laid out as the server keeps them, made and checked with the
// real git client: the sync after a source push, the fetch it relies on, and the removal after a merge.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/uuid.hpp"
#include "core/repo_dir.hpp"
#include "ops/push_followups.hpp"
#include "git/utils/pull_head.hpp"
#include "vtest/git_cli.hpp"

namespace {

using namespace vtest::git_cli;
using vtest::TempDir;
namespace fs = std::filesystem;
using git::utils::PullRefError;

class PullHead : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path repos = tmp / "repos";
    models::Repo source = make_repo();
    models::Repo target = make_repo();
    std::string work = tmp / "work";
    std::string base, tip;

    models::Repo make_repo() {
        models::Repo r;
        r.uuid = *base::uuid::new_v4();
        std::string dir = dir_of(r);
        fs::create_directories(fs::path(dir).parent_path());
        sh("git init -q --bare -b main " + quote(dir));
        return r;
    }
    std::string dir_of(const models::Repo& r) const { return core::repo_dir_path(repos, r.uuid).string(); }

    void SetUp() override {
        sh("git init -q -b main " + quote(work));
        base = commit("base");
        sh("git -C " + quote(work) + " push -q " + quote(dir_of(target)) + " main");
        sh("git -C " + quote(work) + " push -q " + quote(dir_of(source)) + " main");
        sh("git -C " + quote(work) + " checkout -q -b feature");
        tip = commit("feature");
        sh("git -C " + quote(work) + " push -q " + quote(dir_of(source)) + " feature");
    }

    std::string commit(const std::string& what) {
        sh("echo " + quote(what) + " > " + quote(work + "/" + what + ".txt") + " && git -C " + quote(work) + " add -A && git -C " +
           quote(work) + " commit -q -m " + quote(what));
        return rev(work, "HEAD");
    }
    std::string ref_in(const models::Repo& r, const std::string& name) const {
        auto res = run("git -C " + quote(dir_of(r)) + " rev-parse -q --verify " + quote(name), false);
        while (!res.out.empty() && res.out.back() == '\n') res.out.pop_back();
        return res.status == 0 ? res.out : "";
    }
    bool holds(const models::Repo& r, const std::string& id) const {
        return run("git -C " + quote(dir_of(r)) + " cat-file -e " + id + "^{commit}", false).status == 0;
    }
    // Objects the repository keeps in packs.
    int in_pack(const models::Repo& r) const {
        std::string out = sh("git -C " + quote(dir_of(r)) + " count-objects -v");
        size_t at = out.find("in-pack: ");
        return at == std::string::npos ? -1 : std::stoi(out.substr(at + 9));
    }
};

TEST_F(PullHead, SyncFetchesAndMovesTheHeadOnlyWhenItMustAndRemovalFollowsIt) {
    ASSERT_FALSE(holds(target, tip));
    auto first = git::utils::sync_pull_head_ref(repos, target, source, "feature", 7);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->name, "refs/pulls/7/head");
    EXPECT_EQ(first->id.hex(), tip);
    EXPECT_TRUE(first->fetched);
    EXPECT_TRUE(first->updated);
    EXPECT_EQ(ref_in(target, "refs/pulls/7/head"), tip);
    // The fetch moved no branch of the target, brought no tag and left no FETCH_HEAD.
    EXPECT_EQ(ref_in(target, "refs/heads/main"), base);
    EXPECT_EQ(ref_in(target, "refs/heads/feature"), "");
    EXPECT_FALSE(fs::exists(dir_of(target) + "/FETCH_HEAD"));

    auto again = git::utils::sync_pull_head_ref(repos, target, source, "feature", 7);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->fetched);
    EXPECT_FALSE(again->updated);

    // A head that points somewhere unrelated is moved without looking at what it held.
    sh("git -C " + quote(dir_of(target)) + " update-ref refs/pulls/7/head " + base);
    auto moved = git::utils::sync_pull_head_ref(repos, target, source, "feature", 7);
    ASSERT_TRUE(moved.has_value());
    EXPECT_TRUE(moved->updated);
    EXPECT_EQ(ref_in(target, "refs/pulls/7/head"), tip);

    auto missing = git::utils::sync_pull_head_ref(repos, target, source, "gone", 8);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), PullRefError::SourceRefNotFound);
    EXPECT_EQ(ref_in(target, "refs/pulls/8/head"), "");

    // Two faults at once: the source repository before its reference, the reference before the target.
    models::Repo gone;
    gone.uuid = *base::uuid::new_v4();
    struct Twice {
        const char* what;
        const models::Repo& to;
        const models::Repo& from;
        PullRefError error;
    };
    const Twice twice[] = {
        {"no source repository and no target", gone, gone, PullRefError::OpenSourceRepo},
        {"no source reference and no target", gone, source, PullRefError::SourceRefNotFound},
    };
    for (const auto& t : twice) {
        auto r = git::utils::sync_pull_head_ref(repos, t.to, t.from, "gone", 9);
        ASSERT_FALSE(r.has_value()) << t.what;
        EXPECT_EQ(r.error(), t.error) << t.what;
    }

    ASSERT_TRUE(git::utils::delete_pull_head_ref(repos, target, 7).has_value());
    EXPECT_EQ(ref_in(target, "refs/pulls/7/head"), "");
    EXPECT_TRUE(git::utils::delete_pull_head_ref(repos, target, 7).has_value());  // nothing left to remove
    models::Repo nowhere;
    nowhere.uuid = *base::uuid::new_v4();
    auto unopened = git::utils::delete_pull_head_ref(repos, nowhere, 7);
    ASSERT_FALSE(unopened.has_value());
    EXPECT_EQ(unopened.error(), PullRefError::OpenTargetRepo);
}

// A sync copies what the source branch reaches and nothing more: a commit that only a hidden pull head of
// the source points at, and one that only a tag reaches, stay behind, and so does what the target holds.
TEST_F(PullHead, SyncCopiesOnlyWhatTheSourceBranchReaches) {
    sh("git -C " + quote(work) + " checkout -q -b secret main");
    std::string secret = commit("secret");
    sh("git -C " + quote(work) + " push -q " + quote(dir_of(source)) + " secret:refs/pulls/3/head");
    sh("git -C " + quote(work) + " checkout -q -b tagged main");
    std::string tagged = commit("tagged");
    sh("git -C " + quote(work) + " tag -a t -m t && git -C " + quote(work) + " push -q " + quote(dir_of(source)) + " t");
    ASSERT_EQ(ref_in(source, "refs/pulls/3/head"), secret);
    int packed_before = in_pack(target);

    auto synced = git::utils::sync_pull_head_ref(repos, target, source, "feature", 7);
    ASSERT_TRUE(synced.has_value());
    EXPECT_TRUE(holds(target, tip));
    EXPECT_FALSE(holds(target, secret));
    EXPECT_FALSE(holds(target, tagged));
    EXPECT_EQ(ref_in(target, "refs/tags/t"), "");
    // The feature commit, its tree and its new file; the base commit and its file were there already.
    EXPECT_EQ(in_pack(target) - packed_before, 3);
    sh("git -C " + quote(dir_of(target)) + " fsck --strict --no-dangling");
    EXPECT_FALSE(fs::exists(dir_of(target) + "/objects/quarantine") && !fs::is_empty(dir_of(target) + "/objects/quarantine"));

    // Asked by id when the name is no branch or tag of the source: the id's history alone travels.
    auto by_id = git::utils::fetch_from_source(dir_of(target), dir_of(source), "pulls/3/head", *git::Oid::from_hex(tagged));
    ASSERT_TRUE(by_id.has_value());
    EXPECT_TRUE(holds(target, tagged));
    EXPECT_FALSE(holds(target, secret));
}

// The task after a push passes over a pull it cannot sync (its target unknown, its branch gone) and goes on.
TEST_F(PullHead, SyncAfterPushGoesOnPastPullsItCannotSync) {
    source.id = models::RepoId{1};
    target.id = models::RepoId{2};
    std::map<std::int64_t, models::Repo> targets{{2, target}};
    ops::push::sync_pull_heads_after_push(repos, source,
                                          {{5, models::RepoId{99}, "feature"},
                                           {6, models::RepoId{2}, "feature"},
                                           {7, models::RepoId{2}, "gone"},
                                           {8, models::RepoId{2}, "feature"}},
                                          targets);
    EXPECT_EQ(ref_in(target, "refs/pulls/5/head"), "");
    EXPECT_EQ(ref_in(target, "refs/pulls/6/head"), tip);
    EXPECT_EQ(ref_in(target, "refs/pulls/7/head"), "");
    EXPECT_EQ(ref_in(target, "refs/pulls/8/head"), tip);
}

// The source text names what to copy, never where to put it: a stored name shaped like a refspec with a
// destination or a force mark cannot move the target's own branches.
TEST_F(PullHead, FetchNeverWritesTheTargetsBranches) {
    git::Oid id = *git::Oid::from_hex(tip);
    for (std::string text : {"feature:refs/heads/main", "+feature:refs/heads/main", "+refs/heads/feature:refs/heads/main"}) {
        SCOPED_TRACE(text);
        (void)git::utils::fetch_from_source(dir_of(target), dir_of(source), text, id);
        EXPECT_EQ(ref_in(target, "refs/heads/main"), base);
        EXPECT_EQ(ref_in(target, "refs/heads/feature"), "");
    }
    EXPECT_TRUE(git::utils::fetch_from_source(dir_of(target), dir_of(source), "feature", id).has_value());
    EXPECT_TRUE(holds(target, tip));
    EXPECT_EQ(ref_in(target, "refs/heads/main"), base);
}

}  // namespace
