// A server started under a file-size limit (an operator's `ulimit -f`; here 1 MiB through prlimit, the signal
// left as the operator's shell leaves it): a body or upload that would grow a file past it fails as a write
// does on a full disk, on every face that writes one. The request is refused and logged as the server's
// fault, no file of it is left, and the server goes on serving.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../shared/api_fixture.hpp"
#include "../shared/web_support.hpp"
#include "vtest/git_cli.hpp"
#include "vtest/server_log.hpp"

namespace {

namespace fs = std::filesystem;
using apitest::call;
using apitest::sh;
using apitest::shell_quote;

constexpr std::size_t kLimit = 1048576;
constexpr std::size_t kLarge = 2 * 1000 * 1000;
const std::string kBoundary = "----voskarn-fsize-boundary";

// The server under the limit; the script's own shell neither catches nor ignores the signal.
std::string limited_server(const std::string& dir) {
    const std::string script = dir + "/voskarn-server-fsize";
    std::ofstream(script) << "#!/bin/sh\nexec prlimit --fsize=" << kLimit << " -- " << shell_quote(vtest::program_path("voskarn-server"))
                          << " \"$@\"\n";
    sh("chmod +x " + shell_quote(script));
    return script;
}

struct Part {
    std::string name, filename, bytes;
};

std::string form_of(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += "--" + kBoundary + "\r\ncontent-disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"\r\ncontent-type: application/octet-stream";
        out += "\r\n\r\n" + p.bytes + "\r\n";
    }
    return out + "--" + kBoundary + "--\r\n";
}

// Regular files under `dir` whose names begin with `prefix` (all of them for an empty one).
std::vector<std::string> files_in(const std::string& dir, const std::string& prefix = "") {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(dir, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
    return out;
}

TEST(FileSizeLimit, WritesPastItAreRefusedLoggedAndLeaveNothingWhileTheServerServesOn) {
    vtest::TempDir dir;
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.tag = "fsize", .program = limited_server(dir.path())});
    const std::string token = apitest::make_user(srv, "ann");
    const std::string bare = apitest::public_repo_dir(srv, "ann", token, "big");
    ASSERT_FALSE(bare.empty());
    const std::string ann_uuid = apitest::sql(srv, "select uuid from user_ where username = 'ann'");
    webtest::Browser browser(srv);
    browser.set_session({{"user_uuid", ann_uuid}});
    const std::string csrf = browser.csrf_token("/ann/big/uploads/new");
    ASSERT_FALSE(csrf.empty());

    std::string bytes(kLarge, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string b64 = sh("head -c " + std::to_string(kLarge) + " /dev/zero | base64 -w0");
    // The git client's push: a file of random bytes is a pack past the limit.
    const std::string work = dir.path() + "/work";
    sh("git init -q -b main " + shell_quote(work) + " && head -c " + std::to_string(kLarge) + " /dev/urandom > " +
       shell_quote(work + "/big.bin") + " && git -C " + shell_quote(work) + " add big.bin && git -C " + shell_quote(work) +
       " -c user.name=t -c user.email=t@e commit -qm big");
    const std::string remote = "http://ann:" + token + "@127.0.0.1:" + std::to_string(srv.port()) + "/ann/big.git";

    struct Case {
        std::string what;
        std::function<int()> send;  // the answer's status, or whether the git client failed (1) or not (0)
        int status;
        std::string logged;  // the line that tells it, as "<LEVEL> <target>: <text>" with "*" for what varies; empty
                             // when no line of the push's module tells it
    };
    // A push body is answered with the step that failed and not logged.
    const std::string receive_pack_line;
    const std::string staging_line = "ERROR voskarn::http::multipart: a file part could not be written to staging error=File too large";
    const std::vector<Case> cases = {
        {"a receive-pack body",
         [&] {
             vtest::HttpRequest req;
             req.method = "POST";
             req.target = "/ann/big/git-receive-pack";
             req.headers = {{"content-type", "application/x-git-receive-pack-request"}, {"authorization", "Bearer " + token}};
             const std::string command =
                 std::string(40, '0') + " " + std::string(40, '0') + " refs/heads/x" + std::string(1, '\0') + "report-status\n";
             req.body = fmt::format("{:04x}", command.size() + 4) + command + "0000PACK" + bytes;
             return srv.request(req).status;
         },
         400, receive_pack_line},
        {"the git client's push",
         [&] {
             const auto pushed =
                 vtest::git_cli::run("git -C " + shell_quote(work) + " -c credential.helper= push -q " + shell_quote(remote) + " main");
             return pushed.status == 0 ? 0 : 1;
         },
         1, receive_pack_line},
        {"a REST upload",
         [&] {
             return call(srv, "POST", "/api/v1/users/ann/repos/big/uploads", token, form_of({{"file", "big.bin", bytes}}),
                         "multipart/form-data; boundary=" + kBoundary)
                 .status;
         },
         500, staging_line},
        {"a REST upload group",
         [&] {
             return call(srv, "POST", "/api/v1/users/ann/repos/big/upload-groups", token,
                         form_of({{"name", "", "g"}, {"file", "small.bin", "small"}, {"file", "big.bin", bytes}}),
                         "multipart/form-data; boundary=" + kBoundary)
                 .status;
         },
         500, staging_line},
        {"the web upload form",
         [&] {
             return browser
                 .send("POST", "/ann/big/uploads", form_of({{"csrf_token", "", csrf}, {"file", "big.bin", bytes}}),
                       {{"content-type", "multipart/form-data; boundary=" + kBoundary}})
                 .status;
         },
         500, staging_line},
        {"an MCP upload",
         [&] {
             const std::string body =
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_file_upload","arguments":{"repo":"ann/big","filename":"big.bin","content_base64":")" +
                 b64 + R"("}}})";
             auto r = call(srv, "POST", "/api/v1/mcp", token, body);
             return r.body.find("\"isError\":true") != std::string::npos ? 500 : r.status;
         },
         500, "ERROR voskarn::mcp::tools::upload: file upload tool could not stage its content error=File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t log_from = srv.output().size();
        EXPECT_EQ(c.send(), c.status);
        const std::string logged = srv.output().substr(log_from);
        if (c.logged.empty()) EXPECT_TRUE(vtest::lines_fitting(logged, "* voskarn::git_http::receive_pack: *").empty()) << logged;
        else EXPECT_FALSE(vtest::lines_fitting(logged, c.logged).empty()) << c.logged << " not in\n" << logged;
        EXPECT_EQ(files_in(srv.repos_dir() + "/.spool", "voskarn-receive-pack-"), std::vector<std::string>{});
        EXPECT_EQ(files_in(srv.work_dir() + "/uploads"), std::vector<std::string>{});
        EXPECT_EQ(files_in(bare + "/objects/quarantine"), std::vector<std::string>{});
        EXPECT_EQ(::kill(srv.pid(), 0), 0) << "the server is gone";
        EXPECT_EQ(srv.get("/healthz").status, 200);
    }
    EXPECT_EQ(apitest::sql(srv, "select count(*) from file_upload"), "0");
    EXPECT_EQ(sh("git -C " + shell_quote(bare) + " for-each-ref"), "");
    // A write within the limit is served as ever.
    auto small = call(srv, "POST", "/api/v1/users/ann/repos/big/uploads", token, form_of({{"file", "small.bin", "small"}}),
                      "multipart/form-data; boundary=" + kBoundary);
    EXPECT_EQ(small.status, 201) << small.body;
}

}  // namespace
