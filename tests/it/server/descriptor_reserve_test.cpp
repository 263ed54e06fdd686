// A server short of descriptors: started with 256 of them while clients from a few loopback addresses hold
// more connections open than it has descriptors, another client's health check, Git fetches and file page are
// answered rightly (or refused with 503), never "not found", a short pack or a server error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "vtest/git_cli.hpp"

namespace {

using apitest::call;
using apitest::sh;
using apitest::shell_quote;
using Clock = std::chrono::steady_clock;

constexpr int kServerDescriptors = 256;
constexpr int kFloodAddresses = 4;
constexpr int kConnectionsPerAddress = 90;  // 360 in all, more than the server has descriptors

// A non-blocking connection from `source` that sends nothing; -1 when the socket cannot be made.
int idle_connection(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
    }
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return fd;
}

// Clients that keep `kConnectionsPerAddress` idle connections open from each of their addresses, opening a new
// one whenever the server closes one, until they are stopped.
class Flood {
public:
    explicit Flood(int port) {
        for (int a = 0; a < kFloodAddresses; ++a)
            threads_.emplace_back([this, port, source = "127.0.0." + std::to_string(a + 2)] { hold(source, port); });
    }
    ~Flood() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    int reopened() const { return reopened_; }

private:
    void hold(const std::string& source, int port) {
        std::vector<pollfd> fds;
        for (int i = 0; i < kConnectionsPerAddress; ++i) fds.push_back({idle_connection(source, port), POLLIN, 0});
        while (!stop_) {
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (auto& p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char sink[512];
                if (::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) continue;  // a refusal's text: its end follows
                ::close(p.fd);
                p.fd = idle_connection(source, port);
                p.revents = 0;
                ++reopened_;
            }
        }
        for (auto& p : fds) ::close(p.fd);
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::vector<std::thread> threads_;
};

// Starts the server with few descriptors: the test asks its programs through a shell that lowers the limit.
std::string limited_server(const std::string& dir) {
    const std::string script = dir + "/voskarn-server-limited";
    std::ofstream(script) << "#!/bin/sh\nulimit -n " << kServerDescriptors << " || exit 1\nexec "
                          << shell_quote(vtest::program_path("voskarn-server")) << " \"$@\"\n";
    sh("chmod +x " + shell_quote(script));
    return script;
}

// The v0 request for everything main holds.
std::string want_body(const std::string& oid) {
    const std::string want = "want " + oid + "\n";
    char head[5];
    std::snprintf(head, sizeof head, "%04zx", want.size() + 4);
    return head + want + "0000" + "0009done\n";
}

// Lets this process hold the flood's connections.
void raise_own_descriptor_limit() {
    rlimit mine{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
    mine.rlim_cur = std::min<rlim_t>(mine.rlim_max, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
    ASSERT_GT(mine.rlim_cur, rlim_t{kFloodAddresses * kConnectionsPerAddress + 64});
}

// Ann's public repository "pub", made over the API; its bare repository's directory.
std::string public_repo(vtest::ServerProcess& srv) {
    apitest::make_user(srv, "ann");
    auto made = call(srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                     R"({"name":"n","slug":"pub","visibility":"public","default_branch":"main"})");
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string uuid(apitest::json(made).at("uuid").as_string());
    return srv.repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid;
}

TEST(DescriptorReserve, OthersAreAnsweredRightlyWhileConnectionsExhaustTheDescriptors) {
    ASSERT_NO_FATAL_FAILURE(raise_own_descriptor_limit());
    vtest::TempDir dir;
    const std::string& tmp = dir.path();
    vtest::ServerProcess srv(
        vtest::ServerProcess::Options{.extra_args = {"--header-timeout", "3s"}, .tag = "fdreserve", .program = limited_server(tmp)});
    const std::string bare = public_repo(srv);
    const std::string work = tmp + "/work";
    sh("git init -q -b main " + work + " && cd " + work +
       " && for i in 1 2 3 4 5 6 7 8; do echo line $i > f$i.txt; git add f$i.txt; "
       "git -c user.name=t -c user.email=t@e commit -qm c$i; done && git push -q " +
       shell_quote(bare) + " main 2>&1");
    const std::string oid = sh("git -C " + shell_quote(work) + " rev-parse HEAD").substr(0, 40);
    const std::string url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/ann/pub";

    auto upload_pack = [&] {
        return srv.request(vtest::HttpRequest{.method = "POST",
                                              .target = "/ann/pub/git-upload-pack",
                                              .headers = {{"content-type", "application/x-git-upload-pack-request"}},
                                              .body = want_body(oid),
                                              .quiet = std::chrono::seconds(20)});
    };
    auto quiet_get = [&](const std::string& target) {
        return srv.request(vtest::HttpRequest{.target = target, .quiet = std::chrono::seconds(20)});
    };
    const std::string page = "/ann/pub/branches/main/blob/f3.txt";
    // What the answers are while the server has descriptors to spare.
    const auto pack = upload_pack();
    ASSERT_EQ(pack.status, 200) << pack.body;
    const auto file = quiet_get(page);
    ASSERT_EQ(file.status, 200) << file.body.substr(0, 300);
    ASSERT_NE(file.body.find("line 3"), std::string::npos);

    std::map<std::string, std::map<int, int>> seen;  // what -> status -> times
    std::vector<std::string> faults;
    {
        Flood flood(srv.port());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (const auto until = Clock::now() + std::chrono::seconds(8); Clock::now() < until;) {
            const auto health = quiet_get("/healthz");
            ++seen["healthz"][health.status];
            if (health.status != 200 || health.body != "OK") faults.push_back("healthz " + std::to_string(health.status));

            const auto packed = upload_pack();
            ++seen["upload-pack"][packed.status];
            if (packed.status == 200 && packed.body != pack.body)
                faults.push_back("upload-pack 200 with " + std::to_string(packed.body.size()) + " bytes, not " +
                                 std::to_string(pack.body.size()));
            else if (packed.status != 200 && packed.status != 503) faults.push_back("upload-pack " + std::to_string(packed.status));

            const auto shown = quiet_get(page);
            ++seen["file page"][shown.status];
            if (shown.status == 200 && shown.body.find("line 3") == std::string::npos) faults.push_back("file page 200 without its file");
            else if (shown.status != 200 && shown.status != 503) faults.push_back("file page " + std::to_string(shown.status));

            const std::string clone = tmp + "/clone";
            sh("rm -rf " + shell_quote(clone));
            auto cloned =
                vtest::git_cli::run("timeout 30 git -c credential.helper= clone -q " + shell_quote(url) + " " + shell_quote(clone));
            ++seen["clone"][cloned.status];
            if (cloned.status == 0) {
                auto checked =
                    vtest::git_cli::run("git -C " + shell_quote(clone) + " fsck --full && cat " + shell_quote(clone) + "/f8.txt");
                if (checked.status != 0 || checked.out.find("line 8") == std::string::npos)
                    faults.push_back("clone incomplete: " + checked.out);
            } else if (cloned.out.find("returned error: 503") == std::string::npos) {
                faults.push_back("clone: " + cloned.out);
            }
        }
        EXPECT_GT(flood.reopened(), 0) << "the flood never lost a connection: the server did not run short";
    }
    for (const auto& [what, statuses] : seen)
        for (const auto& [status, times] : statuses) std::cout << what << " " << status << ": " << times << "\n";
    for (std::size_t i = 0; i < faults.size() && i < 8; ++i) std::cout << "wrong: " << faults[i].substr(0, 400) << "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " wrong answers";
    // Once the flood is gone, everything is answered again.
    EXPECT_EQ(quiet_get("/healthz").status, 200);
    EXPECT_EQ(upload_pack().body, pack.body);
}

// With every connection the server has room for busy reading a request, a new one is answered 503 with
// `retry-after`, except the health check, which is answered as ever.
TEST(DescriptorReserve, ConnectionsOverTheCapAreShedWhileTheHealthCheckAnswers) {
    vtest::TempDir dir;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.tag = "fdshed", .program = limited_server(dir.path())});
    apitest::make_user(srv, "ann");
    // Requests whose bodies never come: each connection stays busy reading its request.
    const std::string head =
        "POST /api/v1/mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
        "authorization: Bearer tok-ann\r\ncontent-length: 1000\r\n\r\n{";
    std::vector<int> busy;
    for (int i = 0; i < kServerDescriptors; ++i) {
        const int fd = idle_connection("127.0.0." + std::to_string(2 + i % 2), srv.port());
        ASSERT_GE(fd, 0);
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 5000);
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        busy.push_back(fd);
    }
    // Those over the cap that were answered at once are gone within moments: the health check is answered then.
    vtest::HttpResponse health;
    for (const auto deadline = Clock::now() + std::chrono::seconds(30); health.status != 200 && Clock::now() < deadline;) {
        health = srv.request(vtest::HttpRequest{.target = "/healthz", .quiet = std::chrono::seconds(20)});
        if (health.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "OK");
    const vtest::HttpRequest asked{
        .target = "/api/v1/users/ann", .headers = {{"authorization", "Bearer tok-ann"}}, .quiet = std::chrono::seconds(20)};
    const auto other = srv.request(asked);
    EXPECT_EQ(other.status, 503) << other.body;
    EXPECT_EQ(other.body, "Too many connections are open; try again shortly.\r\n");
    EXPECT_EQ(other.header("retry-after"), "5");
    for (int fd : busy) ::close(fd);
    int status = 0;
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); status != 200 && Clock::now() < deadline;) {
        status = srv.request(asked).status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
}

// The highlighting module is loaded by the first page that highlights. Here that page comes while the
// connections of the flood hold every descriptor the listener lets them have: the module's files open out of
// the reserve, so the code is shown highlighted (or the page is refused with 503), never plain.
TEST(DescriptorReserve, TheFirstHighlightedPageWhileConnectionsExhaustTheDescriptorsIsHighlighted) {
    ASSERT_NO_FATAL_FAILURE(raise_own_descriptor_limit());
    vtest::TempDir dir;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.tag = "fdlate", .program = limited_server(dir.path())});
    const std::string bare = public_repo(srv);
    const std::string work = dir.path() + "/work";
    sh("git init -q -b main " + work + " && cd " + work +
       " && printf 'int main(void) {\\n    return 0;\\n}\\n' > main.c && git add main.c && "
       "git -c user.name=t -c user.email=t@e commit -qm c && git push -q " +
       shell_quote(bare) + " main 2>&1");
    auto page = [&] { return srv.request(vtest::HttpRequest{.target = "/ann/pub/files?path=main.c", .quiet = std::chrono::seconds(20)}); };
    const std::string keyword = "<span class=\"voskarn-syntax-keyword\">return</span>";

    std::map<int, int> seen;  // status -> times
    {
        Flood flood(srv.port());
        // The flood is under way once it has lost connections to the cap.
        for (const auto until = Clock::now() + std::chrono::seconds(30); flood.reopened() == 0 && Clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GT(flood.reopened(), 0) << "the flood never lost a connection: the server did not run short";
        for (int i = 0; i < 10; ++i) {
            const auto shown = page();
            ++seen[shown.status];
            if (shown.status == 200) EXPECT_NE(shown.body.find(keyword), std::string::npos) << "plain while short: " << i;
            else EXPECT_EQ(shown.status, 503) << shown.body.substr(0, 300);
        }
    }
    for (const auto& [status, times] : seen) std::cout << "code page " << status << ": " << times << "\n";
    EXPECT_GT(seen[200], 0) << "no page was answered during the flood";
    const auto after = page();
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.body.find(keyword), std::string::npos) << srv.output();
}

}  // namespace
