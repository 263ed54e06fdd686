// The on-disk half of reconcile-pulls: which open pulls of one target branch that branch already contains.
#include <filesystem>

#include <gtest/gtest.h>

#include "adm/reconcile_pulls.hpp"
#include "vtest/git_cli.hpp"

namespace {

namespace fs = std::filesystem;
using adm::reconcile_pulls::find_merged_pulls;
using vtest::git_cli::rev;
using vtest::git_cli::sh;

constexpr const char* kUuid = "5eed0000-0000-4000-8000-000000000001";

struct Disk {
    vtest::TempDir dir;
    std::string repos = dir / "repos";
    std::string repo = repos + "/5ee/" + kUuid;
};

models::Repo target_repo() {
    models::Repo repo;
    repo.id.value = 7;
    repo.uuid = *base::uuid::parse(kUuid);
    return repo;
}

models::RepoPull pull(std::int32_t number, std::int64_t source_repo, const std::string& source_ref) {
    models::RepoPull p;
    p.number = number;
    p.target_repo_id.value = 7;
    p.target_ref = "main";
    p.source_repo_id.value = source_repo;
    p.source_ref = source_ref;
    return p;
}

std::string numbers(const std::vector<adm::reconcile_pulls::MergedPullMatch>& found) {
    std::string out;
    for (const auto& m : found) out += std::to_string(m.number) + " ";
    return out;
}

TEST(MergedPullCheck, JudgesEachPullByItsSourceCommit) {
    Disk disk;
    fs::create_directories(fs::path(disk.repo).parent_path());
    vtest::git_cli::make_sample_repo(disk.repo);
    std::string g = "git --git-dir=" + vtest::git_cli::quote(disk.repo) + " ";
    // Sources for the cases below: the tip itself, a branch one commit ahead of the merged state, and the
    // hidden head of a pull from another repository that points into main's history.
    sh(g + "branch at-tip main");
    sh(g + "branch ahead feature && " + g + "update-ref refs/heads/ahead $(" + g + "commit-tree -p feature -m ahead feature^{tree})");
    sh(g + "update-ref refs/pulls/6/head $(" + g + "rev-parse main~1)");
    std::string tip = rev(disk.repo, "main");

    auto found = find_merged_pulls(target_repo(), disk.repos,
                                   {
                                       pull(1, 7, "feature"),  // the second parent of main's merge commit
                                       pull(2, 7, "other"),    // a branch of its own
                                       pull(3, 7, "gone"),     // source branch deleted: passed over
                                       pull(4, 7, "at-tip"),   // the tip itself
                                       pull(5, 7, "ahead"),    // one commit more than what was merged
                                       pull(6, 9, "topic"),    // from another repository, by its hidden head
                                       pull(8, 9, "feature"),  // from another repository, without a hidden head
                                   },
                                   "refs/heads/main");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(numbers(*found), "1 4 6 ");
    const auto& first = (*found)[0];
    EXPECT_EQ(first.source_ref, "feature");
    EXPECT_EQ(first.source_oid, rev(disk.repo, "feature"));
    EXPECT_EQ(first.target_oid, tip);
    EXPECT_EQ(first.source_repo_id.value, 7);
    EXPECT_EQ((*found)[2].source_oid, rev(disk.repo, "main~1"));
    EXPECT_EQ((*found)[2].source_repo_id.value, 9);
    EXPECT_EQ((*found)[2].target_oid, tip);

    // The target branch is named exactly as stored, letter case included; an empty pull list still reads it.
    struct Refused {
        std::string repos;
        std::string target;
        std::string error;
    };
    const Refused refused[] = {
        {disk.repos, "refs/heads/Main", "requested object not found"},
        {disk.repos, "refs/heads/nowhere", "requested object not found"},
        {disk.dir / "elsewhere", "refs/heads/main", "failed to open target repository"},
        {disk.dir / "elsewhere", "refs/heads/nowhere", "failed to open target repository"},  // the open before the branch
    };
    for (const auto& r : refused) {
        for (bool with_pulls : {false, true}) {
            std::vector<models::RepoPull> pulls;
            if (with_pulls) pulls.push_back(pull(4, 7, "at-tip"));
            auto failed = find_merged_pulls(target_repo(), r.repos, pulls, r.target);
            ASSERT_FALSE(failed) << r.target;
            EXPECT_EQ(failed.error(), r.error) << r.target;
        }
    }
    auto none = find_merged_pulls(target_repo(), disk.repos, {}, "refs/heads/main");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(MergedPullCheck, AHistoryThatCannotBeWalkedFailsTheWholeCheck) {
    Disk disk;
    // Loose commits only, so that one of them can be taken away: main is c1-c2-c3-c4 and side branches off c3.
    // The commit that goes missing lies below where side meets main: only a walk over the whole history
    // runs into it.
    std::string work = disk.dir / "work";
    std::string w = "git -C " + vtest::git_cli::quote(work) + " ";
    sh("git init -q -b main " + vtest::git_cli::quote(work));
    for (const char* c : {"c1", "c2", "c3", "c4"}) sh(w + "commit -q --allow-empty -m " + c);
    sh(w + "branch side main~1 && " + w + "checkout -q side && " + w + "commit -q --allow-empty -m s1");
    std::string c1 = rev(work, "main~3");
    fs::create_directories(fs::path(disk.repo).parent_path());
    fs::rename(work + "/.git", disk.repo);
    fs::remove(disk.repo + "/objects/" + c1.substr(0, 2) + "/" + c1.substr(2));

    // Pull 1 matches at the tip without a walk; pull 2's walk runs into the missing commit.
    auto found = find_merged_pulls(target_repo(), disk.repos, {pull(1, 7, "main"), pull(2, 7, "side")}, "refs/heads/main");
    ASSERT_FALSE(found) << numbers(*found);
    EXPECT_EQ(found.error(), "failed to walk history");
}

}  // namespace
