// PostgreSQL restarted while a connection of a running server holds a session's lock: the push lock while the
// push waits on its repository's row, while its references move, and while its events' unit waits on its intent.
// Each time the server serves on: it answers /healthz, no advisory lock is left once the next push has landed,
// and the restart costs at most one error line, never a crash. A private cluster of the suite's own, so that a
// restart breaks no other suite.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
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
using restart_test::LockHolder;
using restart_test::psql;
using restart_test::within_a_minute;

// A cluster started for the suite, migrated with the administration program, stopped and removed at the end.
class Cluster {
public:
    Cluster() {
        dir_ = tmp_ / "pg";
        fs::create_directories(dir_);
        fs::permissions(tmp_.path(), fs::perms::all);
        fs::permissions(dir_, fs::perms::all);
        port_ = sh("bash " + quote(std::string(VOSKARN_SOURCE_DIR) + "/scripts/free-port.sh"));
        while (!port_.empty() && port_.back() == '\n') port_.pop_back();
        start();
        url_ = "postgresql://postgres@127.0.0.1:" + port_ + "/voskarn_restart";
        const std::string adm = quote(vtest::program_path("voskarn-adm"));
        sh(adm + " migrate create-db --database-url " + quote(url_) + " && " + adm + " migrate run --database-url " + quote(url_));
    }
    ~Cluster() { (void)run("bash " + quote(script()) + " stop " + quote(dir_) + " >/dev/null 2>&1", false); }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;
    const std::string& url() const { return url_; }
    // The address of another database of the cluster.
    std::string url_of(const std::string& database) const { return "postgresql://postgres@127.0.0.1:" + port_ + "/" + database; }
    // A fast shutdown, as `pg_ctl -m fast restart`: every session is ended, every lock let go.
    void restart() {
        sh("bash " + quote(script()) + " stop " + quote(dir_) + " >/dev/null");
        start();
    }

private:
    static std::string script() { return std::string(VOSKARN_SOURCE_DIR) + "/scripts/pg-cluster.sh"; }
    void start() { sh("bash " + quote(script()) + " start " + quote(dir_) + " " + port_ + " >/dev/null"); }
    vtest::TempDir tmp_;
    std::string dir_, port_, url_;
};

TEST(PgRestartLocks, ARestartWhileAPushHoldsALockIsServedOn) {
    VTEST_REQUIRE_PG();
    Cluster cluster;
    const std::string& url = cluster.url();
    vtest::TempDir work, tmp;
    std::string token, dir, repo_id;
    {
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = work / "repos";
        auto ann = world.user("ann", {.email = "ann@example.org"});
        token = world.token(ann);
        auto repo = world.repo(ann, "mg", {.on_disk = true});
        dir = world.repo_dir(repo);
        repo_id = std::to_string(repo.id.value);
    }
    const std::string w = tmp / "w";
    const std::string g = "git -C " + quote(w) + " -c user.name=ann -c user.email=ann@example.org ";
    sh("git clone -q " + quote(dir) + " " + quote(w));
    Held hold(tmp / "hold");
    vtest::ServerProcess::Options o;
    o.tag = "pg_restart";
    o.database_url = url;
    o.work_dir = work.path();
    o.env = {{"VOSKARN_LOG", "info"}, {"VOSKARN_TEST_HOLD", "ref-tx-locked=" + hold.path}};
    vtest::ServerProcess server(o);
    const std::string remote = quote("http://ann:" + token + "@127.0.0.1:" + std::to_string(server.port()) + "/ann/mg.git");
    const std::string advisory = "select count(*) from pg_locks where locktype = 'advisory'";
    const std::string waiting_on_a_row =
        "select count(*) from pg_stat_activity where wait_event_type = 'Lock' and backend_type = 'client backend'";

    enum class At { RepositoryRow, RefsMoving, EventsUnit };
    struct Case {
        const char* name;
        At at;
    } cases[] = {{"waiting on the repository's row", At::RepositoryRow},
                 {"while the references move", At::RefsMoving},
                 {"while the events' unit waits on the intent", At::EventsUnit}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t errors_before = vtest::lines_fitting(server.output(), "ERROR *").size();
        sh(g + "commit -q --allow-empty -m 'case " + std::to_string(n++) + "'");
        // The hold's file stays held for the cases that wait on a row: the push holds there only once they let go.
        std::optional<LockHolder> row;
        if (c.at == At::RepositoryRow)
            row.emplace(url, LockHolder::Taking{"select 1 from repo where id = " + repo_id + " for no key update"});
        std::future<ShResult> pushing;
        if (c.at == At::RepositoryRow) {
            ASSERT_TRUE(within_a_minute([&] {
                return psql(url, "select count(*) from pg_stat_activity where wait_event = 'PgSleep'") == "1";
            })) << row->state();
            pushing = std::async(std::launch::async, [&] { return run(g + "push -q " + remote + " main", false); });
            ASSERT_TRUE(within_a_minute([&] { return psql(url, waiting_on_a_row) == "1" && psql(url, advisory) == "1"; })) << row->state();
        } else {
            pushing = std::async(std::launch::async, [&] { return run(g + "push -q " + remote + " main", false); });
            ASSERT_TRUE(hold.reached()) << server.output();
            ASSERT_EQ(psql(url, advisory), "1");
            if (c.at == At::EventsUnit) {
                // The push's intent held from outside: its events' unit waits for it once the references moved.
                row.emplace(url, LockHolder::Taking{"select 1 from push_intent for update"});
                ASSERT_TRUE(within_a_minute([&] {
                    return psql(url, "select count(*) from pg_stat_activity where wait_event = 'PgSleep'") == "1";
                })) << row->state();
                hold.let_go();
                ASSERT_TRUE(within_a_minute([&] { return psql(url, waiting_on_a_row) == "1"; })) << row->state();
            }
        }
        cluster.restart();
        row.reset();
        hold.let_go();
        auto first = pushing.get();
        (void)first;  // answered, whichever way the restart left it
        ASSERT_TRUE(within_a_minute([&] { return server.get("/healthz").status == 200; })) << server.output();
        // The next push lands, and leaves no lock.
        sh(g + "commit -q --allow-empty -m next");
        ASSERT_TRUE(within_a_minute([&] { return run(g + "push -q " + remote + " main", false).status == 0; })) << server.output();
        EXPECT_EQ(rev(dir, "refs/heads/main"), rev(w, "HEAD"));
        EXPECT_EQ(psql(url, advisory), "0");
        EXPECT_LE(vtest::lines_fitting(server.output(), "ERROR *").size(), errors_before + 1) << server.output();
        EXPECT_EQ(server.output().find("AddressSanitizer"), std::string::npos) << server.output();
        // Held again for the next case.
        fs::remove(hold.path + ".reached");
        hold.fd = ::open(hold.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_EQ(::flock(hold.fd, LOCK_EX), 0);
    }
}

// A merge holds its pull's lock on its session from its intent to its record; PostgreSQL restarted while the
// record waits (the event table held from outside) ends that merge alone: the server serves on, the pull's next
// merge records the merge whose branch moved, and no lock is left.
TEST(PgRestartLocks, ARestartWhileAMergeHoldsItsPullsLockIsServedOn) {
    VTEST_REQUIRE_PG();
    Cluster cluster;
    const std::string& url = cluster.url();
    vtest::TempDir work;
    std::string token, dir;
    {
        vtest::World world(vtest::WorldOptions{.database_url = url});
        world.state().repos_dir = work / "repos";
        auto ann = world.user("ann", {.email = "ann@example.org"});
        token = world.token(ann);
        auto repo = world.repo(ann, "proj", {.on_disk = true});
        world.commit(repo, "feature", "f.txt", "f\n", "main");
        world.commit(repo, "main", "m.txt", "m\n");
        world.pull(repo, ann, {.source_ref = "feature"});
        dir = world.repo_dir(repo);
    }
    vtest::ServerProcess::Options o;
    o.tag = "pg_restart_merge";
    o.database_url = url;
    o.work_dir = work.path();
    o.env = {{"VOSKARN_LOG", "info"}};
    vtest::ServerProcess server(o);
    auto merge = [&] {
        vtest::HttpRequest req;
        req.method = "POST";
        req.target = "/api/v1/users/ann/repos/proj/pulls/1/merge";
        req.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
        req.body = "{}";
        return server.request(req);
    };
    const std::string before = rev(dir, "refs/heads/main");
    const std::string advisory = "select count(*) from pg_locks where locktype = 'advisory'";
    std::optional<LockHolder> holder(std::in_place, url, "event");
    ASSERT_TRUE(within_a_minute([&] { return restart_test::table_locked(url, "event"); })) << holder->state();
    auto answer = std::async(std::launch::async, [&] {
        try {
            return merge().status;
        } catch (const std::exception&) { return 0; }
    });
    ASSERT_TRUE(within_a_minute([&] { return rev(dir, "refs/heads/main") != before && psql(url, advisory) == "1"; })) << holder->state();
    cluster.restart();
    holder.reset();
    EXPECT_NE(answer.get(), 200);
    ASSERT_TRUE(within_a_minute([&] { return server.get("/healthz").status == 200; })) << server.output();
    const std::string made = rev(dir, "refs/heads/main");
    vtest::HttpResponse again;
    ASSERT_TRUE(within_a_minute([&] {
        again = merge();
        return again.status == 409;
    })) << again.status
        << " " << again.body << server.output();
    EXPECT_NE(again.body.find("repo_pull_already_merged"), std::string::npos) << again.body;
    EXPECT_EQ(rev(dir, "refs/heads/main"), made);
    EXPECT_EQ(psql(url, "select status from repo_pull"), "merged");
    EXPECT_EQ(psql(url, advisory), "0");
    EXPECT_LE(vtest::lines_fitting(server.output(), "ERROR *").size(), 1u) << server.output();
}

// A migration run holds its advisory lock on its one session, and each migration's statements in a transaction of
// its own: PostgreSQL restarted while the run is held with a migration's statements run and not committed ends
// the run with an error that names the migration, leaves that migration wholly unapplied and no lock, and the
// next run migrates everything.
TEST(PgRestartLocks, ARestartWhileAMigrationRunHoldsItsLockEndsTheRunAndTheNextMigrates) {
    VTEST_REQUIRE_PG();
    Cluster cluster;
    const std::string url = cluster.url_of("voskarn_restart_migrate");
    const std::string adm = quote(vtest::program_path("voskarn-adm"));
    sh(adm + " migrate create-db --database-url " + quote(url));
    vtest::TempDir tmp;
    Held hold(tmp / "hold");
    const std::string advisory = "select count(*) from pg_locks where locktype = 'advisory' and " + vtest::in_this_database("pg_locks");
    auto running = std::async(std::launch::async, [&] {
        return run(
            "VOSKARN_TEST_HOLD=migrate-applied=" + quote(hold.path) + " " + adm + " migrate run --database-url " + quote(url) + " 2>&1",
            false);
    });
    ASSERT_TRUE(hold.reached());
    ASSERT_EQ(psql(url, advisory), "1");
    // The first migration's statements have run in the held transaction: none of it is seen outside.
    ASSERT_EQ(psql(url, "select count(*) from _voskarn_migrations"), "0");
    cluster.restart();
    hold.let_go();
    const auto ended = running.get();
    EXPECT_NE(ended.status, 0) << ended.out;
    EXPECT_NE(ended.out.find("while executing migration 1: lost the database connection"), std::string::npos) << ended.out;
    EXPECT_EQ(psql(url, advisory), "0");
    EXPECT_EQ(psql(url, "select count(*) from _voskarn_migrations"), "0");
    EXPECT_EQ(psql(url, "select count(*) from pg_tables where schemaname = 'public' and tablename <> '_voskarn_migrations'"), "0");

    const auto again = run(adm + " migrate run --database-url " + quote(url) + " 2>&1", false);
    EXPECT_EQ(again.status, 0) << again.out;
    const std::string ups = sh("ls " + quote(std::string(VOSKARN_SOURCE_DIR) + "/migrations") + " | grep -c '\\.up\\.sql$'");
    EXPECT_EQ(psql(url, "select count(*) from _voskarn_migrations where success") + "\n", ups);
    EXPECT_EQ(psql(url, advisory), "0");
}

}  // namespace
