// sync-repo-heads: HEAD of every active repository against its stored default branch.
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "maint_fixture.hpp"
#include "vtest/test_db.hpp"

namespace {

using admtest::run_adm;

// Asks git which ref HEAD names and drops the trailing newline, giving for example
// "refs/heads/main". With -q, symbolic-ref exits non-zero and silently when HEAD holds a commit
// id. Every other git failure also comes back as "detached", a missing directory included, so use
// this only on repositories that exist.
std::string head_of(const std::string& repo) {
    auto r = vtest::git_cli::run("git --git-dir=" + vtest::git_cli::quote(repo) + " symbolic-ref -q HEAD", false);
    if (r.status != 0) return "detached";
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

TEST(SyncRepoHeads, CheckReportsAndARunRepairs) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_heads");
    auto alice = forge.add_user("alice");
    auto in_sync = forge.add_repo(alice, std::nullopt, "good");
    // The last argument is the stored default branch. HEAD starts on main, so storing "other" is
    // enough to create a mismatch without touching the repository.
    auto pointed_away = forge.add_repo(alice, std::nullopt, "away", "other");
    auto detached = forge.add_repo(alice, std::nullopt, "detached");
    auto inactive = forge.add_repo(alice, std::nullopt, "inactive", "other");
    // Its stored branch also differs from its HEAD, so if the command did not filter on is_active,
    // the summaries below would count four inspected and three mismatched.
    forge.db().exec("update repo set is_active = false where id = " + inactive.id);
    for (const auto& r : {in_sync, pointed_away, detached, inactive}) forge.make_repo(r);
    // A detached HEAD differs even when it holds the default branch's tip.
    std::string d = forge.path_of(detached);
    // --no-deref writes the commit id into HEAD itself. Without it the update would follow HEAD to
    // main and leave HEAD symbolic.
    vtest::git_cli::sh("git --git-dir=" + d + " update-ref --no-deref HEAD $(git --git-dir=" + d + " rev-parse main)");
    ASSERT_EQ(head_of(d), "detached");
    std::vector<std::string> args{"sync-repo-heads", "--database-url", forge.url(), "--repos-dir", forge.repos_dir()};

    auto check_args = args;
    check_args.push_back("--check");
    auto check = run_adm(check_args);
    EXPECT_EQ(check.status, 1);
    // The last column is the ref HEAD should name, not the one it names now: the first repository
    // is on main and its line says other. Lines follow creation order.
    EXPECT_EQ(check.out, fmt::format("mismatch\t{}\t{}\trefs/heads/other\nmismatch\t{}\t{}\trefs/heads/main\n", pointed_away.uuid,
                                     forge.path_of(pointed_away), detached.uuid, d));
    EXPECT_EQ(check.err,
              "repo HEAD summary: inspected=3 mismatched=2 repaired=0 failed=0 check=true\n"
              "found 2 repository HEAD mismatches\n");
    // With --check both repositories must be left as they were, which also keeps the mismatches in
    // place for the repairing run below.
    EXPECT_EQ(head_of(forge.path_of(pointed_away)), "refs/heads/main");
    EXPECT_EQ(head_of(d), "detached");

    auto repair = run_adm(args);
    // Mismatches alone do not make a repairing run fail: both were found and both repaired, so the
    // status is 0, where the check gave 1.
    EXPECT_EQ(repair.status, 0) << repair.err;
    EXPECT_EQ(repair.out, fmt::format("repaired\t{}\t{}\trefs/heads/other\nrepaired\t{}\t{}\trefs/heads/main\n", pointed_away.uuid,
                                      forge.path_of(pointed_away), detached.uuid, d));
    EXPECT_EQ(repair.err, "repo HEAD summary: inspected=3 mismatched=2 repaired=2 failed=0 check=false\n");
    EXPECT_EQ(head_of(forge.path_of(pointed_away)), "refs/heads/other");
    EXPECT_EQ(head_of(d), "refs/heads/main");
    EXPECT_EQ(head_of(forge.path_of(inactive)), "refs/heads/main");  // never looked at

    // A second check has to come back clean, so the repaired state is judged by the command itself
    // as well as by git.
    auto again = run_adm(check_args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
}

TEST(SyncRepoHeads, FailuresAreReportedAndTheWalkGoesOn) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_heads_fail");
    auto alice = forge.add_user("alice");
    auto missing = forge.add_repo(alice, std::nullopt, "missing");
    // Git forbids ".." in a ref name. This repository gets no directory either, yet the error
    // expected below is about the branch, so the name is validated before HEAD is read.
    auto bad_branch = forge.add_repo(alice, std::nullopt, "bad", "a..b");
    auto mismatched = forge.add_repo(alice, std::nullopt, "off", "other");
    forge.make_repo(mismatched);

    auto run = run_adm({"sync-repo-heads", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--check"});
    EXPECT_EQ(run.status, 1);
    // Being first in the error output ties this line to the oldest repository. The text after the
    // prefix is left open.
    EXPECT_TRUE(run.err.starts_with(forge.path_of(missing) + ": read repository HEAD: ")) << run.err;
    EXPECT_NE(run.err.find(forge.path_of(bad_branch) + ": validate repository default branch: "), std::string::npos) << run.err;
    // Failures outrank mismatches in the final line.
    EXPECT_TRUE(
        run.err.ends_with("repo HEAD summary: inspected=3 mismatched=1 repaired=0 failed=2 check=true\n"
                          "failed to inspect or synchronize 2 repositories\n"))
        << run.err;
    // The mismatched repository was created last, so its line shows that two earlier failures did
    // not stop the walk.
    EXPECT_EQ(run.out, fmt::format("mismatch\t{}\t{}\trefs/heads/other\n", mismatched.uuid, forge.path_of(mismatched)));
}

TEST(SyncRepoHeads, EveryActiveRepositoryOnceInCreationOrderAcrossPages) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_heads_pages");
    auto alice = forge.add_user("alice");
    // 250 active repositories (and one inactive) without directories: each fails its HEAD read, one line each.
    forge.db().exec("insert into repo (created_by_id, name, slug, default_branch) select " + alice +
                    ", 'r' || n, 'r' || n, 'main' from generate_series(1, 250) as n");
    forge.add_repo(alice, std::nullopt, "off");
    forge.db().exec("update repo set is_active = false where slug = 'off'");
    // Rows from one insert may share created_at, so id is needed to settle the order compared
    // below.
    auto uuids = forge.db().exec("select uuid from repo where is_active order by created_at, id").rows;
    ASSERT_EQ(uuids.size(), 250u);

    auto run = run_adm({"sync-repo-heads", "--database-url", forge.url(), "--repos-dir", forge.repos_dir(), "--check"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> failed;
    std::size_t start = 0;
    // Splits the error output at newlines. start moves past the newline before the next search
    // uses it, and a tail without a newline would be dropped.
    for (auto end = run.err.find('\n'); end != std::string::npos; start = end + 1, end = run.err.find('\n', start)) {
        std::string line = run.err.substr(start, end - start);
        // Lines without this marker, such as the two closing ones, are skipped. What stands before
        // it is the repository path.
        auto colon = line.find(": read repository HEAD: ");
        if (colon != std::string::npos) failed.push_back(line.substr(0, colon));
    }
    ASSERT_EQ(failed.size(), 250u) << run.err.substr(0, 2000);
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        const std::string& uuid = *uuids[i][0];
        // Directories are grouped by the first three characters of the uuid: one beginning
        // 3fa85f64 lies under 3fa/. Comparing index by index catches a row skipped, repeated or
        // reordered where one page meets the next.
        EXPECT_EQ(failed[i], forge.repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid) << i;
    }
    EXPECT_TRUE(
        run.err.ends_with("repo HEAD summary: inspected=250 mismatched=0 repaired=0 failed=250 check=true\n"
                          "failed to inspect or synchronize 250 repositories\n"))
        << run.err.substr(run.err.size() > 500 ? run.err.size() - 500 : 0);
}

// A page of the listing that the store cannot give ends the walk where it stands: the lines of the repositories
// already walked, then the failure line, no summary, status 1. The listing reads one row past each page, so
// the row the second page cannot read is the 102nd.
TEST(SyncRepoHeads, APageTheStoreCannotGiveEndsTheWalkWithoutASummary) {
    VTEST_REQUIRE_PG();
    admtest::Forge forge("adm_heads_page_fault");
    auto alice = forge.add_user("alice");
    forge.db().exec("insert into repo (created_by_id, name, slug, default_branch) select " + alice +
                    ", 'r' || n, 'r' || n, 'main' from generate_series(1, 102) as n");
    // The constraint has to go first, or the update to a visibility it does not allow would be
    // refused.
    forge.db().exec("alter table repo drop constraint valid_repo_visibility; update repo set visibility = 'unheard' where slug = 'r102'");

    auto run = run_adm({"sync-repo-heads", "--database-url", forge.url(), "--repos-dir", forge.repos_dir()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = run.err.find('\n'); end != std::string::npos; start = end + 1, end = run.err.find('\n', start))
        lines.push_back(run.err.substr(start, end - start));
    // 100 failed HEAD reads from the first page plus the listing failure. Repository 101 has a
    // valid row but belongs to the second page, so it gets no line.
    ASSERT_EQ(lines.size(), 101u) << run.err.substr(run.err.size() > 800 ? run.err.size() - 800 : 0);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_NE(lines[i].find(": read repository HEAD: "), std::string::npos) << lines[i];
    EXPECT_TRUE(lines.back().starts_with("list active repositories: ")) << lines.back();
    EXPECT_EQ(run.err.find("repo HEAD summary"), std::string::npos);
}

}  // namespace
