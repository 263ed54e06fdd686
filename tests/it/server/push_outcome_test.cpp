// What a real push over smart HTTP leaves once something below it fails: a reference transaction that fails
// after some references moved has those told once, and the rest not; events the store refuses for its own state
// keep the push's intent, told once, and the push's own running server stores them once they can be; a test
// hold left set never hangs a push.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <string>

#include "restart_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
namespace fs = std::filesystem;

namespace {

using restart_test::Held;
using restart_test::psql;
using restart_test::within_a_minute;

// ann's repository mg on a fresh database, a clone of it, and a server's options over both.
struct Rig {
    std::string url;
    vtest::TempDir work, tmp;
    std::string token, dir, repo_id, w, g;
    explicit Rig(const std::string& tag) : url(vtest::fresh_database(tag)) {
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = work / "repos";
        auto ann = world.user("ann", {.email = "ann@example.org"});
        token = world.token(ann);
        auto repo = world.repo(ann, "mg", {.on_disk = true});
        dir = world.repo_dir(repo);
        repo_id = std::to_string(repo.id.value);
        w = tmp / "w";
        g = "git -C " + quote(w) + " -c user.name=ann -c user.email=ann@example.org ";
        sh("git clone -q " + quote(dir) + " " + quote(w));
    }
    vtest::ServerProcess::Options options(const char* tag, std::map<std::string, std::string> env,
                                          std::vector<std::string> args = {}) const {
        vtest::ServerProcess::Options o;
        o.tag = tag;
        o.database_url = url;
        o.work_dir = work.path();
        o.env = std::move(env);
        o.env.emplace("VOSKARN_LOG", "info");
        o.extra_args = std::move(args);
        return o;
    }
    std::string remote(const vtest::ServerProcess& s) const {
        return quote("http://ann:" + token + "@127.0.0.1:" + std::to_string(s.port()) + "/ann/mg.git");
    }
    std::string events(const std::string& ref) const {
        return psql(url, "select count(*) from event where summary->>'ref_name' = '" + ref + "'");
    }
};

// The reference transaction fails after its first rename (the other set reference's lock file gone from under
// it): the push fails, the reference that moved is told once, the one that did not is told not at all, and the
// intent goes with the events.
TEST(PushOutcome, ATransactionThatFailsAfterARenameTellsWhatMovedOnce) {
    VTEST_REQUIRE_PG();
    Rig rig("push_outcome_part_way");
    Held hold(rig.tmp / "hold");
    vtest::ServerProcess server(rig.options("push_part_way", {{"VOSKARN_TEST_HOLD", "ref-tx-renamed=" + hold.path}}));
    sh(rig.g + "commit -q --allow-empty -m one && " + rig.g + "branch one && " + rig.g + "branch two");
    auto pushing = std::async(std::launch::async, [&] { return run(rig.g + "push -q " + rig.remote(server) + " one two", false); });
    ASSERT_TRUE(hold.reached()) << server.output();
    // One of the two has moved; the other's lock file goes, so that its rename fails.
    std::string moved, left;
    for (const char* b : {"one", "two"}) {
        const std::string lock = rig.dir + "/refs/heads/" + b + ".lock";
        if (fs::exists(lock)) {
            fs::remove(lock);
            left = std::string("refs/heads/") + b;
        } else {
            moved = std::string("refs/heads/") + b;
        }
    }
    ASSERT_FALSE(moved.empty());
    ASSERT_FALSE(left.empty());
    hold.let_go();
    auto failed = pushing.get();
    EXPECT_NE(failed.status, 0) << failed.out;
    EXPECT_EQ(rev(rig.dir, moved), rev(rig.w, "HEAD"));
    EXPECT_NE(run("git -C " + quote(rig.dir) + " rev-parse -q --verify " + left, false).status, 0);
    ASSERT_TRUE(within_a_minute([&] { return psql(rig.url, "select count(*) from push_intent") == "0"; })) << server.output();
    EXPECT_EQ(rig.events(moved), "1");
    EXPECT_EQ(rig.events(left), "0");
}

// Events the store refuses for one repository (a trigger raising disk full): the push still answers, its intent
// stays, told once at error with the repository and the SQLSTATE; once the store takes them, the push's own
// running server stores them, once.
TEST(PushOutcome, EventsTheStoreRefusesAreStoredByThePushsOwnServerOnceTheyCanBe) {
    VTEST_REQUIRE_PG();
    Rig rig("push_outcome_refused");
    psql(rig.url,
         "create function refuse_events() returns trigger language plpgsql as $$ begin raise exception 'no room' using errcode = "
         "'53100'; end $$; create trigger refuse_events before insert on event for each row when ('repo:" +
             rig.repo_id + "' = any(new.scopes::text[])) execute function refuse_events()");
    vtest::ServerProcess server(rig.options("push_refused", {}, {"--timer-tick-interval", "1s"}));
    sh(rig.g + "commit -q --allow-empty -m one");
    auto pushed = run(rig.g + "push -q " + rig.remote(server) + " main");
    EXPECT_EQ(pushed.status, 0) << pushed.out;
    EXPECT_EQ(psql(rig.url, "select count(*) from push_intent where failed_attempts = 1"), "1") << server.output();
    EXPECT_EQ(rig.events("refs/heads/main"), "0");
    const auto told =
        vtest::lines_fitting(server.output(), "ERROR *could not store the push's events repo_id=" + rig.repo_id + " *sqlstate=53100*");
    EXPECT_EQ(told.size(), 1u) << server.output();

    psql(rig.url, "drop trigger refuse_events on event; drop function refuse_events(); update push_intent set retry_at = now()");
    ASSERT_TRUE(within_a_minute([&] { return psql(rig.url, "select count(*) from push_intent") == "0"; })) << server.output();
    EXPECT_EQ(rig.events("refs/heads/main"), "1");
    EXPECT_EQ(vtest::lines_fitting(server.output(), "ERROR *").size(), 1u) << server.output();
}

// A hold left set, under its old name or its own, whose file nobody lets go: the push waits out the hold's
// bound, says so, and lands.
TEST(PushOutcome, AHoldLeftSetIsBoundedAndThePushLands) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* name;
        const char* variable;
        const char* value;  // the held path follows
    } cases[] = {{"old name", "VOSKARN_REF_TX_HOLD", "locked:"}, {"own name", "VOSKARN_TEST_HOLD", "ref-tx-locked="}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig("push_outcome_bound_" + std::to_string(n++));
        Held hold(rig.tmp / "hold");
        vtest::ServerProcess server(
            rig.options("push_bound", {{c.variable, std::string(c.value) + hold.path}, {"VOSKARN_TEST_HOLD_BOUND", "1"}}));
        sh(rig.g + "commit -q --allow-empty -m one");
        // Bounded here too: a hold without a bound would hang the push for good.
        auto pushed = run("timeout 120 " + rig.g + "push -q " + rig.remote(server) + " main", false);
        EXPECT_EQ(pushed.status, 0) << pushed.out << server.output();
        EXPECT_TRUE(fs::exists(hold.path + ".reached"));
        EXPECT_EQ(rev(rig.dir, "refs/heads/main"), rev(rig.w, "HEAD"));
        EXPECT_EQ(vtest::lines_fitting(server.output(), "WARN *a test hold went on past its bound step=ref-tx-locked*").size(), 1u)
            << server.output();
    }
}

}  // namespace
