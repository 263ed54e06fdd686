// The server's limits per client over real sockets: the header timeout, open connections per client address,
// open event streams per user (REST tail and MCP feed together) and large MCP bodies in the process at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../shared/api_fixture.hpp"

namespace {

using apitest::call;
using Clock = std::chrono::steady_clock;

// A raw connection to the server that the test writes to by hand.
class Socket {
public:
    explicit Socket(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        if (fd_ < 0) throw std::runtime_error(std::string("socket failed: ") + std::strerror(errno));
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            const int err = errno;
            close(fd_);  // the destructor of a half-made socket never runs
            throw std::runtime_error("connect to port " + std::to_string(port) + " failed: " + std::strerror(err));
        }
    }
    ~Socket() { close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void send_text(const std::string& text) {
        std::size_t at = 0;
        while (at < text.size()) {
            auto n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    // Reads until the server closes the connection or `patience` passes; true when it closed.
    bool closed_within(std::chrono::milliseconds patience) {
        const auto deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            auto n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }
    // Reads until `text` came `times` times in all, the server closed the connection or `patience` passed; true
    // when it came.
    bool received_within(const std::string& text, std::size_t times, std::chrono::milliseconds patience) {
        const auto deadline = Clock::now() + patience;
        while (count(text) < times && Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            auto n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return count(text) >= times;
    }
    const std::string& received() const { return received_; }
    // The client's own port, which names the connection in the system's socket tables.
    int local_port() const {
        sockaddr_in addr{};
        socklen_t size = sizeof addr;
        if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return -1;
        return ntohs(addr.sin_port);
    }

private:
    std::size_t count(const std::string& text) const {
        std::size_t n = 0;
        for (auto at = received_.find(text); at != std::string::npos; at = received_.find(text, at + text.size())) ++n;
        return n;
    }

    int fd_;
    std::string received_;
};

std::string mcp_post_head(const std::string& token, std::size_t length) {
    return "POST /api/v1/mcp HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\nauthorization: Bearer " + token +
           "\r\ncontent-length: " + std::to_string(length) + "\r\nconnection: close\r\n\r\n";
}

// A JSON-RPC ping of exactly `length` bytes.
std::string padded_ping(std::size_t length) {
    const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
    const std::string tail = R"("}})";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

// A create_file_upload call into ann/pub of exactly `length` bytes: its content is base64 of zero bytes, white
// space after the document makes up the rest.
std::string padded_upload(std::size_t length) {
    const std::string head =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_file_upload","arguments":{"repo":"ann/pub","filename":"f.bin","content_base64":")";
    const std::string tail = R"("}}})";
    const std::size_t content = (length - head.size() - tail.size()) / 4 * 4;
    std::string text = head + std::string(content, 'A') + tail;
    return text + std::string(length - text.size(), ' ');
}

class ServerLimits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        srv = new vtest::ServerProcess(vtest::ServerProcess::Options{
            .extra_args = {"--max-connections-per-address", "12", "--max-event-streams-per-user", "2", "--sse-keepalive-interval", "200ms",
                           "--sse-timeout", "120s", "--uploads-max-size", "20 MiB"},
            .tag = "limits"});
        apitest::make_user(*srv, "ann");
        apitest::make_user(*srv, "bob");
        apitest::make_user(*srv, "cid");
        auto repo = call(*srv, "POST", "/api/v1/users/ann/repos", "tok-ann",
                         R"({"name":"n","slug":"pub","visibility":"public","default_branch":"main"})");
        ASSERT_EQ(repo.status, 201) << repo.body;
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    static vtest::HttpRequest stream_request(const std::string& target, const std::string& token) {
        return {.target = target, .headers = {{"authorization", "Bearer " + token}, {"accept", "text/event-stream"}}};
    }
    static vtest::ServerProcess* srv;
};
vtest::ServerProcess* ServerLimits::srv = nullptr;

TEST(ServerHeaderTimeout, HalfOpenAndIdleConnectionsEnd) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.extra_args = {"--header-timeout", "1s"}, .tag = "headertimeout"});
    Socket half(srv.port());
    half.send_text("GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n");
    Socket idle(srv.port());
    EXPECT_TRUE(half.closed_within(std::chrono::seconds(60)));
    EXPECT_TRUE(idle.closed_within(std::chrono::seconds(60)));
    // A whole request is still answered.
    EXPECT_EQ(srv.get("/healthz").status, 200);
}

// The time-out runs from the start of each header read: a kept connection asking again and again for longer
// than the time-out stays, and ends once it idles.
TEST(ServerHeaderTimeout, AKeptConnectionStaysWhileItAsksAndEndsWhenItIdles) {
    vtest::ServerProcess srv(vtest::ServerProcess::Options{.extra_args = {"--header-timeout", "1s"}, .tag = "headerkept"});
    Socket kept(srv.port());
    const auto start = Clock::now();
    std::size_t asked = 0;
    while (Clock::now() - start < std::chrono::milliseconds(2600)) {
        kept.send_text("GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
        ++asked;
        ASSERT_TRUE(kept.received_within("HTTP/1.1 200 ", asked, std::chrono::seconds(30))) << asked << "\n" << kept.received();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_GE(asked, 5u);
    const auto idle_from = Clock::now();
    EXPECT_TRUE(kept.closed_within(std::chrono::seconds(60)));
    // Not before its own time-out had run.
    EXPECT_GE(Clock::now() - idle_from, std::chrono::milliseconds(200));
}

// `text` as the pages write it: the refusal texts hold no character to escape but the apostrophe.
std::string page_escaped(std::string text) {
    for (auto at = text.find('\''); at != std::string::npos; at = text.find('\'', at)) text.replace(at, 1, "&#x27;");
    return text;
}

// A head too large to read is refused before any route, in the words of the face its path names: the REST
// API's error body, plain text to MCP and Git clients, the site's error page elsewhere; each answer reaches
// the client whole before the connection ends.
TEST_F(ServerLimits, HeadsTooLargeAreRefusedInTheWordsOfTheirFace) {
    const std::string pad(70000, 'x');
    const std::string line = "The request line is longer than 65536 bytes.";
    const std::string fields = "The request's header fields are larger than 65536 bytes.";
    struct Case {
        std::string method, target, header;
        int status;
        std::string type;
        std::string body;  // the whole body, or a text the page shows
    };
    const std::string json = "application/json", plain = "text/plain; charset=utf-8", html = "text/html; charset=utf-8";
    const std::vector<Case> cases = {
        {"GET", "/api/v1/users?search=" + pad, "", 414, json, R"({"error":"uri_too_long","detail":")" + line + R"("})"},
        {"GET", "/api/v1/" + pad, "", 414, json, R"({"error":"uri_too_long","detail":")" + line + R"("})"},
        {"GET", "/api/v1/users/ann/repos", "x-pad: " + pad, 431, json,
         R"({"error":"header_fields_too_large","detail":")" + fields + R"("})"},
        {"POST", "/api/v1/mcp?pad=" + pad, "", 414, plain, line},
        {"POST", "/api/v1/mcp", "x-pad: " + pad, 431, plain, fields},
        {"GET", "/ann/pub/info/refs?service=git-upload-pack&pad=" + pad, "", 414, plain, line},
        {"GET", "/ann/pub/threads?search=" + pad, "", 414, html, line},
        {"GET", "/", "cookie: session=" + pad, 431, html, fields},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target.substr(0, 40) + " " + c.header.substr(0, 20));
        Socket s(srv->port());
        s.send_text(c.method + " " + c.target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + (c.header.empty() ? "" : c.header + "\r\n") + "\r\n");
        ASSERT_TRUE(s.closed_within(std::chrono::seconds(60)));
        const std::string& got = s.received();
        EXPECT_EQ(got.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << got.substr(0, 200);
        EXPECT_NE(got.find("content-type: " + c.type + "\r\n"), std::string::npos) << got.substr(0, 400);
        const auto body_at = got.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos);
        const std::string body = got.substr(body_at + 4);
        if (c.type == html) {
            EXPECT_NE(body.find("data-error-detail>" + page_escaped(c.body)), std::string::npos) << body.substr(0, 2000);
            // A page as every other of the site: under its content policy, never framed or sniffed.
            for (const char* header :
                 {"content-security-policy: default-src 'self'", "x-frame-options: DENY", "x-content-type-options: nosniff"})
                EXPECT_NE(got.find(header), std::string::npos) << header;
        } else {
            EXPECT_EQ(body, c.body);
        }
    }
}

TEST_F(ServerLimits, ConnectionsPerAddressAreCapped) {
    // Thirteen connections from one address, over a cap of twelve. The server counts them as its I/O threads
    // accept them, which need not be the order they were opened in: whichever it takes last is refused at once,
    // while the others stay open until their head's time-out.
    std::vector<std::unique_ptr<Socket>> held;
    for (int i = 0; i < 13; ++i) held.push_back(std::make_unique<Socket>(srv->port()));
    std::optional<std::size_t> refused;
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); !refused && Clock::now() < deadline;) {
        for (std::size_t i = 0; i < held.size() && !refused; ++i) {
            if (held[i]->closed_within(std::chrono::milliseconds(10))) refused = i;
        }
    }
    ASSERT_TRUE(refused) << "no connection was refused";
    const std::string answer = held[*refused]->received();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("Too many connections from this address."), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nretry-after: 5\r\n"), std::string::npos) << answer;
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(*refused));
    // A connection that ends gives its place back.
    held.pop_back();
    int status = 0;
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); status != 200 && Clock::now() < deadline;) {
        status = srv->get("/healthz").status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
}

TEST_F(ServerLimits, OpenEventStreamsPerUserAreCapped) {
    auto first = std::make_unique<vtest::OpenStream>(srv->port(), stream_request("/api/v1/tail-events?scope=self", "tok-ann"));
    ASSERT_TRUE(first->wait_for(": ok"));
    vtest::OpenStream second(srv->port(), stream_request("/api/v1/mcp", "tok-ann"));
    ASSERT_TRUE(second.wait_for(": ok"));
    // A third stream of the same user, on either face, is refused with the limit's answer.
    for (const std::string target : {"/api/v1/tail-events?scope=self", "/api/v1/mcp"}) {
        SCOPED_TRACE(target);
        vtest::OpenStream third(srv->port(), stream_request(target, "tok-ann"));
        auto refused = third.finish();
        EXPECT_EQ(refused.status, 429);
        EXPECT_NE(refused.body.find("Too many open event streams for this user"), std::string::npos) << refused.body;
    }
    // Another user is not counted with ann.
    vtest::OpenStream bobs(srv->port(), stream_request("/api/v1/tail-events?scope=self", "tok-bob"));
    EXPECT_TRUE(bobs.wait_for(": ok"));
    // A stream whose client left gives its place back once the server notices.
    first.reset();
    bool reopened = false;
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); !reopened && Clock::now() < deadline;) {
        vtest::OpenStream again(srv->port(), stream_request("/api/v1/tail-events?scope=self", "tok-ann"));
        reopened = again.wait_for(": ok", 0, std::chrono::seconds(10));
        if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(reopened);
}

// The bytes that reached the server's end of the connection from client port `client` and that the server has
// not read yet, from the system's table of TCP sockets; -1 while that end is not listed.
long unread_by_server(int server_port, int client) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto port_of = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
        if (port_of(local) != server_port || port_of(remote) != client) continue;
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

// Sends the head of a large call and a little of its body, then holds the rest back. It returns once the
// server has read all that was sent: the body's start names its tool, so its handler has counted it among the
// large bodies of its user by then.
std::unique_ptr<Socket> slow_upload(int port, const std::string& token, std::size_t large) {
    auto s = std::make_unique<Socket>(port);
    s->send_text(mcp_post_head(token, large) + padded_upload(large).substr(0, 100000));
    long unread = -1;
    for (const auto deadline = Clock::now() + std::chrono::seconds(120); unread != 0 && Clock::now() < deadline;) {
        unread = unread_by_server(port, s->local_port());
        if (unread != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(unread, 0) << "the server never read the start of a large body";
    return s;
}

// A large body sent whole again and again until the server refuses it (the slow ones ahead of it take their
// turns once the server read their starts); the refusal's text.
std::string refused_when_full(int port, const std::string& token, std::size_t large) {
    std::string refused;
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
        Socket next(port);
        next.send_text(mcp_post_head(token, large) + padded_upload(large));
        if (!next.closed_within(std::chrono::seconds(120))) return "no answer";
        refused = next.received();
        if (!refused.starts_with("HTTP/1.1 200 ")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return refused;
}

TEST_F(ServerLimits, LargeMcpBodiesAreAdmittedAFewAtATime) {
    const std::size_t large = 2 * 1024 * 1024;
    // Four large bodies in progress, two of each of two users: each holds its turn while the client still sends.
    std::vector<std::unique_ptr<Socket>> slow;
    for (const char* token : {"tok-ann", "tok-ann", "tok-bob", "tok-bob"}) slow.push_back(slow_upload(srv->port(), token, large));
    // A fifth, of a third user, waits and is refused.
    const std::string refused = refused_when_full(srv->port(), "tok-cid", large);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused.substr(0, 200);
    EXPECT_NE(refused.find("Too many large requests are being handled; try again shortly."), std::string::npos);
    EXPECT_NE(refused.find("retry-after: 5"), std::string::npos) << refused.substr(0, 300);
    // Small bodies never wait for a turn.
    auto small = call(*srv, "POST", "/api/v1/mcp", "tok-cid", padded_ping(1000));
    EXPECT_EQ(small.status, 200) << small.body;
    // One slow client finishing frees a turn.
    slow[0]->send_text(padded_upload(large).substr(100000));
    ASSERT_TRUE(slow[0]->closed_within(std::chrono::seconds(120)));
    EXPECT_TRUE(slow[0]->received().starts_with("HTTP/1.1 200 ")) << slow[0]->received().substr(0, 200);
    auto next = call(*srv, "POST", "/api/v1/mcp", "tok-cid", padded_upload(large));
    EXPECT_EQ(next.status, 200) << next.body.substr(0, 200);
    // The suite's server goes on to its next case: every slow client finishes and is answered, so no turn of
    // this case is still held when the next one counts them.
    for (std::size_t i = 1; i < slow.size(); ++i) {
        slow[i]->send_text(padded_upload(large).substr(100000));
        EXPECT_TRUE(slow[i]->closed_within(std::chrono::seconds(120)));
    }
}

// One user's large bodies are bounded on their own: a third while two are read is refused at once, and other
// users are not counted with them.
TEST_F(ServerLimits, LargeMcpBodiesOfOneUserAreCapped) {
    const std::size_t large = 3 * 1024 * 1024;
    std::vector<std::unique_ptr<Socket>> slow;
    for (int i = 0; i < 2; ++i) slow.push_back(slow_upload(srv->port(), "tok-bob", large));
    const std::string refused = refused_when_full(srv->port(), "tok-bob", large);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 ")) << refused.substr(0, 200);
    EXPECT_NE(refused.find("Too many large requests of this user are being handled; try again shortly."), std::string::npos);
    EXPECT_NE(refused.find("retry-after: 5"), std::string::npos) << refused.substr(0, 300);
    auto other = call(*srv, "POST", "/api/v1/mcp", "tok-cid", padded_upload(large));
    EXPECT_EQ(other.status, 200) << other.body.substr(0, 200);
    // A finished body gives its place back.
    slow.pop_back();
    int status = 0;
    for (const auto deadline = Clock::now() + std::chrono::seconds(60); status != 200 && Clock::now() < deadline;) {
        status = call(*srv, "POST", "/api/v1/mcp", "tok-bob", padded_upload(large)).status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
}

// A method that carries no file is refused for a body over 1 MiB as soon as the start of the body names it: the
// answer comes while the client still holds back the rest.
TEST_F(ServerLimits, LargeBodiesOfMethodsWithoutFilesAreRefusedFromTheirStart) {
    const std::size_t large = 2 * 1024 * 1024;
    const std::string pad = std::string(large, 'x');
    const std::string starts[] = {
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"pad":")",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_diff","arguments":{"repo":")",
        R"({"method":"tools/call","params":{"name":"create_reply","arguments":{"body":")",
        R"(["2.0",1,"tools/call",["create_skill",{"content":")",
        R"({"jsonrpc":"2.0","id":1,"method":"no/such/method","params":{"pad":")",
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start);
        Socket client(srv->port());
        client.send_text(mcp_post_head("tok-ann", large) + start + pad.substr(0, 100000));
        ASSERT_TRUE(client.received_within("\r\n\r\n", 1, std::chrono::seconds(60))) << client.received();
        EXPECT_TRUE(client.received().starts_with("HTTP/1.1 413 ")) << client.received();
        EXPECT_TRUE(client.closed_within(std::chrono::seconds(60)));
        EXPECT_NE(client.received().find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
    }
    // A start that names its method only after the small limit is refused once that name is read.
    const std::string late = R"({"params":{"pad":")" + std::string(1536 * 1024, 'x') + R"("},"method":"ping","jsonrpc":"2.0","id":1})";
    auto refused = call(*srv, "POST", "/api/v1/mcp", "tok-ann", late);
    EXPECT_EQ(refused.status, 413) << refused.body.substr(0, 200);
    // The same call under the limit is answered.
    auto small = call(*srv, "POST", "/api/v1/mcp", "tok-ann", padded_ping(1024 * 1024));
    EXPECT_EQ(small.status, 200) << small.body.substr(0, 200);
}

}  // namespace

namespace {

// A declared body over the route's limit is refused when the handler asks for it, before a byte of it comes:
// what a REST handler reads ahead of its body (the caller, the path, the content type) and the MCP endpoint's
// content type answer first. Each request sends its head alone and holds the body back.
TEST_F(ServerLimits, WhatComesAheadOfTheBodyAnswersBeforeADeclaredBodyOverTheLimit) {
    const std::string huge = "99999999999";
    const std::string small_over = std::to_string(2 * 1024 * 1024);
    struct Case {
        std::string name, target, content_type, token, length, status, text;
    };
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    const std::string not_json = "Expected request with `Content-Type: application/json`";
    const Case cases[] = {
        {"MCP, a plain-text type", "/api/v1/mcp", "text/plain", "tok-ann", huge, "415", not_json},
        {"MCP, no content type", "/api/v1/mcp", "", "tok-ann", huge, "415", not_json},
        // The MCP endpoint reads its body before it authenticates.
        {"MCP, no credentials", "/api/v1/mcp", "application/json", "", huge, "413", too_large},
        {"REST, no token", "/api/v1/teams", "application/json", "", small_over, "401",
         R"({"error":"api_token","detail":"Invalid API token."})"},
        {"REST, a plain-text type", "/api/v1/teams", "text/plain", "tok-ann", small_over, "415", not_json},
        {"REST, a path that does not read", "/api/v1/users/ann/repos/pub/pulls/x/merge", "application/json", "tok-ann", small_over, "400",
         "Invalid URL: Cannot parse `x` as an integer: invalid digit found in string"},
        {"REST, all else fine", "/api/v1/teams", "application/json", "tok-ann", small_over, "413", too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Socket client(srv->port());
        std::string head = "POST " + c.target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
        if (!c.content_type.empty()) head += "content-type: " + c.content_type + "\r\n";
        if (!c.token.empty()) head += "authorization: Bearer " + c.token + "\r\n";
        client.send_text(head + "content-length: " + c.length + "\r\n\r\n");
        ASSERT_TRUE(client.closed_within(std::chrono::seconds(60))) << client.received();
        EXPECT_TRUE(client.received().starts_with("HTTP/1.1 " + c.status + " ")) << client.received();
        EXPECT_TRUE(client.received().ends_with("\r\n\r\n" + c.text)) << client.received();
    }
}

}  // namespace
