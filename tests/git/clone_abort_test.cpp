// Clients that give up on a clone, or stop reading one, free the server's blocking threads: afterwards a clone
// still succeeds however many such clients there were.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
using vtest::TempDir;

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

// Opens a connection and sends a whole request for the pack of `want`; the answer is left to the caller.
int start_fetch(int port, const std::string& path, const std::string& want) {
    std::string body = pkt("want " + want + " side-band-64k ofs-delta\n") + "0000" + pkt("done\n");
    std::string head = "POST " + path +
                       " HTTP/1.1\r\nhost: x\r\ncontent-type: application/x-git-upload-pack-request\r\n"
                       "content-length: " +
                       std::to_string(body.size()) + "\r\n\r\n";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A small receive buffer makes the server's writes block sooner.
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    std::string all = head + body;
    ::send(fd, all.data(), all.size(), MSG_NOSIGNAL);
    return fd;
}

TEST(GitCloneAbort, GivenUpAndStalledClonesLeaveTheServerServing) {
    VTEST_REQUIRE_PG();
    vtest::ServerProcess::Options opts;
    opts.tag = "git_clone_abort";
    opts.env["WRITE_TIMEOUT"] = "2s";
    // Every client here comes from one address: the bound per address is another case's question, and under
    // the sanitizers the stalled clients would hold its few places past the clone's wait.
    opts.env["LONG_JOBS_PER_ADDRESS"] = "1000";
    vtest::ServerProcess server(opts);
    const auto& db = server.database_url();
    vtest::World world(vtest::WorldOptions{.database_url = db});
    std::string alice = std::to_string(world.user("alice", {.name = "Alice", .email = "alice@example.org"}).id.value);
    std::string uuid = psql(db, "insert into repo (created_by_id, name, slug) values (" + alice + ", 'Big', 'big') returning uuid");
    std::string dir = server.repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path());

    // An answer far larger than the answer channel and the sockets' buffers hold.
    TempDir tmp;
    std::string w = tmp / "w";
    std::string g = "git -C " + quote(w) + " ";
    sh("git init -q -b main " + quote(w));
    sh("head -c 24000000 /dev/urandom > " + quote(w + "/big.bin") + " && " + g + "add -A && " + g + "commit -q -m big");
    sh("git clone -q --bare " + quote(w) + " " + quote(dir));
    sh("git -C " + quote(dir) + " repack -q -a -d");
    std::string head = rev(dir, "refs/heads/main");
    const std::string path = "/alice/big.git/git-upload-pack";

    // More than the blocking pool's threads (at most 4 per processor, at least 16) each way.
    unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    int clients = static_cast<int>(std::max(16u, 4 * processors)) + 8;
    for (int i = 0; i < clients; ++i) {
        int fd = start_fetch(server.port(), path, head);
        ASSERT_GE(fd, 0);
        char buf[16384];
        std::size_t taken = 0;
        while (taken < 64 * 1024) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0) << "clone " << i << " got no answer";
            taken += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    std::vector<int> stalled;
    for (int i = 0; i < clients; ++i) {
        int fd = start_fetch(server.port(), path, head);
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
    }

    // Bounded so that a server whose threads all hang fails the test instead of holding it.
    std::string clone = tmp / "clone";
    auto cloned = run("timeout 300 git clone -q http://127.0.0.1:" + std::to_string(server.port()) + "/alice/big.git " + quote(clone));
    for (int fd : stalled) ::close(fd);
    ASSERT_EQ(cloned.status, 0) << cloned.out;
    EXPECT_EQ(rev(clone, "HEAD"), head);
}

}  // namespace
