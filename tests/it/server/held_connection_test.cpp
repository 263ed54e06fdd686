// A pooled database connection is never held across Git work, and a store that fails (no connection handed
// out) is answered as a server error on every face, never as a refused credential or a missing repository.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Whether one of the server's threads is blocked opening a FIFO, waiting for its other end.
bool a_thread_waits_on_a_fifo(int pid) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "wchan");
        std::string where;
        if (std::getline(in, where) && where == "wait_for_partner") return true;
    }
    return false;
}

// A FIFO where a bare store keeps its list of alternate object stores. libgit2 reads that list when it first
// looks for an object in a repository it opened: the open blocks until a writer comes, then the FIFO reads as
// the empty list, which is what the store has. Released on every path, so that no failure leaves the server's
// Git work waiting on it.
class HeldAlternates {
public:
    explicit HeldAlternates(const std::string& repo_dir) : path_(repo_dir + "/objects/info/alternates") {
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        made_ = ::mkfifo(path_.c_str(), 0600) == 0;
        failure_ = made_ ? 0 : errno;
    }
    HeldAlternates(const HeldAlternates&) = delete;
    HeldAlternates& operator=(const HeldAlternates&) = delete;
    ~HeldAlternates() { release(); }
    bool made() const { return made_; }
    int failure() const { return failure_; }
    void release() {
        if (!made_) return;
        made_ = false;
        // A writer that comes and goes at once: the waiting reader goes on and meets the end of the file. With
        // no reader waiting the open fails, and the FIFO's removal leaves nothing for a later one to wait on.
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }

private:
    std::string path_;
    bool made_ = false;
    int failure_ = 0;
};

TEST(HeldConnection, AToolsGitWorkKeepsNoRestCallWaitingForTheOneConnection) {
    vtest::World world;
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--database-max-connections", "1"}, .database_url = world.url(), .tag = "heldconn"});
    world.state().repos_dir = srv.repos_dir();
    auto ann = world.user("ann");
    std::string token = world.token(ann);
    auto repo = world.repo(ann, "small");
    std::string dir = world.repo_dir(repo);
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    sh("bash " + quote(std::string(VOSKARN_TESTS_IT_DIR) + "/fixtures/large_history.sh") + " " + quote(dir) + " 30 40");
    std::string root = sh("git -C " + quote(dir) + " rev-list --max-parents=0 main");
    root.resize(40);
    auto ask = [&](const std::string& target, const std::string& body) {
        vtest::HttpRequest req{
            .method = body.empty() ? "GET" : "POST", .target = target, .headers = {{"authorization", "Bearer " + token}}};
        if (!body.empty()) {
            req.body = body;
            req.headers.push_back({"content-type", "application/json"});
        }
        // Silence is bounded by the waits below, never by the transport.
        req.quiet = std::chrono::minutes(10);
        return srv.request(req);
    };
    const std::string diff = tool_call("get_diff", R"({"repo":"ann/small","source_ref":"main","target_ref":")" + root + R"("})");
    // Answered with nothing held: the answer the held one must match once let go.
    const auto alone = ask("/api/v1/mcp", diff);
    ASSERT_EQ(alone.status, 200) << alone.body.substr(0, 300);
    ASSERT_EQ(alone.body.find("\"isError\":true"), std::string::npos) << alone.body.substr(0, 300);
    ASSERT_NE(alone.body.find("line one of"), std::string::npos) << alone.body.substr(0, 300);

    // The diff again, its Git work held inside libgit2 on the blocking pool: on a server that kept the one
    // connection across that work, a REST call would wait for it until the work was let go. The answer is
    // declared before the hold, so that on every path the hold is let go before that answer is waited for.
    std::future<vtest::HttpResponse> held_diff;
    HeldAlternates hold(dir);
    ASSERT_TRUE(hold.made()) << std::strerror(hold.failure());
    held_diff = std::async(std::launch::async, [&] { return ask("/api/v1/mcp", diff); });
    bool held = false;
    for (int i = 0; i < 30'000 && !(held = a_thread_waits_on_a_fifo(srv.pid())); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held) << "the diff's Git work never reached the held file";

    // A bound far past any answer of a free connection: on the fault a call waits for the connection until
    // the pool gives up on it, or until the release.
    for (int i = 0; i < 3 && !::testing::Test::HasFailure(); ++i) {
        auto listed = std::async(std::launch::async, [&] { return ask("/api/v1/api-tokens", ""); });
        if (listed.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "a REST call stayed unanswered for a minute while the Git work was held";
            hold.release();
            (void)listed.get();
            break;
        }
        auto answer = listed.get();
        EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
        EXPECT_TRUE(a_thread_waits_on_a_fifo(srv.pid())) << "the Git work went on before the REST call was answered";
    }

    hold.release();
    auto answer = held_diff.get();
    ASSERT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    EXPECT_EQ(answer.body.find("\"isError\":true"), std::string::npos) << answer.body.substr(0, 300);
    EXPECT_EQ(answer.body, alone.body);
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
