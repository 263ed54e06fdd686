// A server killed while a fork it answered "pending" is being made, at a moment the test holds: the next
// start completes the fork, or fails it with nothing of it left on disk, and beside the fork's path nothing
// else of it stays. The moments are held, not waited for: the fork's `git pack-objects` is a script that says
// it runs and then waits on a FIFO nobody opens; the record of the fork's end waits on the fork table, which
// a session holds locked. The state a kill inside the library's initialisation leaves (settings, hooks,
// objects and references written, no HEAD) is laid down as such a kill leaves it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "restart_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

namespace {

namespace fs = std::filesystem;
using restart_test::psql;
using restart_test::within_a_minute;
using vtest::git_cli::quote;
using vtest::git_cli::sh;

enum class Held { Packing, Recording };

// The names in the fork's bucket that begin with its uuid: the fork's directory and any work beside it.
std::vector<std::string> of_the_fork(const fs::path& fork_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(fork_dir.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with(fork_dir.filename().string())) names.push_back(it->path().filename().string());
    return names;
}

TEST(ForkKill, AForkKilledAtAHeldMomentCompletesAtTheNextStartOrFailsLeavingNothing) {
    VTEST_REQUIRE_PG();
    struct Case {
        const char* name;
        Held held;
        // After the kill, before the next start: lays down what a kill inside the initialisation leaves.
        bool cut_in_initialisation;
        bool upstream_gone;  // removed after the kill: the resumed fork fails
        const char* status;
    };
    const Case cases[] = {
        {"killed while packing", Held::Packing, false, false, "completed"},
        {"killed in the initialisation of its repository", Held::Packing, true, false, "completed"},
        {"killed while packing, its upstream gone by the next start", Held::Packing, false, true, "failed"},
        {"killed in the initialisation, its upstream gone by the next start", Held::Packing, true, true, "failed"},
        {"killed while recording its end", Held::Recording, false, false, "completed"},
    };
    const std::string real_git = sh("command -v git");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = vtest::fresh_database("fork_kill");
        vtest::TempDir work;
        std::string token, up_dir, main_tip;
        {
            vtest::World world(vtest::WorldOptions{.database_url = url});
            world.state().repos_dir = work / "repos";
            auto ann = world.user("ann");
            auto bob = world.user("bob");
            token = world.token(bob);
            auto up = world.repo(ann, "up", {.on_disk = true});
            up_dir = world.repo_dir(up);
            main_tip = world.commit(up, "main", "a.txt", "a\n");
            // A pull head off the branches: the fork is packed by `git pack-objects`, not linked.
            const std::string secret = world.commit(up, "secret", "s.txt", "only in a pull\n", "main");
            sh("git -C " + quote(up_dir) + " update-ref refs/pulls/1/head " + secret + " && git -C " + quote(up_dir) +
               " branch -q -D secret");
        }

        // `git` for the first server: pack-objects says it runs, then waits for a writer that never comes.
        vtest::TempDir hold;
        const std::string fifo = hold / "fifo", held_mark = hold / "held";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        {
            std::ofstream script(hold / "git");
            script << "#!/bin/sh\nif [ \"$1\" = pack-objects ]; then echo $$ > " << quote(held_mark) << "; read _ < " << quote(fifo)
                   << "; fi\nexec " << quote(real_git.substr(0, real_git.find('\n'))) << " \"$@\"\n";
        }
        ::chmod((hold / "git").c_str(), 0755);

        auto options = [&](bool holding) {
            vtest::ServerProcess::Options o;
            o.tag = "fork_kill";
            o.database_url = url;
            o.work_dir = work.path();
            if (holding) o.env = {{"PATH", hold.path() + ":" + std::getenv("PATH")}};
            return o;
        };
        std::optional<vtest::ServerProcess> first(std::in_place, options(true));
        vtest::HttpRequest fork;
        fork.method = "POST";
        fork.target = "/api/v1/users/ann/repos/up/forks";
        fork.headers = {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
        fork.body = R"({"slug":"up"})";
        auto made = first->request(fork);
        ASSERT_EQ(made.status, 201) << made.body;
        const std::string uuid = psql(url, "select r.uuid from repo r join repo_fork f on f.repo_id = r.id");
        const fs::path fork_dir = fs::path(work / "repos") / uuid.substr(0, 3) / uuid;
        ASSERT_TRUE(within_a_minute([&] { return fs::exists(held_mark); })) << first->state();

        std::optional<restart_test::LockHolder> locked;
        if (c.held == Held::Recording) {
            // The fork's row held, then the packing let go: the clone ends, and its record waits on the row.
            locked.emplace(url, restart_test::LockHolder::Taking{"select id from repo_fork for update"});
            const std::string holding =
                "select count(*) from pg_stat_activity where datname = current_database() and state = 'active' "
                "and query like 'select pg_sleep(600)%' and pid <> pg_backend_pid()";
            ASSERT_TRUE(within_a_minute([&] { return psql(url, holding) == "1"; })) << locked->state();
            std::ofstream(fifo) << "go\n";
            const std::string waiting =
                "select count(*) from pg_stat_activity where datname = current_database() and wait_event_type = 'Lock' "
                "and query like '%repo_fork%' and pid <> pg_backend_pid()";
            ASSERT_TRUE(within_a_minute([&] { return psql(url, waiting) == "1"; })) << locked->state();
        }
        ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
        first.reset();
        locked.reset();
        ASSERT_EQ(psql(url, "select status from repo_fork"), "pending");
        if (c.cut_in_initialisation) {
            for (const auto& name : of_the_fork(fork_dir)) fs::remove_all(fork_dir.parent_path() / name);
            sh("git init -q --bare " + quote(fork_dir.string()) + " && rm " + quote((fork_dir / "HEAD").string()));
        }
        if (c.upstream_gone) fs::remove_all(up_dir);

        vtest::ServerProcess second(options(false));
        ASSERT_TRUE(within_a_minute([&] { return psql(url, "select status from repo_fork") != "pending"; })) << second.state();
        EXPECT_EQ(psql(url, "select status from repo_fork"), c.status) << second.state();
        const bool completed = std::string(c.status) == "completed";
        // Nothing of the fork but the fork itself, once its end is recorded and what it left is removed.
        const std::vector<std::string> left = completed ? std::vector<std::string>{uuid} : std::vector<std::string>{};
        EXPECT_TRUE(within_a_minute([&] { return of_the_fork(fork_dir) == left; })) << ::testing::PrintToString(of_the_fork(fork_dir));
        if (completed) {
            vtest::TempDir tmp;
            const std::string remote = "http://x:" + token + "@127.0.0.1:" + std::to_string(second.port()) + "/bob/up.git";
            auto cloned = vtest::git_cli::run("git clone -q --bare " + quote(remote) + " " + quote(tmp / "c"));
            ASSERT_EQ(cloned.status, 0) << cloned.out;
            EXPECT_EQ(vtest::git_cli::rev(tmp / "c", "main"), main_tip);
        }
        vtest::drop_database(vtest::database_name(url));
    }
}

}  // namespace
