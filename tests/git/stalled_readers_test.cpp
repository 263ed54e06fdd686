// Clients that ask for a pack and then read nothing hold no place among the pack jobs: with every address's
// share of the places asked for by such clients, another client's clone is answered at once, and the stalled
// connections are dropped long before a minute has passed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;
using Clock = std::chrono::steady_clock;

namespace {

std::string psql(const std::string& url, const std::string& sql) {
    auto out = sh("psql -qAt " + quote(url) + " -c " + quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string pkt(const std::string& s) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", s.size() + 4);
    return head + s;
}

// A repository row for alice and its bare directory, filled from the work tree `work`.
std::string add_repo(const std::string& db, const std::string& repos_dir, const std::string& alice, const std::string& slug,
                     const std::string& work) {
    std::string uuid =
        psql(db, "insert into repo (created_by_id, name, slug) values (" + alice + ", '" + slug + "', '" + slug + "') returning uuid");
    std::string dir = repos_dir + "/" + uuid.substr(0, 3) + "/" + uuid;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
    sh("git clone -q --bare " + quote(work) + " " + quote(dir));
    sh("git -C " + quote(dir) + " repack -q -a -d");
    return dir;
}

// A connection from `source` (a loopback address of its own) that sends a whole request for the pack of `want`
// and reads nothing.
int start_stalled_fetch(const char* source, int port, const std::string& path, const std::string& want) {
    std::string body = pkt("want " + want + " side-band-64k ofs-delta\n") + "0000" + pkt("done\n");
    std::string head = "POST " + path +
                       " HTTP/1.1\r\nhost: x\r\ncontent-type: application/x-git-upload-pack-request\r\n"
                       "content-length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    // A small receive buffer makes the server's writes block sooner.
    int fd = vtest::connect_from(source, port, 16 * 1024);
    if (fd < 0) return -1;
    std::string all = head + body;
    ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
    return fd;
}

// Waits, without taking anything, until the answer has begun to arrive: its pack job has started.
// Whether the server has ended its side of the connection (what it sent may still wait unread).
bool server_ended(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

bool answer_begun(int fd, std::chrono::seconds within) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(within).count())) == 1 && (p.revents & POLLIN);
}

// Reads the connection to its end (bounded by `within`): how many bytes came, and whether it ended.
std::pair<std::size_t, bool> drain(int fd, std::chrono::seconds within) {
    const auto deadline = Clock::now() + within;
    std::size_t got = 0;
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) != 1) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return {got, true};
        got += static_cast<std::size_t>(n);
    }
    return {got, false};
}

TEST(GitStalledReaders, HoldNoPackPlaceAndAreDroppedWellBeforeAMinute) {
    VTEST_REQUIRE_PG();
    vtest::ServerProcess::Options opts;
    opts.tag = "git_stalled_readers";
    // The places the stalled clients take: all of them, four from each address. The write timeout is the
    // server's own.
    opts.env["LONG_JOBS"] = "16";
    opts.env["LONG_JOBS_PER_ADDRESS"] = "4";
    vtest::ServerProcess server(opts);
    const auto& db = server.database_url();
    vtest::World world(vtest::WorldOptions{.database_url = db});
    std::string alice = std::to_string(world.user("alice", {.name = "Alice", .email = "alice@example.org"}).id.value);

    // An answer far larger than the sockets' buffers hold, and a small repository for the other client.
    TempDir tmp;
    std::string big_work = tmp / "big", small_work = tmp / "small";
    sh("git init -q -b main " + quote(big_work));
    sh("head -c 12000000 /dev/urandom > " + quote(big_work + "/big.bin") + " && git -C " + quote(big_work) + " add -A && git -C " +
       quote(big_work) + " commit -q -m big");
    sh("git init -q -b main " + quote(small_work));
    sh("echo hello > " + quote(small_work + "/README") + " && git -C " + quote(small_work) + " add -A && git -C " + quote(small_work) +
       " commit -q -m small");
    std::string big = add_repo(db, server.repos_dir(), alice, "big", big_work);
    std::string small = add_repo(db, server.repos_dir(), alice, "small", small_work);
    std::string head = rev(big, "refs/heads/main");

    std::vector<int> stalled;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        for (int i = 0; i < 4; ++i) {
            int fd = start_stalled_fetch(source, server.port(), "/alice/big.git/git-upload-pack", head);
            ASSERT_GE(fd, 0) << source;
            stalled.push_back(fd);
        }
    }
    const auto stalled_since = Clock::now();
    for (int fd : stalled) ASSERT_TRUE(answer_begun(fd, std::chrono::seconds(60))) << "a stalled client got no answer";

    // The clone is served while every stalled client still holds its connection: had it waited for the places
    // they took, it could only have gone through once the server gave up on them.
    std::string clone = tmp / "clone";
    auto cloned = run("timeout 60 git clone -q http://127.0.0.1:" + std::to_string(server.port()) + "/alice/small.git " + quote(clone));
    EXPECT_EQ(cloned.status, 0) << cloned.out;
    EXPECT_EQ(rev(clone, "HEAD"), rev(small, "refs/heads/main"));
    for (std::size_t i = 0; i < stalled.size(); ++i)
        EXPECT_FALSE(server_ended(stalled[i])) << "stalled client " << i << " was let go first";

    // Past the write timeout without a byte taken, the server has given up on them: reading now finds the end
    // of the connection after part of the answer.
    std::this_thread::sleep_until(stalled_since + std::chrono::seconds(20));
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        auto [got, ended] = drain(stalled[i], std::chrono::seconds(20));
        EXPECT_TRUE(ended) << "stalled client " << i;
        EXPECT_LT(got, 12000000u) << "stalled client " << i << " got the whole answer";
        ::close(stalled[i]);
    }
}

}  // namespace
