// A push moves more references than the server may hold descriptors (its limit lowered here so that the
// push stays small): each reference's lock is a file on disk, not an open descriptor, so every reference
// lands, and a client at another address is served all the while.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "limited_server_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
using namespace std::string_literals;
using vtest::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int kDescriptors = 256;
constexpr int kBranches = 600;  // beside main: well over the descriptor limit
constexpr const char* kToken = "vskt_many_refs";

// The server, its soft descriptor limit `kDescriptors` and its hard one `hard`, with alice, her token and her
// empty repository "proj".
git_test::LimitedServer few_descriptors(int hard = kDescriptors) {
    return git_test::LimitedServer("--nofile=" + std::to_string(kDescriptors) + ":" + std::to_string(hard), "git_push_many_refs", kToken);
}

// Every reference of `dir` by name, as the installed git reads them.
std::map<std::string, std::string> refs_of(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::istringstream in(sh("git -C " + quote(dir) + " for-each-ref --format='%(refname) %(objectname)'"));
    for (std::string line; std::getline(in, line);) out[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    return out;
}

// Reference lock files left in the repository.
std::vector<std::string> lock_files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".lock") out.push_back(e.path().string());
    return out;
}

std::string branch(int i) { return "refs/heads/b" + std::to_string(i); }

// Points the work repository's branches b0.. at `id` (all of them, in one update).
void point_branches(const std::string& work, const std::string& id) {
    std::string cmds;
    for (int i = 0; i < kBranches; ++i) cmds += "update " + branch(i) + " " + id + "\n";
    const std::string file = work + "/.git/branch-updates";
    std::ofstream(file) << cmds;
    sh("git -C " + quote(work) + " update-ref --stdin < " + quote(file));
}

// A new work repository at `w` whose origin is alice's "proj" on `server`: the git command that works in it.
std::string work_repo(const std::string& w, const vtest::ServerProcess& server) {
    const std::string g = "git -C " + quote(w) + " ";
    sh("git init -q -b main " + quote(w));
    sh(g + "remote add origin " + quote("http://alice:"s + kToken + "@127.0.0.1:" + std::to_string(server.port()) + "/alice/proj.git"));
    return g;
}

TEST(GitPushManyRefs, MoreRefsThanDescriptorsLandWhileOthersAreServed) {
    VTEST_REQUIRE_PG();
    auto few = few_descriptors();
    vtest::ServerProcess& server = few.server;
    TempDir tmp;
    const std::string w = tmp / "w";
    const std::string g = work_repo(w, server);
    sh("echo one > " + quote(w + "/a.txt") + " && " + g + "add -A && " + g + "commit -q -m one");
    const std::string one = rev(w, "HEAD");
    point_branches(w, one);

    // Another client, at an address of its own, reads the repository's references over and over while the
    // pushes run: none of its requests may be refused.
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::vector<int> refused;
    std::thread reader([&] {
        vtest::HttpRequest req;
        req.target = "/alice/proj.git/info/refs?service=git-upload-pack";
        req.headers = {{"authorization", "Bearer "s + kToken}};
        req.source = "127.0.0.2";
        while (!done) {
            auto res = server.request(req);
            if (res.status == 200) ++served;
            else refused.push_back(res.status);
        }
    });
    auto push = [&](const std::string& args) {
        auto res = run(g + "push --porcelain origin " + args);
        EXPECT_EQ(res.status, 0) << res.out.substr(0, 2000);
    };
    auto expect_branches_at = [&](const std::string& id) {
        auto refs = refs_of(few.dir);
        int at = 0;
        for (int i = 0; i < kBranches; ++i) at += refs[branch(i)] == id;
        EXPECT_EQ(at, kBranches);
        EXPECT_TRUE(lock_files(few.dir).empty());
    };

    SCOPED_TRACE("created");
    push("'refs/heads/*:refs/heads/*'");
    expect_branches_at(one);
    EXPECT_EQ(refs_of(few.dir)["refs/heads/main"], one);

    // Moved, loose references rewritten.
    sh("echo two > " + quote(w + "/a.txt") + " && " + g + "commit -q -am two");
    const std::string two = rev(w, "HEAD");
    point_branches(w, two);
    push("--atomic 'refs/heads/*:refs/heads/*'");
    expect_branches_at(two);

    // Moved again once they are packed: each gets a loose file over its packed line.
    sh("git -C " + quote(few.dir) + " pack-refs --all");
    point_branches(w, one);
    push("--force 'refs/heads/*:refs/heads/*'");
    expect_branches_at(one);

    // Deleted, packed and loose alike (the packed ones in one rewrite of packed-refs).
    sh("git -C " + quote(few.dir) + " pack-refs --all");
    std::string deletions;
    for (int i = 0; i < kBranches; ++i) deletions += " :" + branch(i);
    push(deletions.substr(1));
    EXPECT_EQ(refs_of(few.dir), (std::map<std::string, std::string>{{"refs/heads/main", two}}));
    EXPECT_TRUE(lock_files(few.dir).empty());

    done = true;
    reader.join();
    EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first with " << refused.front();
    EXPECT_GT(served.load(), 0);
    sh("git -C " + quote(few.dir) + " fsck --strict --no-dangling");
    EXPECT_TRUE(vtest::lines_fitting(server.output(), "*ERROR*").empty()) << server.output();
}

// A push of more references than one statement may carry parameters for four to an event (16,384 and over)
// stores an event for each of them before it is answered, and leaves nothing to finish: first 16,384 created,
// then 20,000 (those moved, the rest created). The commands are posted as a client sends them, without a pack:
// each names a commit the repository holds already (a client takes longer to match that many refs than the push).
TEST(GitPushManyRefs, EveryReferenceOfAPushOfTensOfThousandsIsTold) {
    VTEST_REQUIRE_PG();
    auto few = few_descriptors();
    vtest::ServerProcess& server = few.server;
    TempDir tmp;
    const std::string w = tmp / "w";
    const std::string g = work_repo(w, server);
    const std::string db = server.database_url();
    auto psql = [&](const std::string& sql) {
        auto out = sh("psql -X -qAt " + quote(db) + " -c " + quote(sql));
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    auto pkt = [](const std::string& line) { return fmt::format("{:04x}", line.size() + 4) + line; };
    const std::string told =
        "select string_agg(kind || ' ' || n, ',' order by kind) from (select kind, count(*) as n from event "
        "where kind like 'repo-branch-%' and summary->>'ref_name' like 'refs/heads/b%' group by kind) k";
    struct Round {
        int refs;
        std::string events;  // by kind, every round's so far
    } rounds[] = {{16384, "repo-branch-created 16384"}, {20000, "repo-branch-created 20000,repo-branch-pushed 16384"}};
    std::string was;  // what b0.. hold, as many as the round before pushed
    int before = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.refs);
        sh("echo " + std::to_string(r.refs) + " > " + quote(w + "/a.txt") + " && " + g + "add -A && " + g + "commit -q -m next");
        const std::string id = rev(w, "HEAD");
        sh(g + "push -q origin main");
        std::string body;
        for (int i = 0; i < r.refs; ++i) {
            const std::string old = i < before ? was : std::string(40, '0');
            body += pkt(old + " " + id + " " + branch(i) + (i == 0 ? std::string("\0report-status\n", 15) : std::string("\n")));
        }
        body += "0000";
        vtest::HttpRequest req;
        req.method = "POST";
        req.target = "/alice/proj.git/git-receive-pack";
        req.headers = {{"content-type", "application/x-git-receive-pack-request"}, {"authorization", "Bearer "s + kToken}};
        req.body = body;
        req.quiet = std::chrono::minutes(5);
        auto res = server.request(req);
        ASSERT_EQ(res.status, 200) << res.body.substr(0, 2000);
        EXPECT_NE(res.body.find("unpack ok"), std::string::npos) << res.body.substr(0, 2000);
        EXPECT_EQ(res.body.find("ng "), std::string::npos) << res.body.substr(0, 2000);
        EXPECT_EQ(psql(told), r.events);
        EXPECT_EQ(psql("select count(*) from push_intent"), "0");
        was = id;
        before = r.refs;
    }
    EXPECT_EQ(refs_of(few.dir).size(), 20001u);
    EXPECT_TRUE(vtest::lines_fitting(server.output(), "*ERROR*").empty()) << server.output().substr(0, 4000);
}

// A soft limit under the hard one is raised to it at start: the server may use what the operator allows.
TEST(GitPushManyRefs, TheServerTakesItsHardDescriptorLimit) {
    VTEST_REQUIRE_PG();
    auto few = few_descriptors(1024);
    std::ifstream in("/proc/" + std::to_string(few.server.pid()) + "/limits");
    std::string line;
    while (std::getline(in, line) && !line.starts_with("Max open files")) {}
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft + " " + hard, "1024 1024") << line;
}

}  // namespace
