// A server killed with SIGKILL after a merge moved its branch and before the merge was recorded: the pull's
// next merge, on a server started again, records the merge the killed one made, with its own merge commit,
// and moves nothing. The window is held open by a session that keeps the event table locked, which the
// recording needs and the judging before the branch moves does not.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "restart_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
namespace fs = std::filesystem;

namespace {

using restart_test::LockHolder;
using restart_test::psql;
using restart_test::within_a_minute;

vtest::HttpResponse merge(const vtest::ServerProcess& server, const std::string& token) {
    vtest::HttpRequest req;
    req.method = "POST";
    req.target = "/api/v1/users/ann/repos/proj/pulls/1/merge";
    req.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
    req.body = "{}";
    return server.request(req);
}

TEST(MergeKill, AMergeKilledBetweenTheBranchAndItsRecordIsRecordedByTheNextMerge) {
    VTEST_REQUIRE_PG();
    std::string url, uuid, made, token;
    std::string first_repos;
    // Kept until the repository has moved: its directories go with it.
    vtest::ServerProcess::Options first;
    first.tag = "merge_kill";
    vtest::ServerProcess killed(first);
    {
        const vtest::ServerProcess& server = killed;
        url = server.database_url();
        first_repos = server.repos_dir();
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = server.repos_dir();
        auto ann = world.user("ann", {.email = "ann@example.org"});
        token = world.token(ann);
        auto repo = world.repo(ann, "proj", {.on_disk = true});
        uuid = repo.uuid.to_string();
        world.commit(repo, "feature", "f.txt", "f\n", "main");
        world.commit(repo, "main", "m.txt", "m\n");
        world.pull(repo, ann, {.source_ref = "feature"});
        const std::string dir = world.repo_dir(repo);
        const std::string before = rev(dir, "refs/heads/main");

        // The event table locked by a session of its own until the server is gone.
        std::optional<LockHolder> holder(std::in_place, url, "event");
        ASSERT_TRUE(within_a_minute([&] { return restart_test::table_locked(url, "event"); }));

        // The killed server answers nothing.
        auto answer = std::async(std::launch::async, [&] {
            try {
                return merge(server, token).status;
            } catch (const std::exception&) { return 0; }
        });
        ASSERT_TRUE(within_a_minute([&] { return rev(dir, "refs/heads/main") != before; })) << "the merge never moved the branch";
        made = rev(dir, "refs/heads/main");
        ::kill(server.pid(), SIGKILL);
        EXPECT_EQ(answer.get(), 0);
        holder.reset();
        EXPECT_EQ(psql(url, "select status || ' ' || coalesce(merge_commit_oid, '-') from repo_pull"), "open -");
        EXPECT_EQ(psql(url, "select count(*) from event where kind = 'pull-merged'"), "0");
        EXPECT_EQ(vtest::git_cli::sh("git -C " + quote(dir) + " log -1 --format=%P " + made), before + " " + rev(dir, "feature") + "\n");
    }

    // Started again on the same store; the repository moves into its repositories directory.
    vtest::ServerProcess::Options opts;
    opts.tag = "merge_kill_again";
    opts.database_url = url;
    vtest::ServerProcess server(opts);
    const std::string dir = server.repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid;
    fs::create_directories(fs::path(dir).parent_path());
    fs::rename(first_repos + "/" + uuid.substr(0, 3) + "/" + uuid, dir);

    auto again = merge(server, token);
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_NE(again.body.find("repo_pull_already_merged"), std::string::npos) << again.body;
    EXPECT_EQ(rev(dir, "refs/heads/main"), made);
    EXPECT_EQ(psql(url, "select status || ' ' || merge_commit_oid || ' ' || merge_origin from repo_pull"), "merged " + made + " voskarn");
    EXPECT_EQ(psql(url, "select count(*) from event where kind = 'pull-merged'"), "1");
    EXPECT_EQ(psql(url, "select count(*) from event where kind = 'repo-branch-pushed' and summary->>'new_oid' = '" + made + "'"), "1");
}

}  // namespace
