// A pooled database connection is never held across Git work, and a store that fails (no connection handed
// out) is answered as a server error on every face, never as a refused credential or a missing repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "../shared/api_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"

namespace {

using namespace vtest::git_cli;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string tool_call(const std::string& name, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + arguments + "}}";
}

TEST(HeldConnection, AToolsGitWorkKeepsNoRestCallWaitingForTheOneConnection) {
    vtest::World world;
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--database-max-connections", "1"}, .database_url = world.url(), .tag = "heldconn"});
    world.state().repos_dir = srv.repos_dir();
    auto ann = world.user("ann");
    std::string token = world.token(ann);
    auto repo = world.repo(ann, "big");
    std::string dir = world.repo_dir(repo);
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    sh("bash " + quote(std::string(VOSKARN_TESTS_IT_DIR) + "/fixtures/large_history.sh") + " " + quote(dir) + " 4000 12000");
    std::string root = sh("git -C " + quote(dir) + " rev-list --max-parents=0 main");
    root.resize(40);
    // Every file changed since the first commit: a long diff.
    const std::string diff = tool_call("get_diff", R"({"repo":"ann/big","source_ref":"main","target_ref":")" + root + R"("})");

    auto t = Clock::now();
    auto alone = apitest::call(srv, "POST", "/api/v1/mcp", token, diff);
    ASSERT_EQ(alone.status, 200) << alone.body.substr(0, 300);
    ASSERT_EQ(alone.body.find("\"isError\":true"), std::string::npos) << alone.body.substr(0, 300);
    double git_work = seconds_since(t);

    // Held across the Git work, the connection would keep the REST call waiting for the rest of it, every
    // time; a machine busy with other work may slow one call as much, so the best of three attempts counts.
    double best = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::thread caller([&] { EXPECT_EQ(apitest::call(srv, "POST", "/api/v1/mcp", token, diff).status, 200); });
        std::this_thread::sleep_for(std::chrono::duration<double>(git_work / 4));
        t = Clock::now();
        auto listed = apitest::call(srv, "GET", "/api/v1/api-tokens", token);
        double waited = seconds_since(t);
        caller.join();
        EXPECT_EQ(listed.status, 200) << listed.body;
        std::printf("get_diff alone %.2f s; a REST call during it answered after %.3f s\n", git_work, waited);
        best = attempt == 0 ? waited : std::min(best, waited);
        if (best < git_work / 2) break;
    }
    EXPECT_LT(best, git_work / 2);
}

TEST(HeldConnection, AFailingStoreIsAServerErrorOnEveryFace) {
    // Nothing listens there: every connection the pool tries to hand out fails.
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.database_url = "postgres://voskarn@127.0.0.1:9/nothing?connect_timeout=2", .tag = "nostore"});
    const std::string token = "0123456789abcdef0123456789abcdef";
    auto mcp = apitest::call(srv, "POST", "/api/v1/mcp", token, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    EXPECT_EQ(mcp.status, 500) << mcp.body;
    auto rest = apitest::call(srv, "GET", "/api/v1/api-tokens", token);
    EXPECT_EQ(rest.status, 500) << rest.body;
    auto git = srv.get("/ann/lib.git/info/refs?service=git-upload-pack", {{"authorization", "Bearer " + token}});
    EXPECT_EQ(git.status, 500);
}

}  // namespace
