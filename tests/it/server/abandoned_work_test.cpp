// Work for clients that left stops: pack answers whose clients closed (at once, or as the answer began) and
// commit lists filtered by a path whose clients closed end there, so a request of the same kind lined up behind
// them gets its turn before the server has spent a quarter of the processor time the abandoned work would have
// cost, and `info/refs` answers. The walk of a filtered commit list goes as deep as the history, so only its
// client's departure ends it early.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/world.hpp"
#include "../shared/web_support.hpp"

namespace {

using namespace vtest::git_cli;
using vtest::TempDir;

constexpr int kCommits = 20000;
constexpr int kFiles = 3000;
// Requests given up, waiting their turns among the long jobs all at once (fewer than the gate lets wait), and
// how many of those jobs run at once: a request behind them starts once all but these have ended.
constexpr int kAbandoned = 48;
constexpr int kAtOnce = 8;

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

// Closes each client as soon as `needle` reached it, or the server closed it, or five minutes passed; how many
// saw it.
int close_each_on(std::vector<int> fds, const std::string& needle) {
    std::vector<pollfd> open;
    for (int fd : fds) open.push_back(pollfd{fd, POLLIN, 0});
    std::vector<std::string> got(open.size());
    int seen = 0;
    char buf[16384];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < deadline &&
           std::any_of(open.begin(), open.end(), [](const pollfd& p) { return p.fd >= 0; })) {
        if (::poll(open.data(), open.size(), 1000) <= 0) continue;
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (open[i].fd < 0 || open[i].revents == 0) continue;
            ssize_t n = ::recv(open[i].fd, buf, sizeof buf, 0);
            if (n > 0) got[i].append(buf, static_cast<std::size_t>(n));
            bool arrived = got[i].find(needle) != std::string::npos;
            if (arrived || n <= 0) {
                seen += arrived ? 1 : 0;
                ::close(open[i].fd);
                open[i].fd = -1;  // poll passes over it from now on
            }
        }
    }
    for (const pollfd& p : open)
        if (p.fd >= 0) ::close(p.fd);
    return seen;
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
    // A server that runs a few long jobs of a kind at once, first come first served, whoever the client: a
    // request sent after the abandoned ones gets its place only once all but those few of them have ended,
    // stopped or run to their ends.
    void start() {
        std::vector<std::string> args{"--long-jobs", std::to_string(kAtOnce), "--long-jobs-per-address", "1000"};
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

    void expect_info_refs() { EXPECT_EQ(srv->get("/ann/big.git/info/refs?service=git-upload-pack").status, 200); }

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

    // Clones given up: half closed as soon as they were sent, half once the answer began (before any of the
    // pack was written).
    before = cpu_seconds(srv->pid());
    std::vector<int> waiting;
    for (int i = 0; i < kAbandoned; ++i) {
        int c = send_request(srv->port(), fetch_request(pack_path, head));
        ASSERT_GE(c, 0);
        if (i % 2 == 0) ::close(c);
        else waiting.push_back(c);
    }
    const int began = static_cast<int>(waiting.size());
    EXPECT_EQ(close_each_on(std::move(waiting), "NAK"), began);
    // A clone behind them chooses its objects once they have gone.
    int witness = send_request(srv->port(), fetch_request(pack_path, head));
    ASSERT_GE(witness, 0);
    ASSERT_TRUE(read_until(witness, "PACK")) << "a clone lined up behind the abandoned ones never got its turn";
    ::close(witness);
    double spent = cpu_seconds(srv->pid()) - before - selection;
    double unstopped = kAbandoned * selection;
    std::printf("abandoned clones: %d, one selection %.2f s CPU; they cost %.2f s CPU of their %.1f s\n", kAbandoned, selection, spent,
                unstopped);
    EXPECT_LT(spent, unstopped / 4);
    expect_info_refs();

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

    before = cpu_seconds(srv->pid());
    for (int i = 0; i < kAbandoned; ++i) {
        int c = send_request(srv->port(), get_request("/ann/big/commits?path=nothing-" + std::to_string(i)));
        ASSERT_GE(c, 0);
        ::close(c);
    }
    // A walk behind them goes the whole way once they have gone.
    ASSERT_EQ(browser.get("/ann/big/commits?path=nothing-behind").status, 200)
        << "a walk lined up behind the abandoned ones never got its turn";
    double spent = cpu_seconds(srv->pid()) - before - unbounded;
    double unstopped = kAbandoned * unbounded;
    std::printf("abandoned history pages: %d, one whole walk %.3f s CPU; they cost %.2f s CPU of their %.1f s\n", kAbandoned, unbounded,
                spent, unstopped);
    EXPECT_LT(spent, unstopped / 4);
    expect_info_refs();
}

}  // namespace
