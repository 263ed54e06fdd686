// A server killed with SIGKILL in the middle of a push leaves a sound repository whose branch is either
// where it was or where the push meant it to be.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;
namespace fs = std::filesystem;

namespace {

std::string psql(const std::string& url, const std::string& sql) {
    auto out = sh("psql -qAt " + quote(url) + " -c " + quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

bool has_entry(const fs::path& dir) {
    std::error_code ec;
    return fs::exists(dir, ec) && !fs::is_empty(dir, ec);
}

TEST(GitPushKill, KilledServerLeavesOldOrNewRefs) {
    VTEST_REQUIRE_PG();
    // When to kill: once the body is being spooled, once the pack is being indexed, a little later.
    struct Moment {
        bool quarantine;
        int delay_ms;
    } moments[] = {{false, 0}, {true, 0}, {true, 150}};
    int round = 0;
    for (const auto& m : moments) {
        TempDir tmp;
        std::string spool = tmp / "spool";
        fs::create_directories(spool);
        vtest::ServerProcess::Options opts;
        opts.tag = "git_push_kill" + std::to_string(round++);
        opts.env["TMPDIR"] = spool;
        vtest::ServerProcess server(opts);
        const auto& db = server.database_url();
        std::string alice = psql(db, "insert into user_ (username, email, name, hashed_password) values ('alice', "
                                     "'alice@example.org', 'Alice', '!') returning id");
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
        std::string base = rev(w, "HEAD");
        sh("head -c 40000000 /dev/urandom > " + quote(w + "/big.bin") + " && " + g + "add -A && " + g + "commit -q -m big");
        std::string next = rev(w, "HEAD");

        ShResult pushed;
        std::thread pusher([&] { pushed = run(g + "push origin main"); });
        fs::path watch = m.quarantine ? fs::path(dir) / "objects" / "quarantine" : fs::path(spool);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!has_entry(watch) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // What the push is writing carries its fixed prefix and six letters or digits; the spooled body is
        // the server user's alone.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(watch, ec)) {
            std::string name = e.path().filename().string();
            std::string prefix = m.quarantine ? "voskarn-quarantine-" : "voskarn-receive-pack-";
            EXPECT_TRUE(name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
                        std::all_of(name.begin() + prefix.size(), name.end(), [](unsigned char c) { return std::isalnum(c); }))
                << name;
            auto perms = fs::status(e.path(), ec).permissions();
            if (!m.quarantine && !ec) EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(m.delay_ms));
        ::kill(server.pid(), SIGKILL);
        pusher.join();

        sh("git -C " + quote(dir) + " fsck --strict --no-dangling");
        std::string now = rev(dir, "refs/heads/main");
        EXPECT_TRUE(now == base || now == next) << now;
        if (now == next) EXPECT_EQ(run("git -C " + quote(dir) + " cat-file -e " + next + ":big.bin").status, 0);
    }
}

}  // namespace
