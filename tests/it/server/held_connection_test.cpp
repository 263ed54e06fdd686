// A pooled database connection is never held across Git work, and a store that fails (no connection handed
// out) is answered as a server error on every face, never as a refused credential or a missing repository.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

    auto alone = apitest::call(srv, "POST", "/api/v1/mcp", token, diff);
    ASSERT_EQ(alone.status, 200) << alone.body.substr(0, 300);
    ASSERT_EQ(alone.body.find("\"isError\":true"), std::string::npos) << alone.body.substr(0, 300);

    // The diff again, over a connection of its own, and REST calls one after another until its answer begins:
    // held across the Git work, the one connection would keep them waiting until that work was done, so hardly
    // one would be answered before the diff's answer; given back, they go on being answered throughout.
    const std::string wire = "POST /api/v1/mcp HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nauthorization: Bearer " + token +
                             "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(diff.size()) + "\r\n\r\n" + diff;
    int fd = vtest::connect_from("127.0.0.1", srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
    std::atomic<bool> answer_begun{false};
    std::atomic<int> answered_meanwhile{0}, refused{0};
    std::thread caller([&] {
        while (!answer_begun) {
            auto listed = apitest::call(srv, "GET", "/api/v1/api-tokens", token);
            if (listed.status != 200) ++refused;
            else if (!answer_begun) ++answered_meanwhile;
        }
    });
    pollfd p{fd, POLLIN, 0};
    const bool began = ::poll(&p, 1, 300'000) == 1;
    answer_begun = true;
    caller.join();
    std::string answer;
    char buf[65536];
    for (ssize_t n; began && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("\"isError\":true"), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(refused.load(), 0);
    std::printf("REST calls answered during the diff's Git work: %d\n", answered_meanwhile.load());
    EXPECT_GE(answered_meanwhile.load(), 5);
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
