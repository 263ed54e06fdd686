// Two servers started at once over one database and one repositories directory, with a fork an ended server
// left pending: one of them takes the fork and clones it, the other leaves it be, and the fork ends once, in a
// state every face agrees on. A session holds the fork table against writes until both servers have read the
// pending fork and wait to write it, so that neither can finish before the other has seen it.
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "db/repo_fork.hpp"
#include "restart_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

namespace {

using restart_test::psql;
using restart_test::within_a_minute;
using vtest::git_cli::quote;

TEST(ForkResume, ServersStartedTogetherCloneAPendingForkOnceAndEveryFaceAgreesOnItsEnd) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* name;
        bool upstream_on_disk;
        const char* status;
    };
    const Case cases[] = {
        // A pull head off the branches: the fork is packed, which takes a while, not linked.
        {"a packed fork completes and clones", true, "completed"},
        // Nothing to clone from: the fork fails, its repository inactive and its directory gone.
        {"a fork that fails is failed on every face", false, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = vtest::fresh_database("fork_resume");
        vtest::TempDir work;
        std::string token, fork_dir, main_tip, secret;
        std::int64_t fork_repo_id = 0;
        {
            vtest::World world(vtest::WorldOptions{.database_url = url});
            world.state().repos_dir = work / "repos";
            auto ann = world.user("ann");
            auto bob = world.user("bob");
            token = world.token(bob);
            auto up = world.repo(ann, "up", {.on_disk = true});
            const std::string up_dir = world.repo_dir(up);
            main_tip = world.commit(up, "main", "a.txt", "a\n");
            secret = world.commit(up, "secret", "s.txt", "only in a pull\n", "main");
            vtest::git_cli::sh("git -C " + quote(up_dir) + " update-ref refs/pulls/1/head " + secret + " && git -C " + quote(up_dir) +
                               " branch -q -D secret");
            if (!c.upstream_on_disk) vtest::git_cli::sh("rm -rf " + quote(up_dir));
            // What a server killed while the fork was pending left: the rows, the repository inactive.
            auto made = world.run(
                models::repo::create_fork_repo(world.db(), bob.id, std::nullopt, "up", "up", models::RepoVisibility::Public, "main"));
            ASSERT_TRUE(made) << made.error().message();
            models::RepoChanges inactive;
            inactive.is_active = false;
            ASSERT_TRUE(world.run(models::repo::update(world.db(), *made, inactive)));
            ASSERT_TRUE(world.run(models::repo_fork::create_for_user(world.db(), made->id, up.id, bob.id, bob.id)));
            fork_repo_id = made->id.value;
            fork_dir = world.repo_dir(*made);
        }
        // Made before either server starts, so both take it for the leftover of an ended one.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        std::optional<restart_test::LockHolder> holder(std::in_place, url, "repo_fork");
        ASSERT_TRUE(within_a_minute([&] { return restart_test::table_locked(url, "repo_fork"); })) << holder->state();
        auto options = [&](const char* tag) {
            vtest::ServerProcess::Options o;
            o.tag = tag;
            o.database_url = url;
            o.work_dir = work.path();
            o.env = {{"VOSKARN_LOG", "info"}};
            return o;
        };
        std::optional<vtest::ServerProcess> first, second;
        {
            // A start that fails in the thread fails the test once both starts are over, and the server that
            // did start is ended with it, instead of the process ending at once and leaving that server behind.
            std::exception_ptr first_failed;
            std::jthread starting([&] {
                try {
                    first.emplace(options("fork_resume_a"));
                } catch (...) { first_failed = std::current_exception(); }
            });
            second.emplace(options("fork_resume_b"));
            starting.join();
            if (first_failed) std::rethrow_exception(first_failed);
        }

        // Both have read the pending fork and wait to write its row.
        const std::string waiting =
            "select count(*) from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock' "
            "and query like '%repo_fork%' and pid <> pg_backend_pid()";
        ASSERT_TRUE(within_a_minute([&] { return psql(url, waiting) == "2"; })) << psql(url, waiting);
        holder.reset();
        ASSERT_TRUE(within_a_minute([&] { return psql(url, "select status from repo_fork") != "pending"; }));
        ASSERT_TRUE(within_a_minute([&] {
            return psql(url,
                        "select count(*) from pg_stat_activity where datname = current_database() and query like '%repo_fork%' "
                        "and state <> 'idle' and pid <> pg_backend_pid()") == "0";
        }));
        // A second clone, where both servers ran one, records its end right after the first.
        std::this_thread::sleep_for(std::chrono::seconds(1));

        EXPECT_EQ(psql(url, "select status from repo_fork"), c.status);
        EXPECT_EQ(psql(url, "select count(*) from event where kind in ('fork-completed', 'fork-failed')"), "1");
        const bool completed = std::string(c.status) == "completed";
        EXPECT_EQ(psql(url, "select is_active from repo where id = " + std::to_string(fork_repo_id)), completed ? "t" : "f");
        EXPECT_EQ(vtest::git_cli::run("test -d " + quote(fork_dir)).status == 0, completed);

        // Git, REST and the page say the same of it, on either server.
        for (const vtest::ServerProcess* srv : {&*first, &*second}) {
            const std::string base = "127.0.0.1:" + std::to_string(srv->port());
            vtest::TempDir tmp;
            auto cloned = vtest::git_cli::run("git clone -q --bare " + quote("http://x:" + token + "@" + base + "/bob/up.git") + " " +
                                              quote(tmp / "c"));
            EXPECT_EQ(cloned.status == 0, completed) << cloned.out;
            if (completed) {
                EXPECT_EQ(vtest::git_cli::rev(tmp / "c", "main"), main_tip);
                EXPECT_NE(vtest::git_cli::run("git -C " + quote(tmp / "c") + " cat-file -e " + secret).status, 0);
            }
            auto rest = srv->get("/api/v1/users/bob/repos/up", {{"authorization", "Bearer " + token}});
            EXPECT_EQ(rest.status, completed ? 200 : 404) << rest.body;
            EXPECT_EQ(srv->get("/bob/up").status, completed ? 200 : 404);
        }
        // A failed fork holds no place: its owner forks again under the same name; a completed one keeps it.
        vtest::HttpRequest again;
        again.method = "POST";
        again.target = "/api/v1/users/ann/repos/up/forks";
        again.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
        again.body = R"({"slug":"up"})";
        auto refork = first->request(again);
        EXPECT_EQ(refork.status, completed ? 409 : 201) << refork.body;
    }
}

}  // namespace
