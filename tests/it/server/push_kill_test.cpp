// A server killed with SIGKILL after a push moved its references and before it stored what follows from them:
// once a server is started again on the same store and repositories, every moved reference has its event and
// the pull whose source the push merged into its target is recorded merged, as if the push had not been cut
// off, and nothing of the push is left to finish. The window is held open by a session that keeps the pull
// table locked against reads, which the first follow-up needs and nothing before the references move reads.
// A server killed before the references moved leaves nothing to tell, whatever its push named, also when the
// push is sent again to another server and lands there. A server that runs beside the killed one finishes
// what it left within its pass's period, and a move whose reference a later push moved again is still told.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "restart_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;

namespace {

using restart_test::LockHolder;
using restart_test::psql;
using restart_test::within_a_minute;

// A server on the test's own store and repositories, which a server started after it finds as it left them.
vtest::ServerProcess::Options on_store(const std::string& url, const vtest::TempDir& work, const char* tag,
                                       std::vector<std::string> extra_args = {}) {
    vtest::ServerProcess::Options o;
    o.tag = tag;
    o.database_url = url;
    o.work_dir = work.path();
    o.extra_args = std::move(extra_args);
    return o;
}

// Whether a session holds the pull table locked against reads, and how many wait to read it, in the test's database.
const std::string pulls_held =
    "select count(*) from pg_locks l join pg_class c on c.oid = l.relation where c.relname = 'repo_pull' "
    "and l.mode = 'AccessExclusiveLock' and l.granted and " +
    vtest::in_this_database("l");
const std::string pull_readers_waiting =
    "select count(*) from pg_locks l join pg_class c on c.oid = l.relation where c.relname = 'repo_pull' and not l.granted and " +
    vtest::in_this_database("l");

// The sessions of the test's database that wait for a lock, whatever its kind.
std::string lock_waiters(const std::string& url) {
    return psql(url, "select count(*) from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock'");
}

std::string git_remote(const std::string& token, const vtest::ServerProcess& server) {
    return "http://ann:" + token + "@127.0.0.1:" + std::to_string(server.port()) + "/ann/mg.git";
}

// ann's repository mg on disk with a branch feature one commit ahead of main and a pull from it, and a clone
// whose main merges feature (outside the server) beside a branch side of its own.
struct MergedClone {
    std::string token, dir, repo_id, work_tree, before, merged, side;
};

MergedClone merged_clone(const std::string& url, const vtest::TempDir& work, const vtest::TempDir& tmp) {
    MergedClone m;
    {
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = work / "repos";
        auto ann = world.user("ann", {.email = "ann@example.org"});
        m.token = world.token(ann);
        auto repo = world.repo(ann, "mg", {.on_disk = true});
        world.commit(repo, "feature", "f.txt", "f\n", "main");
        world.pull(repo, ann, {.source_ref = "feature"});
        m.dir = world.repo_dir(repo);
        m.repo_id = std::to_string(repo.id.value);
    }
    m.work_tree = tmp / "w";
    const std::string w = quote(m.work_tree);
    sh("git clone -q " + quote(m.dir) + " " + w + " && git -C " + w + " -c user.name=ann -c user.email=ann@example.org " +
       "merge -q --no-ff -m merged origin/feature && git -C " + w + " branch side origin/main");
    m.merged = rev(m.work_tree, "main");
    m.side = rev(m.work_tree, "side");
    m.before = rev(m.dir, "refs/heads/main");
    return m;
}

// The kinds of the push's events and the pull's, with what they name, in one line.
std::string told(const std::string& url) {
    return psql(url,
                "select string_agg(kind || ' ' || coalesce(summary->>'ref_name', summary->>'pull_number'), ',' order by kind) "
                "from event where kind in ('pull-merged', 'repo-branch-pushed', 'repo-branch-created')");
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
        ASSERT_TRUE(within_a_minute([&] { return psql(url, pulls_held) == "1"; }));

        const std::string remote = "http://ann:" + token + "@127.0.0.1:" + std::to_string(killed->port()) + "/ann/mg.git";
        // The killed server answers nothing.
        auto pushed =
            std::async(std::launch::async, [&] { return run("git -C " + quote(w) + " push -q " + quote(remote) + " main side", false); });
        ASSERT_TRUE(within_a_minute([&] { return psql(url, pull_readers_waiting) == "1"; })) << "the push never read its pulls";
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
        << "the cut-off push was never finished: " << again.state();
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

// A push killed while it waits for its repository's row, sent again to a second server running beside it where
// it lands: the push is told once, however late the killed server's session stores what the first push was about to do, and
// whichever server finishes what it left. The row is held in two ways: against the intent's own insert, which
// the killed server's session then carries out once the row goes, or against the push's judgement alone, after
// the intent was stored.
TEST(PushKill, APushKilledBeforeItsRefsMovedAndSentAgainIsToldOnce) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* name;
        const char* hold;     // how the repository's row is held
        const char* waiting;  // the killed push's statement waiting for it
    };
    const Case cases[] = {
        {"the intent's insert waits", "for update", "%insert into push_intent%"},
        {"the judgement waits", "for no key update", "%from repo where uuid%for update%"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = vtest::fresh_database("push_kill_twice_" + std::to_string(n++));
        vtest::TempDir work;
        vtest::TempDir tmp;
        const MergedClone m = merged_clone(url, work, tmp);
        // Waits on the held row outlast the test's own steps, however slow the machine. The second server's pass
        // runs at its start alone, before the first push: what the killed server left waits for a later start.
        auto options = [&](const char* tag) {
            return on_store(url, work, tag, {"--database-lock-timeout", "300s", "--timer-tick-interval", "1h", "--server-lease", "6s"});
        };
        {
            vtest::ServerProcess again(options("push_twice_again"));
            std::optional<LockHolder> holder(std::in_place, url,
                                             LockHolder::Taking{"select 1 from repo where id = " + m.repo_id + " " + c.hold});
            ASSERT_TRUE(within_a_minute([&] {
                return psql(url, "select count(*) from pg_stat_activity where datname = current_database() and wait_event = 'PgSleep'") ==
                       "1";
            })) << holder->state();
            std::optional<vtest::ServerProcess> killed(std::in_place, options("push_twice_killed"));
            auto first = std::async(std::launch::async, [&, remote = git_remote(m.token, *killed)] {
                return run("git -C " + quote(m.work_tree) + " push -q " + quote(remote) + " main side", false);
            });
            const std::string waiting =
                "select count(*) from pg_stat_activity where datname = current_database() and wait_event_type = "
                "'Lock' and query like '" +
                std::string(c.waiting) + "'";
            ASSERT_TRUE(within_a_minute([&] { return psql(url, waiting) == "1"; })) << holder->state();
            ::kill(killed->pid(), SIGKILL);
            EXPECT_NE(first.get().status, 0);

            auto second = std::async(std::launch::async, [&, remote = git_remote(m.token, again)] {
                return run("git -C " + quote(m.work_tree) + " push -q " + quote(remote) + " main side");
            });
            // The killed server's session and the push sent again both wait on the row, or behind it.
            ASSERT_TRUE(within_a_minute([&] { return lock_waiters(url) == "2"; })) << holder->state();
            holder.reset();
            auto landed = second.get();
            EXPECT_EQ(landed.status, 0) << landed.out;
            EXPECT_EQ(rev(m.dir, "refs/heads/main"), m.merged);
            EXPECT_EQ(told(url), "pull-merged 1,repo-branch-created refs/heads/side,repo-branch-pushed refs/heads/main");
        }
        // Whatever the killed server left, a later start finishes it without telling the push again, once the
        // database says both servers ended (their leases lapsed).
        ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from server_lease where lease_until < now()") == "2"; }));
        vtest::ServerProcess later(options("push_twice_later"));
        ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from push_intent") == "0"; }))
            << "the cut-off push was never finished";
        EXPECT_EQ(told(url), "pull-merged 1,repo-branch-created refs/heads/side,repo-branch-pushed refs/heads/main");
        EXPECT_EQ(psql(url, "select status || ' ' || merge_origin || ' ' || target_oid_before_merge from repo_pull"),
                  "merged indirect " + m.before);
    }
}

// Two servers on one store: the one that pushed is killed after its refs moved, and the other, running on,
// finishes the push within its pass's period, with no start of any server.
TEST(PushKill, ALiveServerFinishesThePushOfAServerKilledAfterItsRefsMoved) {
    VTEST_REQUIRE_PG();
    const std::string url = vtest::fresh_database("push_kill_live");
    vtest::TempDir work;
    vtest::TempDir tmp;
    const MergedClone m = merged_clone(url, work, tmp);
    vtest::ServerProcess live(on_store(url, work, "push_live_other", {"--timer-tick-interval", "1s"}));
    {
        std::optional<vtest::ServerProcess> killed(std::in_place, on_store(url, work, "push_live_killed"));
        std::optional<LockHolder> holder(std::in_place, url, "repo_pull", "access exclusive");
        ASSERT_TRUE(within_a_minute([&] { return psql(url, pulls_held) == "1"; }));
        auto pushed = std::async(std::launch::async, [&, remote = git_remote(m.token, *killed)] {
            return run("git -C " + quote(m.work_tree) + " push -q " + quote(remote) + " main side", false);
        });
        ASSERT_TRUE(within_a_minute([&] { return psql(url, pull_readers_waiting) == "1"; })) << "the push never read its pulls";
        ::kill(killed->pid(), SIGKILL);
        EXPECT_NE(pushed.get().status, 0);
        holder.reset();
    }
    ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from push_intent") == "0"; }))
        << "the live server never finished the cut-off push";
    EXPECT_EQ(psql(url, "select status || ' ' || merge_origin || ' ' || merge_commit_oid || ' ' || target_oid_before_merge from repo_pull"),
              "merged indirect " + m.merged + " " + m.before);
    EXPECT_EQ(told(url), "pull-merged 1,repo-branch-created refs/heads/side,repo-branch-pushed refs/heads/main");
    EXPECT_EQ(psql(url, "select summary->>'old_oid' || ' ' || (summary->>'new_oid') from event where kind = 'repo-branch-pushed'"),
              m.before + " " + m.merged);
}

// The first push is killed after its refs moved, and a second push through another server moves main again
// before anything finishes the first: the first push's move of main is still told, from the second push's
// own old value, beside the second's.
TEST(PushKill, AMoveIsToldWhenALaterPushMovedItsRefAgainFirst) {
    VTEST_REQUIRE_PG();
    const std::string url = vtest::fresh_database("push_kill_again");
    vtest::TempDir work;
    vtest::TempDir tmp;
    const MergedClone m = merged_clone(url, work, tmp);
    // Its pass runs at its start alone, before the first push: what the first push leaves waits for the start
    // after the second push.
    std::optional<vtest::ServerProcess> other(std::in_place, on_store(url, work, "push_again_other", {"--timer-tick-interval", "1h"}));
    {
        std::optional<vtest::ServerProcess> killed(std::in_place, on_store(url, work, "push_again_killed"));
        std::optional<LockHolder> holder(std::in_place, url, "repo_pull", "access exclusive");
        ASSERT_TRUE(within_a_minute([&] { return psql(url, pulls_held) == "1"; }));
        auto pushed = std::async(std::launch::async, [&, remote = git_remote(m.token, *killed)] {
            return run("git -C " + quote(m.work_tree) + " push -q " + quote(remote) + " main", false);
        });
        ASSERT_TRUE(within_a_minute([&] { return psql(url, pull_readers_waiting) == "1"; })) << "the push never read its pulls";
        ::kill(killed->pid(), SIGKILL);
        EXPECT_NE(pushed.get().status, 0);
        holder.reset();
    }
    EXPECT_EQ(rev(m.dir, "refs/heads/main"), m.merged);
    const std::string w = quote(m.work_tree);
    sh("git -C " + w + " -c user.name=ann -c user.email=ann@example.org commit -q --allow-empty -m later");
    const std::string later = rev(m.work_tree, "main");
    auto second = run("git -C " + w + " push -q " + quote(git_remote(m.token, *other)) + " main");
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_EQ(psql(url, "select count(*) from push_intent"), "1");
    other.reset();

    vtest::ServerProcess again(on_store(url, work, "push_again_start"));
    ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from push_intent") == "0"; }))
        << "the cut-off push was never finished";
    EXPECT_EQ(psql(url,
                   "select string_agg(summary->>'old_oid' || ' ' || (summary->>'new_oid'), ',' order by id) from event "
                   "where kind = 'repo-branch-pushed'"),
              fmt::format("{} {},{} {}", m.merged, later, m.before, m.merged));
}

// A pass that finds a repository's push lock held (a push moving its references holds it for as long as they
// take, and a dead server's session may hold it while it waits on a row) leaves that repository for the next
// pass instead of waiting on it: with a pool of one connection, a waiting pass would hold every request off.
TEST(PushKill, APassLeavesARepositoryWhosePushLockIsHeldAndTheServerServesOn) {
    VTEST_REQUIRE_PG();
    const std::string url = vtest::fresh_database("push_kill_pass_busy");
    vtest::TempDir work;
    vtest::TempDir tmp;
    const MergedClone m = merged_clone(url, work, tmp);
    // The intent of a push whose server has ended: main still holds its old value, so the push moved nothing.
    psql(url, "insert into push_intent (repo_id, pusher_id, server_id, ref_names, old_oids, new_oids) select " + m.repo_id +
                  ", id, '1@0', array['refs/heads/main'], array['" + m.before + "'], array['" + m.merged +
                  "'] from user_ where username = 'ann'");
    // The repository's push lock (its class, the repository's id folded), held from outside.
    std::optional<LockHolder> holder(std::in_place, url, LockHolder::Taking{"select pg_advisory_xact_lock(1347769160, " + m.repo_id + ")"});
    ASSERT_TRUE(within_a_minute([&] {
        return psql(url, "select count(*) from pg_stat_activity where datname = current_database() and wait_event = 'PgSleep'") == "1";
    })) << holder->state();
    const std::string rollbacks = "select xact_rollback from pg_stat_database where datname = current_database()";
    const long long before = std::stoll(psql(url, rollbacks));
    vtest::ServerProcess live(on_store(url, work, "push_pass_busy", {"--database-max-connections", "1", "--timer-tick-interval", "1s"}));
    // Each pass ends its look with a rollback: three of them have looked and let go.
    ASSERT_TRUE(within_a_minute([&] { return std::stoll(psql(url, rollbacks)) >= before + 3; }))
        << "the pass never let go; waiting for a lock: " << lock_waiters(url) << "; " << holder->state();
    EXPECT_EQ(lock_waiters(url), "0");
    const auto listed = run("git ls-remote " + quote(git_remote(m.token, live)));
    EXPECT_EQ(listed.status, 0) << listed.out;
    EXPECT_EQ(psql(url, "select count(*) from push_intent"), "1");

    // Once the lock goes, a pass finishes the push: it moved nothing, so nothing is told.
    holder.reset();
    ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from push_intent") == "0"; }));
    EXPECT_EQ(told(url), "");
}

// The push of an ended server, its references moved outside any server (as the dead one left them) and its
// intent kept under that server's mark.
void leave_a_dead_push(const std::string& url, const std::string& work_tree, const std::string& dir, const std::string& repo_id,
                       const std::string& from, const std::string& to) {
    sh("git -C " + quote(work_tree) + " push -q " + quote(dir) + " main");
    psql(url, "insert into push_intent (repo_id, pusher_id, server_id, ref_names, old_oids, new_oids) select " + repo_id +
                  ", id, '1@0', array['refs/heads/main'], array['" + from + "'], array['" + to + "'] from user_ where username = 'ann'");
}

// Two live servers' passes find the same dead push: one takes it, and only that one runs what follows from it in
// the pulls while the other's passes go on without it. The taker is held in its first follow-up by a session that
// keeps the pull table locked against reads.
TEST(PushKill, TwoLiveServersRunWhatFollowsFromADeadPushOnce) {
    VTEST_REQUIRE_PG();
    const std::string url = vtest::fresh_database("push_kill_claim");
    vtest::TempDir work;
    vtest::TempDir tmp;
    const MergedClone m = merged_clone(url, work, tmp);
    leave_a_dead_push(url, m.work_tree, m.dir, m.repo_id, m.before, m.merged);
    std::optional<LockHolder> holder(std::in_place, url, "repo_pull", "access exclusive");
    ASSERT_TRUE(within_a_minute([&] { return psql(url, pulls_held) == "1"; }));
    const std::string rollbacks = "select xact_rollback from pg_stat_database where datname = current_database()";
    {
        vtest::ServerProcess one(on_store(url, work, "push_claim_one", {"--timer-tick-interval", "1s"}));
        vtest::ServerProcess two(on_store(url, work, "push_claim_two", {"--timer-tick-interval", "1s"}));
        ASSERT_TRUE(within_a_minute([&] { return psql(url, pull_readers_waiting) == "1"; })) << "no pass ran what follows from the push";
        // Each pass ends its look with a rollback: the other server's have looked three times and gone on.
        const long long before = std::stoll(psql(url, rollbacks));
        ASSERT_TRUE(within_a_minute([&] { return std::stoll(psql(url, rollbacks)) >= before + 3; }))
            << "the other server's passes stopped; waiting on the pulls: " << psql(url, pull_readers_waiting);
        EXPECT_EQ(psql(url, pull_readers_waiting), "1");
        EXPECT_EQ(psql(url, "select count(*) from push_intent where claimed_by <> ''"), "1");
        holder.reset();
        ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from push_intent") == "0"; }))
            << "the dead push was never finished";
    }
    EXPECT_EQ(told(url), "pull-merged 1,repo-branch-pushed refs/heads/main");
    EXPECT_EQ(psql(url, "select status || ' ' || merge_origin || ' ' || target_oid_before_merge from repo_pull"),
              "merged indirect " + m.before);
}

// A dead push that cannot be finished for now is told once and put off, not tried at every pass, and the dead
// push of another repository behind it is finished all the same: its events not stored (its repository's hold
// for judging them kept from outside, past the server's lock bound), or its references not read (its
// repository's directory gone).
TEST(PushKill, ADeadPushThatCannotBeFinishedIsToldOnceAndHoldsNoOtherBack) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* name;
        bool hold;         // the hold for judging its events kept; else its directory gone
        const char* step;  // the step told
    };
    const Case cases[] = {{"events not stored", true, "events"}, {"references not read", false, "refs"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = vtest::fresh_database("push_kill_put_off_" + std::to_string(n++));
        vtest::TempDir work;
        vtest::TempDir tmp;
        struct Left {
            std::string id, dir;
        };
        std::vector<Left> left;
        {
            vtest::World world(vtest::WorldOptions{.database_url = url});
            world.state().repos_dir = work / "repos";
            auto ann = world.user("ann", {.email = "ann@example.org"});
            for (const char* slug : {"stuck", "next"}) {
                auto repo = world.repo(ann, slug, {.on_disk = true});
                left.push_back({std::to_string(repo.id.value), world.repo_dir(repo)});
            }
        }
        for (auto& l : left) {
            const std::string w = tmp / ("w" + l.id);
            sh("git clone -q " + quote(l.dir) + " " + quote(w) + " && git -C " + quote(w) +
               " -c user.name=ann -c user.email=ann@example.org commit -q --allow-empty -m moved");
            leave_a_dead_push(url, w, l.dir, l.id, rev(l.dir, "refs/heads/main"), rev(w, "main"));
        }
        std::optional<LockHolder> holder;
        if (c.hold) {
            holder.emplace(url,
                           LockHolder::Taking{"select pg_advisory_xact_lock(event_confinement_lock_class(), event_confinement_lock_key(" +
                                              left[0].id + "))"});
            ASSERT_TRUE(within_a_minute([&] {
                return psql(url, "select count(*) from pg_stat_activity where datname = current_database() and wait_event = 'PgSleep'") ==
                       "1";
            })) << holder->state();
        } else {
            std::filesystem::rename(left[0].dir, left[0].dir + ".gone");
        }
        const std::string failures = "select failed_attempts from push_intent where repo_id = " + left[0].id;
        const std::string rollbacks = "select xact_rollback from pg_stat_database where datname = current_database()";
        vtest::ServerProcess live(on_store(url, work, "push_put_off", {"--timer-tick-interval", "1s", "--database-lock-timeout", "1s"}));
        ASSERT_TRUE(within_a_minute([&] { return psql(url, failures) == "1"; })) << live.state();
        ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from push_intent where repo_id = " + left[1].id) == "0"; }))
            << "the push behind the stuck one was never finished";
        EXPECT_EQ(psql(url, "select count(*) from event where kind = 'repo-branch-pushed' and 'repo:" + left[1].id + "' = any(scopes)"),
                  "1");
        // Three passes more have looked and left it.
        const long long before = std::stoll(psql(url, rollbacks));
        ASSERT_TRUE(within_a_minute([&] { return std::stoll(psql(url, rollbacks)) >= before + 3; })) << live.state();
        EXPECT_EQ(psql(url, failures), "1");
        EXPECT_EQ(psql(url, "select retry_at > now() from push_intent where repo_id = " + left[0].id), "t");
        EXPECT_EQ(psql(url, "select count(*) from event where kind like 'repo-branch-%' and 'repo:" + left[0].id + "' = any(scopes)"), "0");
        EXPECT_EQ(vtest::lines_fitting(live.output(), std::string("*could not finish a push cut off step=") + c.step + "*").size(), 1u)
            << live.output();
    }
}

// A pass killed after it ran a dead push's follow-ups (the pull's approval reset) and before its events: the next
// server's pass stores the events once and resets no approval again, though one was given since.
TEST(PushKill, APassKilledBetweenTheFollowUpsAndTheEventsRunsThemOnce) {
    VTEST_REQUIRE_PG();
    const std::string url = vtest::fresh_database("push_kill_followups_once");
    vtest::TempDir work, tmp;
    std::string dir, repo_id;
    {
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = work / "repos";
        auto ann = world.user("ann", {.email = "ann@example.org"});
        auto repo = world.repo(ann, "mg", {.on_disk = true});
        world.commit(repo, "feature", "f.txt", "f\n", "main");
        auto pull = world.pull(repo, ann, {.source_ref = "feature"});
        world.review(pull, ann, models::RepoPullReviewStatus::Approved);
        dir = world.repo_dir(repo);
        repo_id = std::to_string(repo.id.value);
    }
    const std::string w = tmp / "w";
    sh("git clone -q -b feature " + quote(dir) + " " + quote(w) + " && git -C " + quote(w) +
       " -c user.name=ann -c user.email=ann@example.org commit -q --allow-empty -m more && git -C " + quote(w) + " push -q " + quote(dir) +
       " HEAD:refs/heads/feature");
    const std::string after = rev(w, "HEAD");
    // The dead server had moved the feature one commit on.
    psql(url, "insert into push_intent (repo_id, pusher_id, server_id, ref_names, old_oids, new_oids) select " + repo_id +
                  ", id, '1@0', array['refs/heads/feature'], array['" + rev(dir, "refs/heads/feature^") + "'], array['" + after +
                  "'] from user_ where username = 'ann'");
    const std::string approved = "select count(*) from repo_pull_review where status = 'approved'";
    ASSERT_EQ(psql(url, approved), "1");
    const std::string hold = tmp / "hold";
    const int fd = ::open(hold.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    {
        auto o = on_store(url, work, "push_followups_killed", {"--timer-tick-interval", "1s"});
        o.env = {{"VOSKARN_TEST_HOLD", "push-finish-events=" + hold}};
        std::optional<vtest::ServerProcess> killed(std::in_place, o);
        ASSERT_TRUE(within_a_minute([&] { return std::filesystem::exists(hold + ".reached"); })) << killed->state();
        EXPECT_EQ(psql(url, approved), "0");
        ::kill(killed->pid(), SIGKILL);
        killed.reset();
    }
    ::close(fd);
    EXPECT_EQ(psql(url, "select count(*) from event where kind like 'repo-branch-%'"), "0");
    psql(url, "update repo_pull_review set status = 'approved'");
    vtest::ServerProcess again(on_store(url, work, "push_followups_again", {"--timer-tick-interval", "1s"}));
    ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from push_intent") == "0"; })) << again.state();
    EXPECT_EQ(psql(url, "select count(*) from event where kind = 'repo-branch-pushed' and summary->>'ref_name' = 'refs/heads/feature'"),
              "1");
    EXPECT_EQ(psql(url, approved), "1");
}

}  // namespace
