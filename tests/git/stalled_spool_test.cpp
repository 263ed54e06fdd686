// Clients that ask for a pack larger than the spool may hold ahead of them, and then read nothing: their writers
// wait for them without a place among the pack jobs, so every place is free for others and another client's clone
// goes through, while the stalled connections stay open. The server runs in this process, so the places held are
// read from its own gate.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "state/app_state.hpp"
#include "face/state.hpp"
#include "git_http/pack_spool.hpp"
#include "git_http/routes.hpp"
#include "http/server.hpp"
#include "runtime/job_gate.hpp"
#include "runtime/runtime.hpp"
#include "git_routes_server.hpp"
#include "vtest/co_test.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
using gittest::eventually;
using gittest::GitServer;
using vtest::TempDir;

namespace {

std::string pkt(const std::string& s) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", s.size() + 4);
    return head + s;
}

// A connection from `source` that sends a whole request for the pack of `want` and reads nothing.
int start_stalled_fetch(const std::string& source, int port, const std::string& path, const std::string& want) {
    std::string body = pkt("want " + want + " side-band-64k ofs-delta\n") + "0000" + pkt("done\n");
    std::string all = "POST " + path +
                      " HTTP/1.1\r\nhost: x\r\ncontent-type: application/x-git-upload-pack-request\r\n"
                      "content-length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = vtest::connect_from(source, port, 16 * 1024);
    if (fd < 0) return -1;
    ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
    return fd;
}

// Waits, taking nothing, until the answer has begun to arrive: its writer has started.
bool answer_begun(int fd, std::chrono::seconds within) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(within).count())) == 1 && (p.revents & POLLIN);
}

TEST(GitStalledSpool, ReadersOfAPackOverTheSpoolHoldNoPlaceAndAnotherCloneGoesThrough) {
    VTEST_REQUIRE_PG();
    vtest::World world;
    auto alice = world.user("alice");
    auto big = world.repo(alice, "big");
    auto small = world.repo(alice, "small", {.on_disk = true});

    // 6 MiB that do not compress, against a spool of 1 MiB an answer and 4 MiB for all: every stalled answer is
    // over the bound for one answer, and together they are over the bound for all.
    TempDir tmp;
    std::string work = tmp / "big";
    sh("git init -q -b main " + quote(work));
    sh("head -c 6291456 /dev/urandom > " + quote(work + "/big.bin") + " && git -C " + quote(work) + " add -A && git -C " + quote(work) +
       " commit -q -m big");
    std::string big_dir = world.repo_dir(big);
    std::filesystem::create_directories(std::filesystem::path(big_dir).parent_path());
    sh("git clone -q --bare " + quote(work) + " " + quote(big_dir));
    const std::string head = rev(big_dir, "refs/heads/main");

    core::state::AppState state = world.state();
    runtime::JobGate::Limits gate_limits;
    gate_limits.total = 16;
    gate_limits.per_key = 4;
    auto gate = std::make_shared<runtime::JobGate>(gate_limits);
    state.pack_jobs = gate;
    state.pack_spool_file = 1u << 20;
    state.pack_spool_all = 4u << 20;
    GitServer server(state);

    struct Case {
        int readers, addresses;
    };
    for (const Case c : {Case{16, 4}, Case{32, 8}}) {
        SCOPED_TRACE(std::to_string(c.readers) + " stalled readers");
        std::vector<int> stalled;
        for (int i = 0; i < c.readers; ++i) {
            const std::string source = "127.0.0." + std::to_string(2 + i % c.addresses);
            int fd = start_stalled_fetch(source, server.port, "/alice/big.git/git-upload-pack", head);
            ASSERT_GE(fd, 0) << source;
            stalled.push_back(fd);
        }
        // Every stalled client gets its answer begun: those over the gate's bounds took the places the first ones
        // gave back once they had to wait.
        for (std::size_t i = 0; i < stalled.size(); ++i)
            ASSERT_TRUE(answer_begun(stalled[i], std::chrono::seconds(60))) << "stalled client " << i << " got no answer";
        EXPECT_TRUE(eventually([&] { return gate->running() == 0 && gate->waiting() == 0; }, std::chrono::seconds(60)))
            << gate->running() << " places held and " << gate->waiting() << " waiting by clients that read nothing";
        EXPECT_GT(git::http::PackSpool::spooled_bytes(), 0u);
        EXPECT_LE(git::http::PackSpool::spooled_bytes(), state.pack_spool_all);

        std::string clone = tmp / ("clone-" + std::to_string(c.readers));
        auto cloned = run("timeout 120 git clone -q http://127.0.0.1:" + std::to_string(server.port) + "/alice/small.git " + quote(clone));
        EXPECT_EQ(cloned.status, 0) << cloned.out;
        EXPECT_EQ(rev(clone, "HEAD"), rev(world.repo_dir(small), "refs/heads/main"));

        // The stalled connections were still open all along; once they go, their writers stop and the spool
        // files go with them.
        for (int fd : stalled) {
            pollfd p{fd, POLLRDHUP, 0};
            EXPECT_EQ(::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)), false) << "the server dropped a stalled client";
            ::close(fd);
        }
        EXPECT_TRUE(eventually([] { return git::http::PackSpool::spooled_bytes() == 0; }, std::chrono::seconds(60)))
            << git::http::PackSpool::spooled_bytes() << " bytes still spooled after the clients left";
        EXPECT_TRUE(eventually([&] { return gate->running() == 0; }, std::chrono::seconds(60)));
    }
}

}  // namespace
