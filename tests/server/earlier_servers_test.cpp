// The start's watch of servers that started before this one: what such a server leaves (spool files, pending
// fork clones) is taken at start and again once it has ended, not only at the next restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "git/leftovers.hpp"
#include "runtime/runtime.hpp"
#include "server/run_server.hpp"
#include "vtest/co_test.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Earlier {
    vtest::TempDir tmp;
    fs::path repos = tmp.path();
    fs::path mark = git::leftovers::spool_dir(repos) / "server-4000005";
    pid_t holder = -1;
    // A server that started an hour ago and still holds its mark.
    Earlier() {
        fs::create_directories(mark.parent_path());
        holder = vtest::hold_lock_in_child(mark);
        fs::last_write_time(mark, fs::file_time_type::clock::now() - 1h);
    }
    void end() {
        if (holder <= 0) return;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        holder = -1;
    }
    ~Earlier() { end(); }
};

TEST(EarlierServers, WhatAServerStillEndingAtTheStartLeftIsTakenAgainOnceItHasEnded) {
    struct Case {
        const char* name;
        bool earlier_server;
        bool it_ends;
        int acts;
    };
    const Case cases[] = {
        {"no earlier server: once, without waiting", false, false, 1},
        {"one that ends after the start: at start and once it has ended", true, true, 2},
        {"one still running when the watch is over: at start only", true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Earlier> earlier;
        vtest::TempDir alone;
        fs::path repos = alone.path();
        if (c.earlier_server) {
            earlier.emplace();
            ASSERT_GT(earlier->holder, 0);
            repos = earlier->repos;
        }
        fs::create_directories(git::leftovers::spool_dir(repos));
        std::atomic<int> acts{0};
        // The earlier server ends only once the first act has run, as one still ending at the start would.
        std::thread ender([&] {
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (acts.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
            if (c.it_ends && earlier) earlier->end();
        });
        auto act = [&acts]() -> boost::asio::awaitable<void> {
            ++acts;
            co_return;
        };
        vtest::block_on(server::each_time_earlier_servers_end(repos, std::chrono::system_clock::now(), c.it_ends ? 120s : 3s, act));
        ender.join();
        EXPECT_EQ(acts.load(), c.acts);
    }
}

}  // namespace
