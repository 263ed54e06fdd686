// A pooled database connection is never held across Git work, and a store that fails (no connection handed
// out) is answered as a server error on every face, never as a refused credential or a missing repository.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "pg/pool.hpp"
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

// On the default pool of one connection, a dozen writes wait on a repository row that a session outside the
// server holds: one after another each would keep the connection for the whole lock bound, longer in all than
// a request waits for a connection. A read of another repository asked behind them is answered all the same,
// and each of the writes is answered too.
TEST(HeldConnection, WritesStuckOnARowHeldOutsideNeverMakeAnUnrelatedReadFail) {
    constexpr int kStuck = 12;
    vtest::World world;
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--database-max-connections", "1", "--database-lock-timeout", "4s"},
                                      .database_url = world.url(),
                                      .tag = "outsidelock"});
    world.state().repos_dir = srv.repos_dir();
    auto ann = world.user("ann");
    auto bob = world.user("bob");
    const std::string token = world.token(ann);
    auto locked = world.repo(ann, "locked");
    (void)world.repo(bob, "bobrepo");

    auto pool = world.new_pool(1);
    auto tx = world.run(pg::Executor(pool).begin());
    ASSERT_TRUE(tx.has_value());
    pg::Executor held(*tx);
    ASSERT_TRUE(world.run(held.execute("-- $1 - repo id\nselect 1 from repo where id = $1 for update", locked.id.value)).has_value());

    std::vector<std::future<vtest::HttpResponse>> stuck;
    for (int i = 0; i < kStuck; ++i)
        stuck.push_back(std::async(std::launch::async, [&, i] {
            return apitest::call(srv, "PUT", "/api/v1/users/ann/repos/locked", token,
                                 R"({"description":"about )" + std::to_string(i) + R"("})");
        }));
    for (int i = 0; i < 500 && world.count("select count(*) as n from pg_stat_activity where datname = current_database() and "
                                           "wait_event_type = 'Lock' and wait_event <> 'advisory'") == 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Let the rest of them queue for the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const auto asked = std::chrono::steady_clock::now();
    auto read = apitest::call(srv, "GET", "/api/v1/users/bob/repos/bobrepo", token);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(read.status, 200) << read.body.substr(0, 300);
    std::printf("the unrelated read behind %d writes stuck on an outside lock answered %d after %lld ms\n", kStuck, read.status,
                static_cast<long long>(took.count()));

    ASSERT_TRUE(world.run(tx->rollback()).has_value());
    for (auto& f : stuck) {
        auto r = f.get();
        EXPECT_TRUE(r.status == 200 || r.status == 500) << r.status << " " << r.body.substr(0, 300);
    }
}

}  // namespace
