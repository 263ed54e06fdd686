// Code pages of files with long lines, many at once, on a server of two processors (its blocking pool at its
// least): each such page answers with its line plain, and meanwhile another client's clone of another
// repository, a highlighted page of a small file and a page without code all complete. The pages' highlighting
// neither takes the blocking pool's threads nor spends the library's time on lines it cannot read in bounded
// time.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "vtest/git_cli.hpp"

namespace {

using apitest::call;
using apitest::sh;
using apitest::shell_quote;

// More pages than the blocking pool of a two-processor server has threads (16).
constexpr int kLongLinePages = 24;

// The server bound to two of the processors this test may use (or the one it has).
std::string two_processor_server(const std::string& dir) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    EXPECT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    std::string cpus;
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c)
        if (CPU_ISSET(c, &mine)) { cpus += (taken++ ? "," : "") + std::to_string(c); }
    const std::string script = dir + "/voskarn-server-two";
    std::ofstream(script) << "#!/bin/sh\nexec taskset -c " << cpus << " " << shell_quote(vtest::program_path("voskarn-server"))
                          << " \"$@\"\n";
    sh("chmod +x " + shell_quote(script));
    return script;
}

// Ann's public repository `slug`, made over the API, with the files of `work` pushed to it.
void public_repo_with(vtest::ServerProcess& srv, const std::string& slug, const std::string& work) {
    auto made = call(srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                     R"({"name":"n","slug":")" + slug + R"(","visibility":"public","default_branch":"main"})");
    ASSERT_EQ(made.status, 201) << made.body;
    const std::string uuid(apitest::json(made).at("uuid").as_string());
    const std::string bare = srv.repos_dir() + "/" + uuid.substr(0, 3) + "/" + uuid;
    sh("cd " + shell_quote(work) + " && git init -q -b main && git add -A && git -c user.name=t -c user.email=t@e commit -qm files" +
       " && git push -q " + shell_quote(bare) + " main 2>&1");
}

// A minified script of `bytes` on one line: seconds of the library's time at a quarter mebibyte.
std::string minified_script(size_t bytes) {
    std::string script;
    while (script.size() < bytes)
        script += "function a(b){return b&&b.c?b.c(1,\"x<y\"):null};var d=[1,2,3].map(function(e){return e*2/3});";
    script.resize(bytes);
    return script;
}

TEST(CodePageCrowd, LongLinePagesAnswerPlainWhileACloneAndOtherPagesComplete) {
    vtest::TempDir dir;
    const std::string& tmp = dir.path();
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.tag = "codecrowd", .program = two_processor_server(tmp)});
    apitest::make_user(srv, "ann");
    const std::string script = minified_script(256 * 1024);
    sh("mkdir -p " + tmp + "/code " + tmp + "/other");
    std::ofstream(tmp + "/code/app.min.js") << script;
    std::ofstream(tmp + "/code/small.c") << "int main(void) {\n    return 0;\n}\n";
    std::ofstream(tmp + "/other/README.md") << "another repository\n";
    ASSERT_NO_FATAL_FAILURE(public_repo_with(srv, "code", tmp + "/code"));
    ASSERT_NO_FATAL_FAILURE(public_repo_with(srv, "other", tmp + "/other"));
    // A page not answered in two minutes counts as status 0. The crowd comes from 127.0.0.1; the small page
    // from a client of its own, since one client's pages past its places on the highlighting threads are
    // plain by design.
    auto get = [&srv](const std::string& target, const std::string& source = "") {
        try {
            return srv.request(vtest::HttpRequest{.target = target, .quiet = std::chrono::seconds(120), .source = source});
        } catch (const std::exception&) { return vtest::HttpResponse{}; }
    };
    const std::string keyword = "<span class=\"voskarn-syntax-keyword\">return</span>";
    // Before the crowd: the module and the small file's definition are loaded, so what the small page waits
    // for in the crowd is its turn, not a first load that a loaded machine may stretch past the page's wait.
    bool warm = false;
    for (int i = 0; i < 20 && !warm; ++i) warm = get("/ann/code/files?path=small.c", "127.0.0.3").body.find(keyword) != std::string::npos;
    ASSERT_TRUE(warm) << "the small file was never highlighted";
    ASSERT_EQ(get("/ann/code/files?path=app.min.js", "127.0.0.3").status, 200);

    std::vector<std::future<vtest::HttpResponse>> long_pages;
    for (int i = 0; i < kLongLinePages; ++i) long_pages.push_back(std::async(std::launch::async, get, "/ann/code/files?path=app.min.js"));
    const std::string clone = tmp + "/clone";
    auto cloned = std::async(std::launch::async, [&] {
        return vtest::git_cli::run("timeout 120 git -c credential.helper= clone -q http://127.0.0.1:" + std::to_string(srv.port()) +
                                   "/ann/other " + shell_quote(clone));
    });
    const auto small = get("/ann/code/files?path=small.c", "127.0.0.2");
    const auto listing = get("/ann/code/files");
    const auto history = get("/ann/code/commits/main");

    EXPECT_EQ(small.status, 200);
    EXPECT_NE(small.body.find(keyword), std::string::npos) << small.body.substr(0, 2000);
    EXPECT_EQ(listing.status, 200);
    EXPECT_NE(listing.body.find("app.min.js"), std::string::npos);
    EXPECT_EQ(history.status, 200);
    EXPECT_NE(history.body.find("files"), std::string::npos);
    const auto clone_run = cloned.get();
    EXPECT_EQ(clone_run.status, 0) << clone_run.out;
    EXPECT_EQ(sh("cat " + shell_quote(clone + "/README.md")), "another repository\n");
    // The script's one line, escaped and without a class.
    std::string shown;
    for (char c : script.substr(0, 200)) {
        if (c == '<') shown += "&lt;";
        else if (c == '>') shown += "&gt;";
        else if (c == '&') shown += "&amp;";
        else shown += c;
    }
    for (auto& page : long_pages) {
        const auto r = page.get();
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("id=\"L1\""), std::string::npos);
        EXPECT_EQ(r.body.find("id=\"L2\""), std::string::npos);
        EXPECT_NE(r.body.find(shown), std::string::npos);
        EXPECT_EQ(r.body.find("voskarn-syntax"), std::string::npos);
    }
}

// One GET over a connection of its own from the loopback address `source`: the whole raw answer, empty when
// the connection was closed without one (or nothing came in two minutes).
std::string get_from(const std::string& source, int port, const std::string& target) {
    const std::string wire = "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n";
    int fd = vtest::connect_from(source, port);
    std::string answer;
    if (fd >= 0 && ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size())) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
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

// Far more readers at once of a code page whose highlighting is slow (lines the library takes tens of
// milliseconds over, so each page keeps its place on the highlighting threads until its wait ends) than the
// threads have places, in all (a few per processor) and for one client: from one address, then from eight.
// Every reader is answered 200 with the file's lines; those past the places get them plain.
TEST(CodePageCrowd, PagesPastTheHighlightingQueueAreAnsweredPlain) {
    vtest::TempDir dir;
    const std::string& tmp = dir.path();
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.tag = "codequeue"});
    apitest::make_user(srv, "ann");
    std::string line;
    while (line.size() < 2000) line += "f(";
    std::string text;
    for (int i = 0; i < 200; ++i) text += line + "\n";
    sh("mkdir -p " + tmp + "/code");
    std::ofstream(tmp + "/code/slow.ts") << text;
    ASSERT_NO_FATAL_FAILURE(public_repo_with(srv, "code", tmp + "/code"));
    const std::string target = "/ann/code/files?path=slow.ts";
    ASSERT_NE(srv.get(target).status, 0);  // the module and the definition loaded

    for (const int addresses : {1, 8}) {
        SCOPED_TRACE(std::to_string(addresses) + " addresses");
        constexpr int kReaders = 160;
        std::vector<std::future<std::string>> answers;
        for (int i = 0; i < kReaders; ++i)
            answers.push_back(std::async(std::launch::async, get_from, "127.0.0." + std::to_string(2 + i % addresses), srv.port(), target));
        int plain = 0;
        int unanswered = 0;
        int without_lines = 0;
        std::string first_unanswered;
        for (auto& a : answers) {
            const std::string answer = a.get();
            if (!answer.starts_with("HTTP/1.1 200 ")) {
                if (unanswered++ == 0) first_unanswered = answer.substr(0, 200);
                continue;
            }
            without_lines += answer.find("id=\"L200\"") == std::string::npos;
            plain += answer.find("voskarn-syntax") == std::string::npos;
        }
        EXPECT_EQ(unanswered, 0) << "the first: \"" << first_unanswered << "\"";
        EXPECT_EQ(without_lines, 0);
        EXPECT_GT(plain, 0);
    }
}

}  // namespace
