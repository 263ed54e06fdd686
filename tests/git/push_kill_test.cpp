// A server killed with SIGKILL in the middle of a push leaves a sound repository whose branch is either
// where it was or where the push meant it to be, and what it was writing is swept away afterwards.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::string psql(const std::string& url, const std::string& sql) {
    auto out = sh("psql -qAt " + quote(url) + " -c " + quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Entries of `dir` whose names start with `prefix`.
std::vector<fs::path> entries(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
}

TEST(GitPushKill, KilledServerLeavesOldOrNewRefs) {
    VTEST_REQUIRE_PG();
    // When to kill: once the body is being spooled, once the pack is being indexed, a little later.
    struct Moment {
        bool quarantine;
        int delay_ms;
    } moments[] = {{false, 0}, {true, 0}, {true, 150}};
    int round = 0;
    int rounds_with_leftovers = 0;
    for (const auto& m : moments) {
        TempDir tmp;
        vtest::ServerProcess::Options opts;
        opts.tag = "git_push_kill" + std::to_string(round++);
        vtest::ServerProcess server(opts);
        const auto& db = server.database_url();
        vtest::World world(vtest::WorldOptions{.database_url = db});
        std::string alice = std::to_string(world.user("alice", {.name = "Alice", .email = "alice@example.org"}).id.value);
        psql(db, "insert into api_token (token, name, user_id) values (encode(sha256(convert_to('vskt_kill', 'UTF8')), 'hex'), 'git', " +
                     alice + ")");
        std::string uuid = psql(db, "insert into repo (created_by_id, name, slug) values (" + alice + ", 'P', 'proj') returning uuid");
        std::string dir = server.repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid;
        fs::create_directories(fs::path(dir).parent_path());
        sh("git init -q --bare -b main " + quote(dir));

        std::string w = tmp / "w";
        std::string g = "git -C " + quote(w) + " ";
        sh("git init -q -b main " + quote(w));
        sh(g + "remote add origin " + quote("http://alice:vskt_kill@127.0.0.1:" + std::to_string(server.port()) + "/alice/proj.git"));
        sh("echo base > " + quote(w + "/a.txt") + " && " + g + "add -A && " + g + "commit -q -m base");
        sh(g + "push -q origin main");
        // Spooled bodies stay under the server's own directories, never in the shared temporary one: in a folder
        // of the spool named after the server's mark.
        std::string spool;
        for (const auto& e : fs::directory_iterator(server.repos_dir() + "/.spool"))
            if (e.is_directory() && e.path().filename().string().starts_with("by-" + std::to_string(server.pid()) + "@")) spool = e.path();
        ASSERT_FALSE(spool.empty());
        const std::string own_id = fs::path(spool).filename().string().substr(3);
        std::string base = rev(w, "HEAD");
        sh("head -c 40000000 /dev/urandom > " + quote(w + "/big.bin") + " && " + g + "add -A && " + g + "commit -q -m big");
        std::string next = rev(w, "HEAD");

        ShResult pushed;
        std::thread pusher([&] { pushed = run(g + "push origin main"); });
        fs::path watch = m.quarantine ? fs::path(dir) / "objects" / "quarantine" : fs::path(spool);
        std::string prefix = m.quarantine ? "voskarn-quarantine-" : "voskarn-receive-pack-";
        // The client may first send a probe of a few bytes, whose spool file comes and goes before the push's
        // own request: the push is being spooled once a spool file holds more than a megabyte.
        auto started = [&] {
            for (const auto& e : entries(watch, prefix)) {
                std::error_code ec;
                if (m.quarantine || (fs::file_size(e, ec) > 1000000 && !ec)) return true;
            }
            return false;
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // What the push is writing carries its fixed prefix and six letters or digits; the spooled body is
        // the server user's alone.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(watch, ec)) {
            std::string name = e.path().filename().string();
            // A quarantine also names its server: the prefix, its mark's id and a dash come before the six.
            const std::string named = m.quarantine ? prefix + own_id + "-" : prefix;
            EXPECT_TRUE(name.size() == named.size() + 6 && name.starts_with(named) &&
                        std::all_of(name.begin() + named.size(), name.end(), [](unsigned char c) { return std::isalnum(c); }))
                << name;
            auto perms = fs::status(e.path(), ec).permissions();
            if (!m.quarantine && !ec) { EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name; }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m.delay_ms));
        ::kill(server.pid(), SIGKILL);
        pusher.join();

        sh("git -C " + quote(dir) + " fsck --strict --no-dangling");
        std::string now = rev(dir, "refs/heads/main");
        EXPECT_TRUE(now == base || now == next) << now;
        if (now == next) { EXPECT_EQ(run("git -C " + quote(dir) + " cat-file -e " + next + ":big.bin").status, 0); }

        // The killed server's spool file (and quarantine, when it had one) outlive it until a sweep. On a busy
        // machine the kill can come late enough that the push got past its quarantine: nothing to sweep then.
        bool left = !(entries(spool, "voskarn-receive-pack-").empty() &&
                      entries(fs::path(dir) / "objects" / "quarantine", "voskarn-quarantine-").empty());
        if (left) ++rounds_with_leftovers;
        auto swept = vtest::run_program(vtest::program_path("voskarn-adm"),
                                        {"repack-repos", "--repos-dir", server.repos_dir(), "--lock-file", tmp / "repack.lock"}, {});
        EXPECT_EQ(swept.status, 0) << swept.err;
        if (left) { EXPECT_NE(swept.err.find("removed leftovers of earlier processes"), std::string::npos) << swept.err; }
        EXPECT_TRUE(entries(spool, "voskarn-receive-pack-").empty());
        EXPECT_TRUE(entries(fs::path(dir) / "objects" / "quarantine", "voskarn-quarantine-").empty());
        sh("git -C " + quote(dir) + " fsck --strict --no-dangling");
    }
    EXPECT_GT(rounds_with_leftovers, 0) << "no kill came before its push was done: nothing was swept";
}

// A server killed while its push held the references' lock files (Git's own, refs/heads/x.lock and
// packed-refs.lock) leaves them behind; the next server on the same directories removes them at its start,
// so that later pushes of those references go through instead of being refused for ever.
TEST(GitPushKill, RefLocksAKilledServerLeftAreSweptAtTheNextStart) {
    VTEST_REQUIRE_PG();
    TempDir work, tmp;
    vtest::ServerProcess::Options opts;
    opts.tag = "git_push_kill_locks";
    opts.work_dir = work.path();
    std::optional<vtest::ServerProcess> first(std::in_place, opts);
    const std::string db = first->database_url();
    std::string dir;
    {
        vtest::World world(vtest::WorldOptions{.database_url = db});
        std::string alice = std::to_string(world.user("alice", {.email = "alice@example.org"}).id.value);
        psql(db, "insert into api_token (token, name, user_id) values (encode(sha256(convert_to('vskt_kill', 'UTF8')), 'hex'), 'git', " +
                     alice + ")");
        std::string uuid = psql(db, "insert into repo (created_by_id, name, slug) values (" + alice + ", 'P', 'proj') returning uuid");
        dir = first->repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid;
    }
    fs::create_directories(fs::path(dir).parent_path());
    sh("git init -q --bare -b main " + quote(dir));
    const std::string w = tmp / "w";
    const std::string g = "git -C " + quote(w) + " ";
    sh("git init -q -b main " + quote(w) + " && echo one > " + quote(w + "/a.txt") + " && " + g + "add -A && " + g + "commit -q -m one");
    const std::string one = rev(w, "HEAD");
    auto remote = [&](const vtest::ServerProcess& s) {
        return quote("http://alice:vskt_kill@127.0.0.1:" + std::to_string(s.port()) + "/alice/proj.git");
    };
    sh(g + "push -q " + remote(*first) + " main main:b1 main:b2 main:b3");
    sh("git -C " + quote(dir) + " pack-refs --all");
    sh(g + "push -q " + remote(*first) + " main:b2");  // b2 loose over its packed line

    ::kill(first->pid(), SIGKILL);
    // What the killed push held.
    const std::vector<std::string> locks = {"refs/heads/b1.lock", "refs/heads/b2.lock", "refs/heads/b3.lock", "packed-refs.lock"};
    for (const auto& l : locks) std::ofstream(dir + "/" + l) << one << "\n";

    vtest::ServerProcess::Options again = opts;
    again.tag = "git_push_kill_locks_again";
    again.database_url = db;
    again.env = {{"VOSKARN_LOG", "info"}};
    vtest::ServerProcess second(again);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (second.output().find("removed leftovers of earlier processes") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(second.output().find("ref_locks=4"), std::string::npos) << second.output();
    for (const auto& l : locks) EXPECT_FALSE(fs::exists(dir + "/" + l)) << l;

    sh("echo two > " + quote(w + "/a.txt") + " && " + g + "commit -q -am two");
    const std::string two = rev(w, "HEAD");
    auto pushed = run(g + "push " + remote(second) + " main:b1 main:b2 :b3");
    EXPECT_EQ(pushed.status, 0) << pushed.out;
    EXPECT_EQ(sh("git -C " + quote(dir) + " for-each-ref --format='%(refname) %(objectname)'"),
              "refs/heads/b1 " + two + "\nrefs/heads/b2 " + two + "\nrefs/heads/main " + one + "\n");
}

}  // namespace
