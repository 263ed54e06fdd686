// The MCP tools' Git work waits its turn among the long jobs: a flood of diffs from several addresses, more calls
// at once than the blocking pool has threads, leaves an anonymous reference listing answered at once, and every
// call of the flood is answered (with its diff, or as busy).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "collab_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kBusy = "The server is busy with other long requests; try again shortly.";

// One request over a connection of its own from the loopback address `source`; the whole raw answer.
std::string request_from(const char* source, int port, const std::string& wire) {
    int fd = vtest::connect_from(source, port);
    std::string answer;
    if (fd >= 0 && ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size())) {
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        char buf[65536];
        while (Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 500) != 1) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    if (fd >= 0) ::close(fd);
    return answer;
}

class McpGitWork : public collabtest::CollabWorld {
protected:
    static void SetUpTestSuite() {
        start("mcpgitwork");
        auto ann = world->user("ann");
        token = world->token(ann);
        big = new models::Repo(repo(ann, "big"));
        // Many long files, each changed in places on topic: every diff between the two is seconds of work for
        // a processor when many run at once.
        vtest::TempDir tmp;
        const std::string work = vtest::git_cli::quote(tmp / "w");
        const std::string git = "git -C " + work + " ";
        vtest::git_cli::sh("git clone -q " + vtest::git_cli::quote(world->repo_dir(*big)) + " " + work);
        const std::string make_files =
            "for i in $(seq 1 60); do awk -v i=$i -v t=$T 'BEGIN{for(n=1;n<=8000;n++) "
            "print ((t && n%97==0) ? \"changed \" : \"line \") n \" of file \" i \" with text to compare\"}' > " +
            work + "/f$i.txt; done";
        vtest::git_cli::sh("T=0; " + make_files + " && " + git + "add -A && " + git + "commit -q -m many && " + git +
                           "push -q origin HEAD:main");
        vtest::git_cli::sh(git + "checkout -q -b topic && T=1; " + make_files + " && " + git + "commit -q -am changed && " + git +
                           "push -q origin topic");
    }
    static void TearDownTestSuite() {
        delete big;
        big = nullptr;
        stop();
    }
    static std::string token;
    static models::Repo* big;
};

std::string McpGitWork::token;
models::Repo* McpGitWork::big = nullptr;

TEST_F(McpGitWork, FloodOfDiffsLeavesReferenceListsQuick) {
    auto one = tool("get_diff", R"({"repo":"ann/big","source_ref":"topic","target_ref":"main"})", token);
    ASSERT_FALSE(one.error) << one.text;
    ASSERT_NE(one.text.find("changed 97 of file 1 "), std::string::npos);

    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_diff","arguments":)"
                             R"({"repo":"ann/big","source_ref":"topic","target_ref":"main"}}})";
    const std::string wire = "POST /api/v1/mcp HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nauthorization: Bearer " + token +
                             "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // More callers than the blocking pool has threads (4 per processor, at least 16), from four addresses: were
    // their Git work not kept to its places among the long jobs, a listing would wait behind the calls beyond
    // the pool's threads, each a diff answered before the listing could start.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    constexpr int kBeyondThePool = 64;
    const int callers = static_cast<int>(std::max(16u, 4 * processors)) + kBeyondThePool;
    const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::atomic<bool> flooding{true};
    std::atomic<int> diffs{0}, busy{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, source = sources[i % 4]] {
            while (flooding) {
                std::string answer = request_from(source, srv->port(), wire);
                if (answer.starts_with("HTTP/1.1 200") && answer.find("changed 97 of file 1 ") != std::string::npos) {
                    ++diffs;
                } else if (answer.starts_with("HTTP/1.1 200") && answer.find(kBusy) != std::string::npos) {
                    ++busy;
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                } else {
                    ++wrong;
                }
            }
        });
    }

    // The listings start once the flood has been answered at all (a diff, or busy once the long jobs' places
    // and their waiting room are full), and it floods on until they are done.
    const auto under_way_by = Clock::now() + std::chrono::seconds(300);
    while (diffs + busy + wrong == 0 && Clock::now() < under_way_by) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(diffs + busy + wrong, 0) << "the flood got no answer";
    // Anonymous reference listings meanwhile: each overtakes the flood's waiting calls, so hardly a diff is
    // answered while it waits.
    std::vector<int> diffs_meanwhile;
    for (int i = 0; i < 5; ++i) {
        const int before = diffs;
        int status = 0;
        try {
            status = srv->get("/ann/big.git/info/refs?service=git-upload-pack").status;
        } catch (const std::exception& e) { ADD_FAILURE() << "a listing failed: " << e.what(); }
        diffs_meanwhile.push_back(diffs - before);
        EXPECT_EQ(status, 200);
    }
    flooding = false;
    for (auto& t : threads) t.join();
    std::sort(diffs_meanwhile.begin(), diffs_meanwhile.end());
    std::printf("diffs answered during a listing: %d .. %d (%d diffs, %d busy in all)\n", diffs_meanwhile[0], diffs_meanwhile[4],
                diffs.load(), busy.load());
    EXPECT_LT(diffs_meanwhile[2], kBeyondThePool / 2)
        << "diffs answered during a listing: " << diffs_meanwhile[0] << " .. " << diffs_meanwhile[4];
    EXPECT_GT(diffs.load(), 0);
    EXPECT_EQ(wrong.load(), 0) << diffs.load() << " diffs, " << busy.load() << " busy";
}

}  // namespace
