// A token revoked while its request is under way, between the request's first judgement of it and a later
// step: the caller is refused (or served) as the request decides, and the server logs nothing at WARN or
// ERROR for it, since a caller's refusal is no fault of the server's. The moment is made exact with
// "expect: 100-continue": the server asks for the body only once the handler first reads it, after the
// handler has judged the token, so the token is revoked between the two, every run.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../shared/api_fixture.hpp"
#include "base/base64.hpp"
#include "vtest/server_log.hpp"
#include "vtest/test_db.hpp"

namespace {

// One request over its own connection, its head sent first and its body only after the server asked for it
// with 100 Continue; `between` runs in that gap. The final answer's status and text.
struct Answer {
    bool asked_for_body = false;
    int status = 0;
    std::string text;
};

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `raw` holds `needle` or the connection ends (or sits idle for a minute).
bool read_until(int fd, std::string& raw, const std::string& needle) {
    char buf[4096];
    while (raw.find(needle) == std::string::npos) {
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

template <class F>
Answer with_body_held_back(int port, const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body, F&& between) {
    Answer out;
    int fd = vtest::connect_from("127.0.0.1", port);
    if (fd < 0) return out;
    timeval patience{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string head = method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nexpect: 100-continue\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    head += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string raw;
    if (send_all(fd, head) && read_until(fd, raw, "\r\n\r\n")) {
        out.asked_for_body = raw.starts_with("HTTP/1.1 100");
        if (out.asked_for_body) {
            raw.erase(0, raw.find("\r\n\r\n") + 4);
            between();
            send_all(fd, body);
            read_until(fd, raw, "\r\n\r\n");
            char buf[4096];
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (raw.size() > 12 && raw.starts_with("HTTP/1.1 ")) out.status = std::stoi(raw.substr(9, 3));
    const auto end = raw.find("\r\n\r\n");
    out.text = end == std::string::npos ? raw : raw.substr(end + 4, 300);
    return out;
}

// The lines of a server's output at WARN or ERROR.
std::string warn_or_error_lines(const std::string& output) { return vtest::lines_at(output, "WARN") + vtest::error_lines(output); }

class RevokedMidRequest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (vtest::cluster_url().empty()) return;
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{.tag = "revokedmid"});
        for (const char* name : {"rm_ann", "rm_bob"}) apitest::make_user(*srv, name);
        apitest::make_team(*srv, "rm-team", "rm_ann", "owner");
        apitest::make_team(*srv, "rm-team", "rm_bob");
        auto made = apitest::call(*srv, "POST", "/api/v1/users/rm_ann/repos", "tok-rm_ann",
                                  R"({"name":"Notes","slug":"notes","visibility":"public","default_branch":"main"})");
        ASSERT_EQ(made.status, 201) << made.body;
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }

    // A token of rm_ann's of its own for one case: its text.
    static std::string fresh_token(const std::string& label) {
        const std::string text = "tok-rm-" + label;
        apitest::sql(*srv, "insert into api_token (token, name, user_id) select '" + models::api_token::digest(text) + "', '" + label +
                               "', id from user_ where username = 'rm_ann'");
        return text;
    }
    static void revoke(const std::string& text) {
        apitest::sql(*srv, "update api_token set status = 'revoked' where token = '" + models::api_token::digest(text) + "'");
    }

    static inline vtest::ServerProcess* srv = nullptr;
};

TEST_F(RevokedMidRequest, ARefusalOfARevokedTokenIsNoFaultOfTheServers) {
    ASSERT_TRUE(srv);
    struct Case {
        std::string label, method, target, content_type, body;
    };
    const std::string repo = "/api/v1/users/rm_ann/repos/notes";
    const std::vector<Case> cases = {
        {"rest-ping", "POST", "/api/v1/users/rm_bob/ping", "application/json", R"({"body":"hello"})"},
        {"rest-activity", "PUT", "/api/v1/users/rm_ann/activity", "application/json", R"({"activity":"busy"})"},
        {"rest-thread", "POST", repo + "/threads", "application/json", R"({"title":"A thread","body":"text"})"},
        {"rest-repo", "PUT", repo, "application/json", R"({"description":"changed"})"},
        {"rest-team", "PUT", "/api/v1/teams/rm-team", "application/json", R"({"name":"Renamed"})"},
        {"rest-token", "POST", "/api/v1/api-tokens", "application/json", R"({"name":"another"})"},
        {"rest-timer", "POST", "/api/v1/users/rm_ann/timers", "application/json", R"({"message":"wake","run_in":"10m"})"},
        {"rest-lock", "POST", "/api/v1/users/rm_ann/locks/one/tickets", "application/json",
         R"({"request_uuid":"00000000-0000-4000-8000-00000000aa01"})"},
        {"rest-repo-lock", "POST", repo + "/locks/one/tickets", "application/json",
         R"({"request_uuid":"00000000-0000-4000-8000-00000000aa02"})"},
        {"rest-skill", "POST", "/api/v1/users/rm_ann/skills", "application/json",
         R"({"content":"---\nname: one\ndescription: \"A skill\"\n---\n\nDo it.\n"})"},
        // A body the MCP endpoint does not know the length of in advance would be judged first too; one whose
        // length is declared large is, and a large one must carry files.
        {"mcp-upload", "POST", "/api/v1/mcp", "application/json",
         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_file_upload","arguments":{"repo":"rm_ann/notes","filename":"a.txt","content_base64":")" +
             std::string(1400000, 'A') + R"("}}})"},
        // Git over HTTP with the token as the password: the push is judged before its body is read.
        {"git-receive-pack", "POST", "/rm_ann/notes.git/git-receive-pack", "application/x-git-receive-pack-request", "0000"},
    };
    for (const auto& c : cases) {
        const std::string token = fresh_token(c.label);
        const std::size_t from = srv->output().size();
        const std::string credential = c.label.starts_with("git") ? "Basic " + base::base64::encode("rm_ann:" + token) : "Bearer " + token;
        auto answer =
            with_body_held_back(srv->port(), c.method, c.target, {{"authorization", credential}, {"content-type", c.content_type}}, c.body,
                                [&] { revoke(token); });
        EXPECT_TRUE(answer.asked_for_body) << c.label << ": the token was not judged before the body: " << answer.status << " "
                                           << answer.text;
        EXPECT_NE(answer.status, 0) << c.label << " never answered";
        EXPECT_LT(answer.status, 500) << c.label << ": " << answer.text;
        EXPECT_EQ(warn_or_error_lines(srv->output().substr(from)), "") << c.label << " answered " << answer.status << " " << answer.text;
    }
}

// A long answer: an event stream opened with a token that is revoked while it is open, then given an event.
TEST_F(RevokedMidRequest, AStreamWhoseTokenIsRevokedLogsNoFaultOfTheServers) {
    ASSERT_TRUE(srv);
    for (const std::string target : {"/api/v1/tail-events?scope=self", "/api/v1/mcp"}) {
        const std::string token = fresh_token(target.ends_with("mcp") ? "mcp-stream" : "rest-stream");
        const std::size_t from = srv->output().size();
        vtest::OpenStream stream(
            srv->port(),
            vtest::HttpRequest{.target = target, .headers = {{"authorization", "Bearer " + token}, {"accept", "text/event-stream"}}});
        ASSERT_TRUE(stream.wait_for(": ok")) << target << ": " << stream.current().status << " " << stream.current().body;
        revoke(token);
        // An event of the stream's reader: a ping from a teammate.
        auto ping = apitest::call(*srv, "POST", "/api/v1/users/rm_ann/ping", "tok-rm_bob", R"({"body":"are you there"})");
        ASSERT_EQ(ping.status, 201) << ping.body;
        stream.wait_for("are you there", 0, std::chrono::seconds(5));
        stream.finish(std::chrono::seconds(1));
        EXPECT_EQ(warn_or_error_lines(srv->output().substr(from)), "") << target;
    }
}

// The MCP tools that judge their caller's token in their own unit of work judge it once, there: a token
// revoked before the call is the caller's refusal on each, answered as one and logged below WARN.
TEST_F(RevokedMidRequest, ToolsThatJudgeTheirCallerRefuseARevokedOneAsTheCallersMatter) {
    ASSERT_TRUE(srv);
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"update_thread", R"({"repo":"rm_ann/notes","thread_number":1,"title":"t"})"},
        {"create_pull", R"({"repo":"rm_ann/notes","source_ref":"main","target_ref":"main","title":"t"})"},
        {"update_repo", R"({"repo":"rm_ann/notes","description":"d"})"},
        {"update_site_settings", R"({"signups_enabled":true})"},
        {"create_signup_invite", R"({"expires_at":"1d"})"},
        {"create_timer", R"({"message":"m","run_in":"10m"})"},
        {"create_reply", R"({"repo":"rm_ann/notes","thread_number":1,"kind":"comment","body":"b"})"},
        {"create_skill", R"({"scope":"users/self","content":"---\nname: one\ndescription: \"d\"\n---\n\nx\n"})"},
        {"update_activity", R"({"activity":"busy"})"},
    };
    for (const auto& [tool, args] : tools) {
        const std::string token = fresh_token("tool-" + tool);
        revoke(token);
        const std::size_t from = srv->output().size();
        auto r =
            apitest::call(*srv, "POST", "/api/v1/mcp", token,
                          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}");
        EXPECT_EQ(r.status, 403) << tool << ": " << r.body.substr(0, 300);
        EXPECT_EQ(warn_or_error_lines(srv->output().substr(from)), "") << tool;
    }
}

}  // namespace
