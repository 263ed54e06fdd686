// A server killed with SIGKILL after a push moved its references and before it stored what follows from them:
// once a server is started again on the same store and repositories, every moved reference has its event and
// the pull whose source the push merged into its target is recorded merged, as if the push had not been cut
// off, and nothing of the push is left to finish. The window is held open by a session that keeps the pull
// table locked against reads, which the first follow-up needs and nothing before the references move reads.
// A server killed before the references moved leaves nothing to tell, whatever its push named.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <optional>
#include <string>

#include "restart_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;

namespace {

using restart_test::LockHolder;
using restart_test::psql;
using restart_test::within_a_minute;

// A server on the test's own store and repositories, which a server started after it finds as it left them.
vtest::ServerProcess::Options on_store(const std::string& url, const vtest::TempDir& work, const char* tag) {
    vtest::ServerProcess::Options o;
    o.tag = tag;
    o.database_url = url;
    o.work_dir = work.path();
    return o;
}

TEST(PushKill, APushKilledAfterItsRefsMovedIsFinishedByTheNextStart) {
    VTEST_REQUIRE_PG();
    const std::string url = vtest::fresh_database("push_kill");
    vtest::TempDir work;
    vtest::TempDir tmp;
    std::string token, dir;
    {
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = work / "repos";
        auto ann = world.user("ann", {.email = "ann@example.org"});
        token = world.token(ann);
        auto repo = world.repo(ann, "mg", {.on_disk = true});
        world.commit(repo, "feature", "f.txt", "f\n", "main");
        world.pull(repo, ann, {.source_ref = "feature"});
        dir = world.repo_dir(repo);
    }
    auto options = [&](const char* tag) { return on_store(url, work, tag); };

    // Main merged with the pull's branch outside the server, and a branch of its own, in one push.
    const std::string w = tmp / "w";
    sh("git clone -q " + quote(dir) + " " + quote(w) + " && git -C " + quote(w) + " -c user.name=ann -c user.email=ann@example.org " +
       "merge -q --no-ff -m merged origin/feature && git -C " + quote(w) + " branch side origin/main");
    const std::string merged = rev(w, "main");
    const std::string side = rev(w, "side");
    const std::string before = rev(dir, "refs/heads/main");
    {
        std::optional<vtest::ServerProcess> killed(std::in_place, options("push_kill"));
        std::optional<LockHolder> holder(std::in_place, url, "repo_pull", "access exclusive");
        const std::string held =
            "select count(*) from pg_locks l join pg_class c on c.oid = l.relation where c.relname = 'repo_pull' "
            "and l.mode = 'AccessExclusiveLock' and l.granted and " +
            vtest::in_this_database("l");
        ASSERT_TRUE(within_a_minute([&] { return psql(url, held) == "1"; }));

        const std::string remote = "http://ann:" + token + "@127.0.0.1:" + std::to_string(killed->port()) + "/ann/mg.git";
        // The killed server answers nothing.
        auto pushed =
            std::async(std::launch::async, [&] { return run("git -C " + quote(w) + " push -q " + quote(remote) + " main side", false); });
        const std::string waiting =
            "select count(*) from pg_locks l join pg_class c on c.oid = l.relation where c.relname = 'repo_pull' and not l.granted and " +
            vtest::in_this_database("l");
        ASSERT_TRUE(within_a_minute([&] { return psql(url, waiting) == "1"; })) << "the push never read its pulls";
        EXPECT_EQ(rev(dir, "refs/heads/main"), merged);
        EXPECT_EQ(rev(dir, "refs/heads/side"), side);
        ::kill(killed->pid(), SIGKILL);
        EXPECT_NE(pushed.get().status, 0);
        holder.reset();
        EXPECT_EQ(psql(url, "select status from repo_pull"), "open");
        EXPECT_EQ(psql(url, "select count(*) from event where kind like 'repo-branch-%'"), "0");
    }

    vtest::ServerProcess again(options("push_kill_again"));
    ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from push_intent") == "0"; }))
        << "the cut-off push was never finished";
    EXPECT_EQ(psql(url, "select status || ' ' || merge_origin || ' ' || merge_commit_oid || ' ' || target_oid_before_merge from repo_pull"),
              "merged indirect " + merged + " " + before);
    EXPECT_EQ(psql(url,
                   "select string_agg(kind || ' ' || coalesce(summary->>'ref_name', summary->>'pull_number'), ',' order by kind) "
                   "from event where kind in ('pull-merged', 'repo-branch-pushed', 'repo-branch-created')"),
              "pull-merged 1,repo-branch-created refs/heads/side,repo-branch-pushed refs/heads/main");
    EXPECT_EQ(psql(url, "select summary->>'old_oid' || ' ' || (summary->>'new_oid') from event where kind = 'repo-branch-pushed'"),
              before + " " + merged);
}

// A push killed while it waits for its repository's row, its intent kept and nothing moved: the next start
// tells nothing of it. The push leaves feature as it was beside a branch it creates; feature holds what the
// push named for it all the same, and the pull from it keeps its approval.
TEST(PushKill, APushKilledBeforeItsRefsMovedIsToldOfNothing) {
    VTEST_REQUIRE_PG();
    const std::string url = vtest::fresh_database("push_kill_early");
    vtest::TempDir work;
    std::string token, dir, repo_id, feature;
    {
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = work / "repos";
        auto ann = world.user("ann", {.email = "ann@example.org"});
        token = world.token(ann);
        auto repo = world.repo(ann, "mg", {.on_disk = true});
        feature = world.commit(repo, "feature", "f.txt", "f\n", "main");
        auto pull = world.pull(repo, ann, {.source_ref = "feature"});
        world.exec("insert into repo_pull_review (repo_pull_id, created_by_id, status) values (" + std::to_string(pull.id.value) + ", " +
                   std::to_string(ann.id.value) + ", 'approved')");
        dir = world.repo_dir(repo);
        repo_id = std::to_string(repo.id.value);
    }
    auto options = [&](const char* tag) { return on_store(url, work, tag); };
    auto pkt = [](const std::string& line) { return fmt::format("{:04x}", line.size() + 4) + line; };
    const std::string main_tip = rev(dir, "refs/heads/main");
    const std::string body = pkt(feature + " " + feature + " refs/heads/feature" + std::string("\0report-status\n", 15)) +
                             pkt(std::string(40, '0') + " " + main_tip + " refs/heads/side\n") + "0000";
    {
        std::optional<vtest::ServerProcess> killed(std::in_place, options("push_kill_early"));
        // The row is held as a writer holds it: the intent's reference to it still passes, the push's own lock waits.
        std::optional<LockHolder> holder(std::in_place, url,
                                         LockHolder::Taking{"select 1 from repo where id = " + repo_id + " for no key update"});
        // The holder sleeps once its statement has taken the row.
        ASSERT_TRUE(within_a_minute([&] {
            return psql(url, "select count(*) from pg_stat_activity where datname = current_database() and wait_event = 'PgSleep'") == "1";
        }));
        const std::string waiting =
            "select count(*) from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock' "
            "and query like '%from repo where uuid%for update%'";
        vtest::HttpRequest req;
        req.method = "POST";
        req.target = "/ann/mg/git-receive-pack";
        req.headers = {{"content-type", "application/x-git-receive-pack-request"}, {"authorization", "Bearer " + token}};
        req.body = body;
        const int port = killed->port();
        // The killed server answers nothing.
        auto pushed = std::async(std::launch::async, [port, req] {
            try {
                return vtest::http_request(port, req).status;
            } catch (const std::exception&) { return 0; }
        });
        ASSERT_TRUE(within_a_minute([&] { return psql(url, waiting) == "1"; })) << "the push never waited for its repository";
        EXPECT_EQ(psql(url, "select count(*) from push_intent"), "1");
        ::kill(killed->pid(), SIGKILL);
        EXPECT_EQ(pushed.get(), 0);
    }

    vtest::ServerProcess again(options("push_kill_early_again"));
    ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from push_intent") == "0"; }))
        << "the cut-off push was never finished";
    EXPECT_EQ(rev(dir, "refs/heads/feature"), feature);
    EXPECT_NE(vtest::git_cli::run("git --git-dir=" + quote(dir) + " rev-parse -q --verify refs/heads/side").status, 0);
    EXPECT_EQ(psql(url, "select count(*) from event where kind like 'repo-branch-%'"), "0");
    EXPECT_EQ(psql(url, "select status from repo_pull_review"), "approved");
}

}  // namespace
