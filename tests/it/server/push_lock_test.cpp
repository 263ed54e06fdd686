// An exception thrown at a step where a push holds its repository's push lock (a blocking task that throws is
// rethrown where it is awaited) fails that push alone: the lock goes with it before the push is answered, the
// next push of the repository lands, and what the failed push may have moved is finished once its server ends.
#include <gtest/gtest.h>

#include <map>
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

// ann, her token, and her repository `mg` on disk under `work`: the token, the repository's directory and its id.
struct AnnsRepository {
    std::string token, dir, repo_id;
};
AnnsRepository anns_repository(const std::string& url, const vtest::TempDir& work) {
    vtest::World world(vtest::WorldOptions{.database_url = url});
    world.state().repos_dir = work / "repos";
    auto ann = world.user("ann", {.email = "ann@example.org"});
    auto repo = world.repo(ann, "mg", {.on_disk = true});
    return {world.token(ann), world.repo_dir(repo), std::to_string(repo.id.value)};
}

TEST(PushLock, AnExceptionWhileThePushLockIsHeldLetsItGoAndTheNextPushLands) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* step;
        bool moves;  // the failed push's references moved before it threw
        bool kept;   // its intent stays: the references may have moved
    };
    const Case cases[] = {
        {"push-held", false, false},   // the intent kept, before the push is judged again
        {"push-apply", false, true},   // in the blocking task, before the references move
        {"push-applied", true, true},  // in the blocking task, once they moved
        {"push-commit", true, true},   // back on the server's thread, before the judgement's COMMIT
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        const std::string url = vtest::fresh_database("push_lock_" + std::to_string(n++));
        vtest::TempDir work, tmp;
        const auto [token, dir, repo_id] = anns_repository(url, work);
        auto options = [&](const char* tag, std::map<std::string, std::string> env) {
            vtest::ServerProcess::Options o;
            o.tag = tag;
            o.database_url = url;
            o.work_dir = work.path();
            o.env = std::move(env);
            return o;
        };
        const std::string w = tmp / "w";
        const std::string g = "git -C " + quote(w) + " -c user.name=ann -c user.email=ann@example.org ";
        sh("git clone -q " + quote(dir) + " " + quote(w));
        const std::string before = rev(dir, "refs/heads/main");
        // The repository's push lock (its class, the repository's id folded) as any session holds it.
        const std::string lock_held =
            "select count(*) from pg_locks where locktype = 'advisory' and classid = 1347769160 and objid = " + repo_id + " and " +
            vtest::in_this_database("pg_locks");
        {
            vtest::ServerProcess server(options("push_lock", {{"VOSKARN_TEST_HOLD", std::string(c.step) + "=throw"}}));
            const std::string remote = quote("http://ann:" + token + "@127.0.0.1:" + std::to_string(server.port()) + "/ann/mg.git");
            sh(g + "commit -q --allow-empty -m one");
            const std::string one = rev(w, "HEAD");
            auto failed = run(g + "push -q " + remote + " main", false);
            EXPECT_NE(failed.status, 0) << "the step was never reached";
            EXPECT_EQ(psql(url, lock_held), "0");
            EXPECT_EQ(rev(dir, "refs/heads/main"), c.moves ? one : before);
            EXPECT_EQ(psql(url, "select count(*) from push_intent"), c.kept ? "1" : "0");

            sh(g + "commit -q --allow-empty -m two");
            auto landed = run(g + "push -q " + remote + " main");
            EXPECT_EQ(landed.status, 0) << landed.out;
            EXPECT_EQ(rev(dir, "refs/heads/main"), rev(w, "HEAD"));
            EXPECT_EQ(psql(url, lock_held), "0");
        }
        // The failed push's server has ended: whatever it left is finished, each move told once.
        vtest::ServerProcess later(options("push_lock_later", {}));
        ASSERT_TRUE(within_a_minute([&] { return psql(url, "select count(*) from push_intent") == "0"; })) << later.state();
        EXPECT_EQ(psql(url, "select count(*) from event where kind = 'repo-branch-pushed'"), c.moves ? "2" : "1");
    }
}

// The repository's row held by another session past the server's lock timeout as the push is judged again: the
// store fails there, the push is answered as the server's failure, and its log line carries the store's own words.
TEST(PushLock, AStoreThatFailsAsThePushIsJudgedAgainIsLoggedInItsOwnWords) {
    VTEST_REQUIRE_PG();
    const std::string url = vtest::fresh_database("push_judged_store");
    vtest::TempDir work, tmp;
    const auto [token, dir, repo_id] = anns_repository(url, work);
    vtest::ServerProcess::Options o;
    o.tag = "push_judged_store";
    o.database_url = url;
    o.work_dir = work.path();
    o.extra_args = {"--database-lock-timeout", "1s"};
    vtest::ServerProcess server(o);
    const std::string w = tmp / "w";
    const std::string g = "git -C " + quote(w) + " -c user.name=ann -c user.email=ann@example.org ";
    sh("git clone -q " + quote(dir) + " " + quote(w));
    sh(g + "commit -q --allow-empty -m one");
    const std::string before = rev(dir, "refs/heads/main");
    {
        // Not a key lock: the push's intent, which names the repository, is still written.
        LockHolder holder(url, LockHolder::Taking{"select 1 from repo where id = " + repo_id + " for no key update"});
        ASSERT_TRUE(within_a_minute([&] {
            return psql(url,
                        "select count(*) from pg_stat_activity where datname = current_database() and state = 'active' and "
                        "query like 'select pg_sleep(600)%'") == "1";
        })) << holder.state();
        const std::string remote = quote("http://ann:" + token + "@127.0.0.1:" + std::to_string(server.port()) + "/ann/mg.git");
        auto failed = run(g + "push -q " + remote + " main", false);
        EXPECT_NE(failed.status, 0) << failed.out;
    }
    EXPECT_EQ(rev(dir, "refs/heads/main"), before);
    const std::string out = server.output();
    const auto line = out.find("failed to judge the push again error=");
    ASSERT_NE(line, std::string::npos) << out;
    const std::string said = out.substr(line, out.find('\n', line) - line);
    EXPECT_EQ(said.find("the store failed"), std::string::npos) << said;
    EXPECT_NE(said.find("lock"), std::string::npos) << said;
}

}  // namespace
