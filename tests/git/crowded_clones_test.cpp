// Many clients from a few addresses clone (or fetch every reference of) a large repository at once, more of them
// than the gate of pack jobs has places, while another client clones a small repository: every large clone
// completes and the small one is served. Each large pack takes long enough to select and write that the places
// would be held for seconds, and the gate's wait is short, so clients queued behind them would be refused.
// The clients are the git program; each address's clients reach the server through a relay that connects from
// that address.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "git_http/pack_spool.hpp"
#include "git_routes_server.hpp"
#include "runtime/job_gate.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"
#include "vtest/world.hpp"

using namespace vtest::git_cli;
using gittest::eventually;
using gittest::GitServer;
using vtest::TempDir;

namespace {

// Copies what arrives on `from` to `to` until `from` ends, then ends `to`'s sending side.
void pump(int from, int to) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t sent = 0; sent < n;) {
            ssize_t w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
            if (w <= 0) {
                ::shutdown(from, SHUT_RD);
                ::shutdown(to, SHUT_WR);
                return;
            }
            sent += w;
        }
    }
    ::shutdown(to, SHUT_WR);
}

// A loopback listener whose connections reach the server from `source`: the clients behind it are one address.
class Relay {
public:
    Relay(std::string source, int server_port) : source_(std::move(source)), server_port_(server_port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 128) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("relay listener");
        port_ = ntohs(addr.sin_port);
        accepter_ = std::thread([this] { accept_loop(); });
    }
    ~Relay() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        accepter_.join();
        ::close(fd_);
        std::lock_guard lock(mu_);
        for (auto& t : pumps_) t.join();
    }
    int port() const { return port_; }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int upstream = vtest::connect_from(source_, server_port_);
            if (upstream < 0) {
                ::close(client);
                continue;
            }
            std::lock_guard lock(mu_);
            auto both = std::make_shared<std::atomic<int>>(2);
            auto done = [client, upstream, both] {
                if (--*both == 0) {
                    ::close(client);
                    ::close(upstream);
                }
            };
            pumps_.emplace_back([client, upstream, done] {
                pump(client, upstream);
                done();
            });
            pumps_.emplace_back([client, upstream, done] {
                pump(upstream, client);
                done();
            });
        }
    }

    std::string source_;
    int server_port_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accepter_;
    std::mutex mu_;
    std::vector<std::thread> pumps_;
};

TEST(GitCrowdedClones, LargeClonesFromFewAddressesAllCompleteAndASmallCloneIsServed) {
    VTEST_REQUIRE_PG();
    vtest::World world;
    auto alice = world.user("alice");
    auto big = world.repo(alice, "big");
    auto small = world.repo(alice, "small", {.on_disk = true});

    // About 140,000 objects: selecting and writing their pack holds a place for a second or more.
    std::string big_dir = world.repo_dir(big);
    std::filesystem::create_directories(std::filesystem::path(big_dir).parent_path());
    sh("bash " + quote(std::string(VOSKARN_SOURCE_DIR) + "/tests/it/fixtures/large_history.sh") + " " + quote(big_dir) + " 20000 40000");

    core::state::AppState state = world.state();
    // Four places for large jobs, two an address, one more for small jobs; a client waits at most 2 s for a place.
    runtime::JobGate::Limits limits = runtime::default_job_limits(16, 4);
    limits.per_key = 2;
    limits.wait = std::chrono::seconds(2);
    auto gate = std::make_shared<runtime::JobGate>(limits);
    state.pack_jobs = gate;
    GitServer server(state);
    std::vector<std::unique_ptr<Relay>> relays;
    for (int i = 0; i < 8; ++i) relays.push_back(std::make_unique<Relay>("127.0.0." + std::to_string(2 + i), server.port));

    TempDir tmp;
    struct Case {
        int clients, addresses;
        const char* protocol;
        bool everything;  // a fetch of every reference into an empty repository instead of a clone
    };
    int round = 0;
    for (const Case c : {Case{16, 4, "2", false}, Case{32, 8, "0", false}, Case{16, 4, "2", true}}) {
        ++round;
        SCOPED_TRACE(std::to_string(c.clients) + " clients from " + std::to_string(c.addresses) + " addresses, protocol " + c.protocol +
                     (c.everything ? ", every reference" : ", clone"));
        // A branch of its own for each round, so that no round's clients are served a pack of the round before.
        sh("git -C " + quote(big_dir) + " branch round-" + std::to_string(round) + " main~" + std::to_string(round));
        const std::string main_id = rev(big_dir, "refs/heads/main");

        std::vector<std::future<ShResult>> large;
        for (int i = 0; i < c.clients; ++i) {
            const std::string url = "http://127.0.0.1:" + std::to_string(relays[i % c.addresses]->port()) + "/alice/big.git";
            const std::string dest = tmp / ("r" + std::to_string(round) + "-" + std::to_string(i) + ".git");
            const std::string git = "timeout 600 git -c protocol.version=" + std::string(c.protocol);
            const std::string cmd = c.everything ? "git init -q --bare " + quote(dest) + " && " + git + " -C " + quote(dest) +
                                                       " fetch -q " + quote(url) + " '+refs/*:refs/*'"
                                                 : git + " clone -q --bare " + quote(url) + " " + quote(dest);
            large.push_back(std::async(std::launch::async, [cmd] { return run(cmd); }));
        }
        // Once the large packs are being written, another client clones the small repository.
        EXPECT_TRUE(eventually([&] { return gate->running() > 0; }, std::chrono::seconds(120))) << "no large pack was ever written";
        const std::string clone = tmp / ("small-" + std::to_string(round));
        auto cloned = run("timeout 120 git clone -q http://127.0.0.1:" + std::to_string(server.port) + "/alice/small.git " + quote(clone));
        EXPECT_EQ(cloned.status, 0) << cloned.out;
        if (cloned.status == 0) { EXPECT_EQ(rev(clone, "HEAD"), rev(world.repo_dir(small), "refs/heads/main")); }

        for (int i = 0; i < c.clients; ++i) {
            auto done = large[static_cast<std::size_t>(i)].get();
            EXPECT_EQ(done.status, 0) << "large client " << i << ": " << done.out;
            if (done.status == 0) {
                EXPECT_EQ(rev(tmp / ("r" + std::to_string(round) + "-" + std::to_string(i) + ".git"), "refs/heads/main"), main_id)
                    << "large client " << i;
            }
        }
        for (int i = 0; i < c.clients; ++i)
            std::filesystem::remove_all(tmp / ("r" + std::to_string(round) + "-" + std::to_string(i) + ".git"));
    }
    // Every pack written went: no spool file is left once nobody reads, nor a place held.
    EXPECT_TRUE(eventually([] { return git::http::PackSpool::spooled_bytes() == 0; }, std::chrono::seconds(60)))
        << git::http::PackSpool::spooled_bytes() << " bytes still spooled after every client finished";
    EXPECT_TRUE(eventually([&] { return gate->running() == 0 && gate->waiting() == 0; }, std::chrono::seconds(60)));
}

}  // namespace
