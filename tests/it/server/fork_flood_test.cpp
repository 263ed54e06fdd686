// One user's many fork requests against the real server: while the clones wait their turns behind the
// background Git gate, another client's Git reads of a small repository still answer and every fork completes
// in the end. The gate's bound on one user's clones is held permit by permit in the fork job's own tests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "random_blobs.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/world.hpp"

namespace {

using apitest::call;
using apitest::json;
using vtest::git_cli::quote;
using vtest::git_cli::sh;

// A fast-import stream of `commits` commits on main, from its first commit on, each adding a file of `bytes`
// pseudo-random hex digits: a history whose pack barely deltas, a few megabytes in all.
std::string history_stream(int commits, std::size_t bytes, std::uint64_t seed) {
    std::string out;
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int i = 1; i <= commits; ++i) {
        out += random_blobs::blob(i, bytes, x);
        out += "commit refs/heads/main\ncommitter Gen <gen@example.org> " + std::to_string(1700000000 + i) + " +0000\n";
        const std::string message = "commit " + std::to_string(i) + "\n";
        out += "data " + std::to_string(message.size()) + "\n" + message;
        if (i == 1) out += "from refs/heads/main^0\n";
        out += "M 100644 :" + std::to_string(i) + " f" + std::to_string(i) + ".txt\n\n";
    }
    return out;
}

void fill(const std::string& bare, int commits, std::size_t bytes, std::uint64_t seed) {
    vtest::TempDir tmp;
    std::ofstream(tmp / "stream") << history_stream(commits, bytes, seed);
    sh("git -C " + quote(bare) + " fast-import --quiet < " + quote(tmp / "stream") + " 2>&1");
}

TEST(ForkFlood, OneUsersForksTakeTurnsWhileOthersReadGitAndAllComplete) {
    constexpr int kPerUserBound = 1;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{
        .extra_args = {"--background-git-jobs", "2", "--background-git-jobs-per-user", std::to_string(kPerUserBound)},
        .env = {{"VOSKARN_LOG", "info"}},
        .tag = "forkflood"});
    vtest::World world(vtest::WorldOptions{.database_url = srv.database_url()});
    world.state().repos_dir = srv.repos_dir();
    auto ann = world.user("ann");
    auto bob = world.user("bob");
    const std::string bob_token = world.token(bob);

    // Four upstreams of a few megabytes each, and the small repository the other client reads.
    std::vector<std::string> upstreams;
    for (int i = 0; i < 4; ++i) {
        const std::string slug = "big-" + std::to_string(i);
        auto r = world.repo(ann, slug, {.on_disk = true});
        fill(world.repo_dir(r), 120, 24 * 1024, static_cast<std::uint64_t>(i + 1));
        upstreams.push_back(slug);
    }
    auto tiny = world.repo(ann, "tiny", {.on_disk = true});
    world.commit(tiny, "main", "readme.txt", "small\n");

    // Bob forks each upstream personally and into five teams of his: 24 fork requests at once.
    std::vector<std::string> teams;
    for (int t = 0; t < 5; ++t) {
        const std::string slug = "crew-" + std::to_string(t);
        world.team(slug, {{bob, models::TeamMemberRole::Member}});
        teams.push_back(slug);
    }
    std::vector<std::string> forks;
    for (const auto& up : upstreams) {
        std::vector<std::string> bodies{"{}"};
        for (const auto& t : teams) bodies.push_back(R"({"owner_team_slug":")" + t + R"("})");
        for (const auto& body : bodies) {
            auto made = call(srv, "POST", "/api/v1/users/ann/repos/" + up + "/forks", bob_token, body);
            ASSERT_EQ(made.status, 201) << up << " " << body << " " << made.body;
            forks.emplace_back(json(made).at("uuid").as_string());
        }
    }
    ASSERT_EQ(forks.size(), 24u);

    // Another client reads Git meanwhile: the advertisement and a clone of the small repository answer.
    const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
    for (int round = 0; round < 3; ++round) {
        auto refs = srv.get("/ann/tiny.git/info/refs?service=git-upload-pack");
        EXPECT_EQ(refs.status, 200) << refs.body;
        vtest::TempDir tmp;
        auto cloned = vtest::git_cli::run("git clone -q " + quote(base + "/ann/tiny.git") + " " + quote(tmp / "c"));
        EXPECT_EQ(cloned.status, 0) << cloned.out;
        EXPECT_EQ(sh("cat " + quote(tmp / "c/readme.txt")), "small\n");
    }

    // Every fork completes: the gate holds jobs back, it never drops one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    std::size_t completed = 0;
    for (const auto& uuid : forks) {
        std::string status;
        for (;;) {
            // A pending team fork's repository is inactive, which only its managers may read.
            auto r = call(srv, "GET", "/api/v1/forks/" + uuid, bob_token);
            status = r.status == 200 ? std::string(json(r).at("status").as_string()) : "answered " + std::to_string(r.status);
            if (status == "completed" || status == "failed" || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(status, "completed") << uuid;
        if (status == "completed") ++completed;
    }
    EXPECT_EQ(completed, forks.size());
    // The jobs answer nobody and log nothing of their own, even at the info level: the outcome is the rows.
    EXPECT_EQ(srv.output().find("fork clone"), std::string::npos) << srv.output().substr(0, 4000);

    // A fork is a real copy: cloned over Git, it holds the upstream's history.
    vtest::TempDir tmp;
    sh("git clone -q --bare " + quote("http://x:" + bob_token + "@127.0.0.1:" + std::to_string(srv.port()) + "/bob/big-0.git") + " " +
       quote(tmp / "f") + " 2>&1");
    EXPECT_EQ(sh("git -C " + quote(tmp / "f") + " rev-list --count main"), "121\n");
}

}  // namespace
