// The suites' server process. What it says when a request to it fails: the report of each failure comes back
// even while the process writes without pause, and failures on several threads at once each get a whole report.
// A start that fails before the process runs leaves nothing of what was made for it.
#include "vtest/git_cli.hpp"
#include "vtest/server_process.hpp"
#include "vtest/test_db.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

// How long a report is waited for: a bound against hanging, never what the test measures.
constexpr auto kPatience = std::chrono::seconds(60);

// A loopback port held bound and never listened on, so a connection to it is refused and no other process can
// take it meanwhile.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~RefusingPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The numbers of the process's open descriptors below `below`, found without opening one.
std::vector<int> open_descriptors(int below) {
    std::vector<int> out;
    for (int fd = 0; fd < below; ++fd)
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) out.push_back(fd);
    return out;
}

// Holds the process to descriptor numbers below a bound that leaves exactly `free` of them unused, while it lives.
class FewDescriptors {
public:
    explicit FewDescriptors(int free) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int bound = 0;
        for (int left = free; left > 0; ++bound)
            if (::fcntl(bound, F_GETFD) == -1 && errno == EBADF) --left;
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(bound);
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    FewDescriptors(const FewDescriptors&) = delete;
    FewDescriptors& operator=(const FewDescriptors&) = delete;
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace

// Two descriptors free: the database connection that makes the server's database fits, and so does the pipe for
// the server's output, but not the one for its errors.
TEST(TestServerStart, AStartThatCannotMakeItsPipesLeavesNoDescriptorAndNoDatabase) {
    VTEST_REQUIRE_PG();
    const std::string name = "t_pipeless_" + std::to_string(::getpid());
    const auto before = open_descriptors(4096);
    std::string failure;
    {
        FewDescriptors few(2);
        ASSERT_TRUE(few.ok());
        try {
            vtest::ServerProcess srv(vtest::ServerProcess::Options{.tag = "pipeless"});
            failure = "it started";
        } catch (const std::exception& e) { failure = e.what(); }
    }
    EXPECT_NE(failure.find("pipe failed"), std::string::npos) << failure;
    EXPECT_EQ(open_descriptors(4096), before);
    const std::string left = vtest::git_cli::sh("psql -X -qAt " + vtest::git_cli::quote(vtest::cluster_url()) +
                                                " -c \"select count(*) from pg_database where datname = '" + name + "'\"");
    EXPECT_EQ(left, "0\n") << "the database made for the server is still there";
}

TEST(TestServerReports, EachFailedRequestIsReportedWhileTheServerWritesWithoutPause) {
    vtest::TempDir dir;
    RefusingPort refusing;
    ASSERT_GT(refusing.port(), 0);
    // A program that says it listens where nothing answers, then writes for as long as it runs.
    const std::string program = dir / "chatty-server";
    std::ofstream(program) << "#!/bin/sh\necho 'Listening on 127.0.0.1:" << refusing.port() << "'\nexec yes 'still writing'\n";
    vtest::git_cli::sh("chmod +x " + vtest::git_cli::quote(program));

    // Before the server, so that the server goes first should a report not end: its end ends every read.
    std::vector<std::future<std::string>> reports;
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.database_url = "postgresql://postgres@127.0.0.1:1/none", .tag = "reports", .program = program});
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i)
        reports.push_back(std::async(std::launch::async, [&srv] {
            try {
                srv.get("/");
                return std::string("answered");
            } catch (const std::exception& e) { return std::string(e.what()); }
        }));
    const std::string runs = "server " + std::to_string(srv.pid()) + " runs";
    for (auto& r : reports) {
        ASSERT_EQ(r.wait_for(kPatience), std::future_status::ready) << "a failed request's report did not end";
        const std::string said = r.get();
        EXPECT_NE(said.find("connect to 127.0.0.1:" + std::to_string(refusing.port()) + " failed"), std::string::npos) << said;
        EXPECT_NE(said.find(runs), std::string::npos) << said;
        EXPECT_NE(said.find("still writing\nstill writing\n"), std::string::npos) << said;
    }
}
