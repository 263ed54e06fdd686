// Work for clients that left stops: pack answers whose clients closed (at once, or as the answer began) and
// commit lists filtered by a path whose clients closed leave the blocking pool to other work, so `info/refs`
// answers while the abandoned work, had it run to its end, would still hold the server. The walk of a filtered
// commit list goes as deep as the history, so only its client's departure ends it early.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"
#include "../shared/web_support.hpp"

namespace {

using namespace vtest::git_cli;
using Clock = std::chrono::steady_clock;
using vtest::TempDir;

constexpr int kCommits = 20000;
constexpr int kFiles = 3000;

std::string fixture_script() { return std::string(VOSKARN_TESTS_IT_DIR) + "/fixtures/large_history.sh"; }

// CPU seconds the process has used (user and system).
double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until `needle` arrived (true) or the server closed (false).
bool read_until(int fd, const std::string& needle) {
    std::string got;
    char buf[16384];
    while (got.find(needle) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::string pkt(const std::string& s) {
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", s.size() + 4);
    return head + s;
}

// A whole protocol v0 request for the pack of `want`.
std::string fetch_request(const std::string& path, const std::string& want) {
    std::string body = pkt("want " + want + " side-band-64k ofs-delta\n") + "0000" + pkt("done\n");
    return "POST " + path +
           " HTTP/1.1\r\nhost: x\r\ncontent-type: application/x-git-upload-pack-request\r\ncontent-length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string get_request(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nhost: x\r\n\r\n"; }

int send_request(int port, const std::string& request) {
    int fd = connect_to(port);
    if (fd >= 0) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

class AbandonedWork : public ::testing::Test {
protected:
    // A server whose bounds of long jobs are out of the way, so that only the stopping of abandoned work keeps
    // threads free.
    void start() {
        std::vector<std::string> args{"--long-jobs", "1000", "--long-jobs-per-address", "1000"};
        srv = std::make_unique<vtest::ServerProcess>(vtest::ServerProcess::Options{.extra_args = std::move(args), .tag = "abandoned"});
        world = std::make_unique<vtest::World>(vtest::WorldOptions{.database_url = srv->database_url()});
        world->state().repos_dir = srv->repos_dir();
        auto ann = world->user("ann");
        auto repo = world->repo(ann, "big");
        std::string dir = world->repo_dir(repo);
        std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
        sh("bash " + quote(fixture_script()) + " " + quote(dir) + " " + std::to_string(kCommits) + " " + std::to_string(kFiles));
        head = rev(dir, "refs/heads/main");
    }

    // The blocking pool's threads (at most 4 per processor, at least 16): abandoned requests beyond them
    // would hold every thread.
    static int pool_threads() { return static_cast<int>(std::max(16u, 4 * processors())); }
    static unsigned processors() { return std::max(1u, std::thread::hardware_concurrency()); }

    // Seconds until `info/refs` answers, which must be 200.
    double time_info_refs() {
        auto t = Clock::now();
        auto r = srv->get("/ann/big.git/info/refs?service=git-upload-pack");
        EXPECT_EQ(r.status, 200);
        return seconds_since(t);
    }

    std::unique_ptr<vtest::ServerProcess> srv;
    std::unique_ptr<vtest::World> world;
    std::string head;
    const std::string pack_path = "/ann/big.git/git-upload-pack";
};

TEST_F(AbandonedWork, ClonesWhoseClientsLeftStopAndLeaveInfoRefsAnswering) {
    start();
    // What choosing the objects of one whole clone costs the server: its CPU time until the pack begins.
    double before = cpu_seconds(srv->pid());
    int fd = send_request(srv->port(), fetch_request(pack_path, head));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(read_until(fd, "PACK"));
    double selection = cpu_seconds(srv->pid()) - before;
    ::close(fd);

    // Twice the pool's threads of clones given up: half closed as soon as they were sent, half once the
    // answer began (before any of the pack was written).
    const int abandoned = 2 * pool_threads();
    std::vector<int> waiting;
    for (int i = 0; i < abandoned; ++i) {
        int c = send_request(srv->port(), fetch_request(pack_path, head));
        ASSERT_GE(c, 0);
        if (i % 2 == 0) ::close(c);
        else waiting.push_back(c);
    }
    for (int c : waiting) {
        EXPECT_TRUE(read_until(c, "NAK"));
        ::close(c);
    }
    double took = time_info_refs();
    // Run to their ends, the abandoned selections would keep every processor busy for at least this long;
    // `info/refs` answers well before half of it.
    double busy = abandoned * selection / processors();
    std::printf("abandoned clones: %d, one selection %.2f s CPU, info/refs answered after %.3f s (unstopped work: %.1f s)\n", abandoned,
                selection, took, busy);
    EXPECT_LT(took, busy / 2);

    // The server still serves whole clones.
    TempDir tmp;
    auto cloned =
        run("timeout 300 git clone -q --bare http://127.0.0.1:" + std::to_string(srv->port()) + "/ann/big.git " + quote(tmp / "clone"));
    ASSERT_EQ(cloned.status, 0) << cloned.out;
    EXPECT_EQ(rev(tmp / "clone", "refs/heads/main"), head);
}

TEST_F(AbandonedWork, FilteredCommitListsWalkTheWholeHistoryAndStopWithTheirClients) {
    start();
    webtest::Browser browser(*srv);
    auto page = browser.get("/ann/big/commits?path=d05");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("data-commit="), std::string::npos);
    // The one commit that changed rare/ lies deep in the history: the walk goes down to it.
    auto rare = browser.get("/ann/big/commits?path=rare");
    ASSERT_EQ(rare.status, 200);
    EXPECT_NE(rare.body.find("data-commit="), std::string::npos);

    // A filter that matches nothing walks the whole history: that is what each abandoned page below would cost.
    double before = cpu_seconds(srv->pid());
    ASSERT_EQ(browser.get("/ann/big/commits?path=nothing-here").status, 200);
    double unbounded = cpu_seconds(srv->pid()) - before;

    const int abandoned = 4 * pool_threads();
    for (int i = 0; i < abandoned; ++i) {
        int c = send_request(srv->port(), get_request("/ann/big/commits?path=nothing-" + std::to_string(i)));
        ASSERT_GE(c, 0);
        ::close(c);
    }
    double took = time_info_refs();
    double busy = abandoned * unbounded / processors();
    std::printf(
        "abandoned history pages: %d, one whole walk %.3f s CPU, info/refs answered after %.3f s "
        "(unstopped work: %.1f s)\n",
        abandoned, unbounded, took, busy);
    EXPECT_LT(took, busy / 2);
}

}  // namespace
