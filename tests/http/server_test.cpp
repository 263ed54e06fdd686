// The frame over a real socket: body limits, JSON and multipart bodies, streamed and event-stream
// answers, the session and CSRF cookies, blocking work.
#include <charconv>

#include "http/channel.hpp"
#include "http/csrf.hpp"
#include "http/extract.hpp"
#include "http/json_body.hpp"
#include "http/multipart.hpp"
#include "http/piece_stream.hpp"
#include "runtime/runtime.hpp"
#include "http/server.hpp"
#include "http/session.hpp"
#include "http/sse.hpp"
#include "vtest/captured_log.hpp"
#include "vtest/server_log.hpp"
#include "vtest/server_process.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <optional>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using vtest::http_request;
using vtest::HttpRequest;

http::SessionConfig session_config() {
    http::SessionConfig c;
    for (std::size_t i = 0; i < c.key.size(); ++i) c.key[i] = static_cast<std::uint8_t>(i * 7);
    return c;
}

// Two events, the second after a pause longer than the keep-alive interval. Built outside any coroutine:
// g++ 12 miscompiles capturing lambdas defined inside a coroutine body.
http::SseNext two_events() {
    auto n = std::make_shared<int>(0);
    return [n]() -> asio::awaitable<std::optional<http::SseEvent>> {
        if (*n == 2) co_return std::nullopt;
        if (*n == 1) co_await runtime::sleep_for(std::chrono::milliseconds(300));
        ++*n;
        http::SseEvent e;
        e.id = std::to_string(*n);
        e.event = "tick";
        e.data = "line1\nline2";
        co_return e;
    };
}

// Many events, each after a pause about as long as the keep-alive interval, so that answers and keep-alive
// timers often finish together.
http::SseNext many_events(int count) {
    auto n = std::make_shared<int>(0);
    return [n, count]() -> asio::awaitable<std::optional<http::SseEvent>> {
        if (*n == count) co_return std::nullopt;
        co_await runtime::sleep_for(std::chrono::microseconds(200 + 50 * (*n % 5)));
        ++*n;
        http::SseEvent e;
        e.data = std::to_string(*n);
        co_return e;
    };
}

// Producers of endless answers that have stopped, for the tests of clients that leave or stop reading.
struct StoppedProducers {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    void add() {
        {
            std::lock_guard lock(m);
            ++count;
        }
        cv.notify_all();
    }
    int current() {
        std::lock_guard lock(m);
        return count;
    }
    bool wait_for_more_than(int seen) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(120), [&] { return count > seen; });
    }
};
StoppedProducers& stopped_producers() {
    static StoppedProducers s;
    return s;
}

asio::awaitable<void> produce_endlessly(std::shared_ptr<http::BodyChannel> tx) {
    const std::string piece(64 * 1024, 'x');
    for (;;) {
        std::string next = piece;
        if (!co_await tx->send(std::move(next))) break;
    }
    stopped_producers().add();
}

// Pieces larger than a socket takes at once, alternately shared (views into one buffer that every answer
// holds) and owned: what the socket does not take at once must still follow in order, framed once.
constexpr int kLargePieces = 6;
std::string large_piece(int i) {
    static const auto buffer = [] {
        std::string b(3 * 1024 * 1024, '\0');
        for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>('a' + k % 23);
        return b;
    }();
    return i % 2 ? "owned-" + std::to_string(i) + "|" : buffer.substr(static_cast<std::size_t>(i), buffer.size() - 2 * i);
}

class LargePieces final : public http::PieceStream {
public:
    asio::awaitable<std::optional<http::Piece>> next_piece() override {
        if (i_ == kLargePieces) co_return std::nullopt;
        const int i = i_++;
        if (i % 2) co_return http::Piece(large_piece(i));
        auto held = std::make_shared<const std::string>(large_piece(i));
        const std::string_view bytes = *held;
        co_return http::Piece(std::move(held), bytes);
    }

private:
    int i_ = 0;
};

constexpr std::size_t kHugePiece = 64 * 1024 * 1024;

// Bytes that tell where in the answer they stand, so that a lost or repeated part shows.
std::string large_whole() {
    std::string text;
    while (text.size() < 16 * 1024 * 1024) text += std::to_string(text.size()) + ',';
    return text;
}

http::Router test_router() {
    http::Router r;
    r.get("/items/{name}", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, std::string(req.param("name").value_or("")));
    });
    r.get("/items/{name}/fail", [](http::Request&) -> asio::awaitable<http::Response> {
        throw std::runtime_error("the handler gave up");
        co_return http::Response(200);
    });
    r.get("/query", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto q = http::query(req);
        if (!q) co_return q.error().response();
        auto v = q->one("q");
        if (!v) co_return v.error().response();
        co_return http::Response::text(200, v->value_or(""));
    });
    r.post("/form-echo", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto form = co_await http::form_body(req);
        if (!form) co_return form.error().response();
        auto v = form->one("v");
        if (!v) co_return v.error().response();
        co_return http::Response::text(200, v->value_or(""));
    });
    r.get("/endless", [](http::Request&) -> asio::awaitable<http::Response> {
        auto [tx, body] = http::BodyChannel::create(2);
        runtime::spawn([tx]() { return produce_endlessly(tx); });
        co_return http::Response::streamed(200, "text/plain", body);
    });
    // One piece far larger than the sockets' buffers hold.
    r.get("/huge-piece", [](http::Request&) -> asio::awaitable<http::Response> {
        auto [tx, body] = http::BodyChannel::create(2);
        runtime::spawn([tx]() -> asio::awaitable<void> {
            if (!co_await tx->send(std::string(kHugePiece, 'h'))) co_return;
            co_await tx->finish();
        });
        co_return http::Response::streamed(200, "application/octet-stream", body);
    });
    r.post("/echo", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto body = co_await http::bytes_body(req);
        if (!body) co_return body.error().response();
        co_return http::Response::text(200, std::to_string(body->size()));
    });
    r.post("/echo-bytes", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto body = co_await http::bytes_body(req);
        if (!body) co_return body.error().response();
        co_return http::Response::text(200, std::move(*body));
    });
    r.post(
        "/upload-echo",
        [](http::Request& req) -> asio::awaitable<http::Response> {
            auto body = co_await http::bytes_body(req);
            if (!body) co_return body.error().response();
            co_return http::Response::text(200, std::to_string(body->size()));
        },
        http::BodyKind::Upload);
    r.post("/json", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto v = co_await http::json_body(req);
        if (!v) co_return v.error().response();
        co_return http::Response::json(200, boost::json::serialize(*v));
    });
    r.post(
        "/multipart",
        [](http::Request& req) -> asio::awaitable<http::Response> {
            auto parts = co_await http::multipart_body(req);
            if (!parts) co_return parts.error().response();
            std::string out;
            for (auto& p : *parts) {
                out += p.name + ":";
                if (p.file) {
                    std::ifstream in(p.file->path(), std::ios::binary);
                    std::string content((std::istreambuf_iterator<char>(in)), {});
                    out += "file(" + *p.filename + "," + std::to_string(content.size()) + "," + content.substr(0, 8) + ")";
                    out += p.file->path().filename().string().starts_with("voskarn-upload-") ? "tmp" : "?";
                } else {
                    out += p.text;
                }
                out += ";";
            }
            co_return http::Response::text(200, out);
        },
        http::BodyKind::Upload);
    // Small limits, answered with the status, the kind of refusal and the part it came in, if any, or the names
    // of the parts kept. "/multipart-named" reads files under "f" and text under "t" only.
    // "/multipart-open" has no limit but the route's. "/multipart-guarded" is "/multipart-named" with a guard that
    // refuses at every step once a "t" of "stop" is read, at a file ahead or a fault of the body once a "t" of
    // "held" is, and once a file is read whole after a "t" of "after a file".
    for (const std::string route : {"/multipart-limits", "/multipart-named", "/multipart-open", "/multipart-guarded"}) {
        const bool guarded = route == "/multipart-guarded";
        const bool named = route == "/multipart-named" || guarded;
        const bool open = route == "/multipart-open";
        r.post(
            route,
            [named, open, guarded](http::Request& req) -> asio::awaitable<http::Response> {
                http::MultipartOptions opts;
                if (!open) {
                    opts.max_file_part = 4;
                    opts.max_file_total = 6;
                    opts.max_files = 2;
                    opts.max_text_part = 16;
                }
                if (named) {
                    opts.names = http::PartNames{{"f"}, std::vector<std::string>{"t"}};
                    opts.filename_required = true;
                }
                if (guarded)
                    opts.guard = [](http::MultipartStep step, const http::MultipartPart*,
                                    const std::vector<http::MultipartPart>& earlier) -> std::optional<http::Rejection> {
                        std::string said;
                        for (const auto& p : earlier)
                            if (p.name == "t") said = p.text;
                        const bool file_read = step == http::MultipartStep::FileRead;
                        const bool held = said == "held" && step != http::MultipartStep::TextRead && !file_read;
                        if (said != "stop" && !held && !(said == "after a file" && file_read)) return std::nullopt;
                        const char* at = step == http::MultipartStep::TextRead    ? "text read"
                                         : step == http::MultipartStep::FileAhead ? "file ahead"
                                         : file_read                              ? "file read"
                                                                                  : "refusing";
                        return http::Rejection{403, at};
                    };
                auto parts = co_await http::multipart_body(req, opts);
                if (parts) {
                    std::string kept = "200";
                    for (const auto& p : *parts) kept += " " + p.name + (p.file ? "(file)" : "");
                    co_return http::Response::text(200, kept);
                }
                const auto& e = parts.error();
                std::string out = std::to_string(e.rejection.status) + " ";
                switch (e.fault) {
                    case http::MultipartFault::Boundary: out += "boundary"; break;
                    case http::MultipartFault::Malformed: out += "malformed"; break;
                    case http::MultipartFault::BodyLimit: out += "body limit"; break;
                    case http::MultipartFault::TextPart: out += "text part"; break;
                    case http::MultipartFault::FilePart: out += "file part"; break;
                    case http::MultipartFault::FileTotal: out += "file total"; break;
                    case http::MultipartFault::FileCount: out += "file count"; break;
                    case http::MultipartFault::FileName: out += "file name"; break;
                    case http::MultipartFault::Refused: out += "refused (" + e.rejection.message + ")"; break;
                    case http::MultipartFault::Storage: out += "storage"; break;
                }
                co_return http::Response::text(200, out + " in " + e.part.value_or("-"));
            },
            http::BodyKind::UploadForm);
    }
    r.get("/stream", [](http::Request&) -> asio::awaitable<http::Response> {
        auto [tx, body] = http::BodyChannel::create(2);
        runtime::spawn([tx]() -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i)
                if (!co_await tx->send("piece" + std::to_string(i) + "\n")) co_return;
            co_await tx->finish();
        });
        co_return http::Response::streamed(200, "text/plain", body);
    });
    // An answer held whole, far larger than what a socket takes at once.
    r.get("/large-whole", [](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response::text(200, large_whole()); });
    r.get("/large-pieces", [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::Response::streamed(200, "application/octet-stream", std::make_shared<LargePieces>());
    });
    r.get("/events", [](http::Request&) -> asio::awaitable<http::Response> {
        co_return http::sse_response(two_events(), {.keepalive = std::chrono::milliseconds(100), .keepalive_text = "keep-alive"});
    });
    r.get("/events/many", [](http::Request&) -> asio::awaitable<http::Response> {
        // The lifetime only bounds a stream that lost an event; it is far beyond what the events need.
        co_return http::sse_response(many_events(300), {.keepalive = std::chrono::microseconds(250), .lifetime = std::chrono::seconds(20)});
    });
    r.get("/session/set", [](http::Request& req) -> asio::awaitable<http::Response> {
        http::session(req)->insert("user_uuid", "u-1");
        co_return http::Response::text(200, "set");
    });
    r.get("/session/get", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, http::session(req)->get("user_uuid").value_or("signed-out"));
    });
    // A session holding one value of the length the path names.
    r.get("/session/sized/{length}", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto length = http::path_integer<std::size_t>(req, "length");
        if (!length) co_return length.error().response();
        http::session(req)->insert("note", std::string(*length, 'n'));
        co_return http::Response::text(200, "set");
    });
    r.get("/session/note-size", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, std::to_string(http::session(req)->get("note").value_or("").size()));
    });
    r.get("/session/fail", [](http::Request& req) -> asio::awaitable<http::Response> {
        http::session(req)->insert("user_uuid", "u-2");
        co_return http::Response(500);
    });
    r.get("/blocking", [](http::Request&) -> asio::awaitable<http::Response> {
        auto io_thread = std::this_thread::get_id();
        auto job = [io_thread] { return std::this_thread::get_id() != io_thread; };
        bool elsewhere = co_await runtime::run_blocking(std::move(job));
        co_return http::Response::text(200, elsewhere ? "pool" : "io");
    });
    r.layer(http::body_limit_layer(4096));
    r.layer(http::session_layer(session_config()));

    http::Router web;
    web.get("/form", [](http::Request& req) -> asio::awaitable<http::Response> {
        co_return http::Response::text(200, http::csrf_token(req)->form_value());
    });
    web.post("/form", [](http::Request& req) -> asio::awaitable<http::Response> {
        auto form = co_await http::form_body(req);
        if (!form) co_return form.error().response();
        auto token = form->one("csrf_token");
        bool ok = token && *token && http::csrf_token(req)->verify(**token);
        co_return http::Response::text(ok ? 200 : 403, ok ? "accepted" : "refused");
    });
    web.layer(http::csrf_layer(base::CsrfSettings::generate()));
    r.merge(std::move(web));
    return r;
}

class FrameServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rt = new runtime::Runtime(2, 2);
        auto l = http::Listener::bind(*rt, "127.0.0.1", 0);
        ASSERT_TRUE(l.has_value()) << l.error();
        listener = l->release();
        listener->set_write_timeout(std::chrono::seconds(2));
        listener->hide_in_logs({"/items/"});
        auto addr = *listener->local_address();
        port = std::stoi(addr.substr(addr.rfind(':') + 1));
        auto router = std::make_shared<const http::Router>(test_router());
        runtime::spawn([router]() -> asio::awaitable<void> { co_await listener->serve(router); });
    }
    static void TearDownTestSuite() {
        delete rt;
        rt = nullptr;
    }
    static runtime::Runtime* rt;
    static http::Listener* listener;
    static int port;
};
runtime::Runtime* FrameServer::rt = nullptr;
http::Listener* FrameServer::listener = nullptr;
int FrameServer::port = 0;

std::string cookie_pair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

TEST_F(FrameServer, BodyLimitsPerRouteKind) {
    // Small routes: 1 MiB exactly passes, one byte more is refused, declared or chunked, with one text.
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    EXPECT_EQ(http_request(port, {"POST", "/echo", {}, std::string(1024 * 1024, 'a')}).body, "1048576");
    auto declared = http_request(port, {"POST", "/echo", {}, std::string(1024 * 1024 + 1, 'a')});
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(declared.body, too_large);
    std::string chunked;
    for (int i = 0; i < 300; ++i) chunked += "1000\r\n" + std::string(4096, 'b') + "\r\n";
    chunked += "0\r\n\r\n";
    auto c = http_request(port, {"POST", "/echo", {{"transfer-encoding", "chunked"}}, chunked});
    EXPECT_EQ(c.status, 413);
    EXPECT_EQ(c.body, too_large);
    // Upload routes take the layer's limit (4096 here): exactly the limit passes.
    EXPECT_EQ(http_request(port, {"POST", "/upload-echo", {}, std::string(4096, 'a')}).body, "4096");
    auto upload = http_request(port, {"POST", "/upload-echo", {}, std::string(4097, 'a')});
    EXPECT_EQ(upload.status, 413);
    EXPECT_EQ(upload.body, too_large);
}

// A connection to the server on this machine's loopback, or -1.
// With a receive buffer given, a small one, whatever the client is sent goes out in parts.
int connect_loopback(int port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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

// The port the client's end of a connection got.
int local_port(int fd) {
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) return -1;
    return ntohs(addr.sin_port);
}

// Sends only the head of a request that declares a body, and reads the answer without sending the body.
std::string answer_to_head_only(int port, const std::string& head) {
    int fd = connect_loopback(port);
    if (fd < 0) return "connect to port " + std::to_string(port) + " failed: " + std::strerror(errno);
    timeval bound{60, 0};  // a server that waits for the body would hold the connection open; fail, not hang
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find("\r\n\r\n") != std::string::npos) break;
    }
    ::close(fd);
    return got;
}

TEST_F(FrameServer, OversizedDeclaredBodyIsRefusedBeforeItIsSent) {
    for (const char* target : {"/echo", "/upload-echo"}) {
        auto got = answer_to_head_only(port, std::string("POST ") + target + " HTTP/1.1\r\nhost: x\r\ncontent-length: 104857600\r\n\r\n");
        EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << target << ": " << got;
    }
}

// Sends `parts` on one connection, each after a short pause, and reads until the server closes it.
std::string exchange(int port, const std::vector<std::string>& parts) {
    int fd = connect_loopback(port);
    if (fd < 0) return "connect to port " + std::to_string(port) + " failed: " + std::strerror(errno);
    timeval bound{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    for (const auto& part : parts) {
        ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string got;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

// The trace of a request whose body the client holds back: its request line is written as soon as its head is
// read, its answer line only once it was answered, so a log that ends meanwhile shows a request left waiting.
TEST_F(FrameServer, TheTraceShowsARequestUntilItIsAnswered) {
    vtest::CapturedLog log(vtest::CapturedLog::kWithTarget);
    const auto traced = [&log](std::string_view what) {
        std::vector<std::string> found;
        for (const auto& line : log.lines())
            if (line.starts_with("debug voskarn::http::server " + std::string(what) + " method=POST path=/echo ")) found.push_back(line);
        return found;
    };
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const std::string head = "POST /echo?secret=1 HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\nconnection: close\r\n\r\nabc";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // The server took the head in and waits for the rest of the body.
    for (int i = 0; i < 6000 && traced("request").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(traced("request").size(), 1u) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(traced("request")[0].ends_with(" peer=127.0.0.1:" + std::to_string(local_port(fd)))) << traced("request")[0];
    EXPECT_TRUE(traced("answered").empty()) << ::testing::PrintToString(log.lines());

    ::send(fd, "defghij", 7, MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_TRUE(got.ends_with("\r\n\r\n10")) << got;
    for (int i = 0; i < 6000 && traced("answered").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(traced("answered").size(), 1u) << ::testing::PrintToString(log.lines());
    // The path alone: a query may carry what a log must not keep.
    EXPECT_TRUE(vtest::fits(traced("answered")[0], "debug voskarn::http::server answered method=POST path=/echo status=200 ms=* sent=true"))
        << traced("answered")[0];

    // A path below a hidden prefix is traced as the prefix alone.
    EXPECT_EQ(http_request(port, {"GET", "/items/credential-7", {}, ""}).status, 200);
    std::vector<std::string> hidden;
    for (int i = 0; i < 6000 && hidden.size() < 2; ++i) {
        hidden.clear();
        for (const auto& line : log.lines())
            if (line.find("method=GET path=/items/") != std::string::npos) hidden.push_back(line);
        if (hidden.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(hidden.size(), 2u) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(hidden[0].starts_with("debug voskarn::http::server request method=GET path=/items/* peer=")) << hidden[0];
    EXPECT_TRUE(hidden[1].starts_with("debug voskarn::http::server answered method=GET path=/items/* status=200 ")) << hidden[1];
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("credential-7"), std::string::npos) << line;
}

TEST_F(FrameServer, AFailedHandlersLineNamesItsTargetUnlessItIsHidden) {
    vtest::CapturedLog log(vtest::CapturedLog::kWithTarget);
    const auto failed_lines = [&log] {
        std::vector<std::string> found;
        for (const auto& line : log.lines())
            if (line.starts_with("error voskarn::http::server request handler failed ")) found.push_back(line);
        return found;
    };
    EXPECT_EQ(http_request(port, {"GET", "/items/credential-8/fail?next=%2F", {}, ""}).status, 500);
    EXPECT_EQ(http_request(port, {"GET", "/query?q=ordinary", {}, ""}).status, 200);
    ASSERT_EQ(failed_lines(), std::vector<std::string>{
                                  "error voskarn::http::server request handler failed method=GET uri=/items/* error=the handler gave up"});
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("credential-8"), std::string::npos) << line;
}

TEST_F(FrameServer, AConnectionIsKeptAsTheRequestAsks) {
    // A second request follows the first in the same send and asks to close: it is answered only when the
    // connection was kept after the first.
    struct Case {
        std::string version, connection;
        bool kept;
        std::string answer_field;  // the connection field of the first answer
    };
    const Case cases[] = {
        {"HTTP/1.1", "", true, ""},
        {"HTTP/1.1", "keep-alive", true, ""},
        {"HTTP/1.1", "close", false, "Connection: close\r\n"},
        {"HTTP/1.1", "Close", false, "Connection: close\r\n"},
        {"HTTP/1.1", "keep-alive, close", false, "Connection: close\r\n"},
        {"HTTP/1.0", "", false, ""},
        {"HTTP/1.0", "keep-alive", true, "Connection: keep-alive\r\n"},
        {"HTTP/1.0", "Keep-Alive", true, "Connection: keep-alive\r\n"},
        {"HTTP/1.0", "close", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " connection: " + c.connection);
        const std::string first = "GET /items/first " + c.version + "\r\nhost: x\r\n" +
                                  (c.connection.empty() ? "" : "connection: " + c.connection + "\r\n") + "\r\n";
        const std::string got = exchange(port, {first + "GET /items/second HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"});
        const auto second = got.find("HTTP/1.1 200 OK\r\n", 1);
        const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
        EXPECT_EQ(got.rfind(c.version + " 200 OK\r\n", 0), 0u) << got;
        EXPECT_NE(got.find("\r\n\r\nfirst"), std::string::npos) << got;
        EXPECT_EQ(second != std::string::npos, c.kept) << got;
        EXPECT_EQ(got.find("\r\n\r\nsecond") != std::string::npos, c.kept) << got;
        if (c.answer_field.empty()) EXPECT_EQ(head.find("Connection:"), std::string::npos) << head;
        else EXPECT_NE(head.find(c.answer_field), std::string::npos) << head;
    }
}

// Bytes with no period that a short cycle could fake.
std::string varied(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return out;
}

TEST_F(FrameServer, BodiesArriveWholeHoweverTheyCome) {
    // Declared lengths around the pieces the body is read in, and chunked bodies of one and many chunks.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
                          std::size_t{70000}}) {
        const std::string body = varied(n);
        auto r = http_request(port, {"POST", "/echo-bytes", {}, body});
        EXPECT_EQ(r.status, 200) << n;
        EXPECT_TRUE(r.body == body) << n << " bytes came back as " << r.body.size();
    }
    for (std::size_t pieces : {std::size_t{1}, std::size_t{40}}) {
        std::string chunked, want;
        for (std::size_t i = 0; i < pieces; ++i) {
            const std::string piece = varied(1000 + i);
            want += piece;
            chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        }
        chunked += "0\r\n\r\n";
        auto r = http_request(port, {"POST", "/echo-bytes", {{"transfer-encoding", "chunked"}}, chunked});
        EXPECT_TRUE(r.body == want) << pieces << " chunks came back as " << r.body.size();
    }
    // Two requests in one send (the first one's body must end where the second begins), then a body whose second
    // half comes after a pause.
    const std::string head = "POST /echo-bytes HTTP/1.1\r\nhost: x\r\ncontent-length: ";
    const std::string first = varied(30), second = varied(20000), third = varied(5000);
    auto pipelined = exchange(port, {head + "30\r\n\r\n" + first + head + "20000\r\n\r\n" + second + head +
                                         "5000\r\nconnection: close\r\n\r\n" + third.substr(0, 2500),
                                     third.substr(2500)});
    const auto at_first = pipelined.find("\r\n\r\n" + first + "HTTP/1.1 200 ");
    const auto at_second = pipelined.find("\r\n\r\n" + second + "HTTP/1.1 200 ");
    EXPECT_NE(at_first, std::string::npos) << pipelined.substr(0, 200);
    EXPECT_NE(at_second, std::string::npos);
    EXPECT_LT(at_first, at_second);
    EXPECT_TRUE(pipelined.ends_with("\r\n\r\n" + third)) << pipelined.size();
    EXPECT_EQ(pipelined.find("HTTP/1.1 4"), std::string::npos);
}

TEST_F(FrameServer, OversizedTrailersEndOnlyTheirRequest) {
    // A field longer than the parser's records can hold, a field far longer, and a trailer section of many
    // fields that would fill the memory.
    std::string many;
    for (int i = 0; i < 40; ++i) many += "x-f" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
    const std::string trailers[] = {"x-big: " + std::string(65534, 'a') + "\r\n", "x-big: " + std::string(300000, 'a') + "\r\n", many};
    for (const auto& trailer : trailers) {
        for (const char* target : {"/echo", "/nowhere"}) {
            auto got = answer_to_head_only(port, std::string("POST ") + target +
                                                     " HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n"
                                                     "1\r\na\r\n0\r\n" +
                                                     trailer + "\r\n");
            if (std::string(target) == "/echo") { EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got.substr(0, 80); }
            EXPECT_EQ(http_request(port, {"POST", "/echo", {}, "abc"}).body, "3") << target;
        }
    }
    auto header = answer_to_head_only(port, "GET /echo HTTP/1.1\r\nhost: x\r\nx-big: " + std::string(70000, 'a') + "\r\n\r\n");
    EXPECT_EQ(header.rfind("HTTP/1.1 431 ", 0), 0u) << header.substr(0, 80);
}

TEST_F(FrameServer, HeadsTooLargeAreRefusedWithTheirStatusAndText) {
    // The request line alone over the limit is 414, header fields that bring the head over it 431; the whole
    // answer reaches the client, which sent more than the server read, before the connection ends.
    struct Case {
        std::string request;
        std::string status_line;
        std::string text;
    };
    const std::string pad(70000, 'x');
    const std::vector<Case> cases = {
        {"GET /echo?q=" + pad + " HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 414 ", "The request line is longer than 65536 bytes."},
        {"GET /" + pad + " HTTP/1.1\r\nhost: x\r\n\r\n", "HTTP/1.1 414 ", "The request line is longer than 65536 bytes."},
        {"GET /echo HTTP/1.1\r\nhost: x\r\nx-pad: " + pad + "\r\n\r\n", "HTTP/1.1 431 ",
         "The request's header fields are larger than 65536 bytes."},
        {"GET /echo?q=" + std::string(60000, 'x') + " HTTP/1.1\r\nhost: x\r\nx-pad: " + std::string(6000, 'y') + "\r\n\r\n",
         "HTTP/1.1 431 ", "The request's header fields are larger than 65536 bytes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status_line + c.request.substr(0, 40));
        const std::string got = exchange(port, {c.request});
        EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got.substr(0, 200);
        EXPECT_NE(got.find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos) << got.substr(0, 300);
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << got.substr(0, 300);
        EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.text)) << got.substr(0, 300);
    }
    // A head just within the limit is read and answered.
    EXPECT_EQ(http_request(port, {"POST", "/echo?q=" + std::string(60000, 'x'), {}, "abc"}).body, "3");
}

TEST_F(FrameServer, UnreadableTextIsBadInput) {
    const std::string json_type = "application/json", form_type = "application/x-www-form-urlencoded";
    const std::string multipart_type = "multipart/form-data; boundary=B";
    auto text_part = [](const std::string& value) {
        return "--B\r\ncontent-disposition: form-data; name=\"t\"\r\n\r\n" + value + "\r\n--B--\r\n";
    };
    // A file part declaring `type`; its media type is input like any other.
    auto typed_file = [](const std::string& type) {
        return "--B\r\ncontent-disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\ncontent-type: " + type +
               "\r\n\r\nhello\r\n--B--\r\n";
    };
    const std::string bad_body = "Error parsing `multipart/form-data` request", kept = "f:file(a.txt,5,hello)tmp;";
    struct Case {
        std::string method, target, content_type, body;
        int status;
        std::string text;  // the answer begins with it
    };
    const Case cases[] = {
        {"GET", "/items/caf%C3%A9", "", "", 200, "caf\xC3\xA9"},
        {"GET", "/items/a%00b", "", "", 400, "Invalid URL: Cannot parse `a%00b` to a `String`"},
        {"GET", "/items/%C3%28", "", "", 400, "Invalid URL: Cannot parse `%C3%28` to a `String`"},
        {"GET", "/items/%ED%A0%80", "", "", 400, "Invalid URL"},  // an encoded surrogate
        {"GET", "/query?q=caf%C3%A9", "", "", 200, "caf\xC3\xA9"},
        {"GET", "/query?q=a%00b", "", "", 400, "Failed to deserialize query string: "},
        {"GET", "/query?q=%FF", "", "", 400, "Failed to deserialize query string: "},
        {"GET", "/query?other=%00&q=x", "", "", 400, "Failed to deserialize query string: "},
        {"POST", "/form-echo", form_type, "v=caf%C3%A9", 200, "caf\xC3\xA9"},
        {"POST", "/form-echo", form_type, "v=a%00b", 422, "Failed to deserialize form body: "},
        {"POST", "/form-echo", form_type, "v=%C3", 422, "Failed to deserialize form body: "},
        {"POST", "/json", json_type, R"({"a":"x\u0000y"})", 400, "Failed to parse the request body as JSON: NUL character"},
        {"POST", "/json", json_type, R"({"a\u0000":1})", 400, "Failed to parse the request body as JSON: NUL character"},
        {"POST", "/json", json_type, "{\"a\":\"\xC3\x28\"}", 400, "Failed to parse the request body as JSON: "},
        {"POST", "/multipart", multipart_type, text_part("plain"), 200, "t:plain;"},
        {"POST", "/multipart", multipart_type, text_part(std::string("a\0b", 3)), 400, "Error parsing `multipart/form-data` request"},
        {"POST", "/multipart", multipart_type, text_part("\xFF"), 400, "Error parsing `multipart/form-data` request"},
        {"POST", "/multipart", multipart_type, typed_file("text/plain; charset=utf-8"), 200, "f:file(a.txt,5,hello)tmp;"},
        // A part's declared type is text like any other: NUL or bytes that are not UTF-8 end the body; any other
        // text is the caller's to judge, a media type or not.
        {"POST", "/multipart", multipart_type, typed_file(std::string("text/pl\0in", 10)), 400, bad_body},
        {"POST", "/multipart", multipart_type, typed_file("text/pl\xFFin"), 400, bad_body},
        {"POST", "/multipart", multipart_type, typed_file("text/plain\x01"), 200, kept},
        {"POST", "/multipart", multipart_type, typed_file("text/pl\xC3\xA4in"), 200, kept},
        {"POST", "/multipart", multipart_type, typed_file("textplain"), 200, kept},
        {"POST", "/multipart", multipart_type, typed_file("text/" + std::string(251, 'x')), 200, kept},
        {"POST", "/multipart", multipart_type, typed_file(";charset=x"), 200, kept},
    };
    for (const auto& c : cases) {
        HttpRequest req{c.method, c.target, {}, c.body};
        if (!c.content_type.empty()) req.headers.emplace_back("content-type", c.content_type);
        auto r = http_request(port, req);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(r.body.rfind(c.text, 0), 0u) << c.target << " " << c.body << " -> " << r.body;
    }
}

TEST_F(FrameServer, MultipartTellsWhichOfItsLimitsEndedTheBodyAndWhere) {
    auto file = [](const std::string& content, const std::string& type = "", const std::string& name = "f") {
        return "--B\r\ncontent-disposition: form-data; name=\"" + name + "\"; filename=\"a\"\r\n" +
               (type.empty() ? "" : "content-type: " + type + "\r\n") + "\r\n" + content + "\r\n";
    };
    auto text = [](const std::string& name, const std::string& value) {
        return "--B\r\ncontent-disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    const std::string end = "--B--\r\n";
    const std::string long_text(17, 'x');
    struct Case {
        std::string what, target, body, answer;
    };
    const Case cases[] = {
        {"within every limit", "/multipart-limits", file("abcd") + file("ab") + text("t", "hello") + end, "200 f(file) f(file) t"},
        {"a file part over its limit", "/multipart-limits", file("abcde") + end, "413 file part in f"},
        {"the file parts together over theirs", "/multipart-limits", file("abcd") + file("abc") + end, "413 file total in f"},
        {"one file part too many", "/multipart-limits", file("a") + file("b") + file("c") + end, "400 file count in f"},
        {"a part's type that is no text", "/multipart-limits", file("a", "text/pl\xffin") + end, "400 malformed in -"},
        {"a text part over its limit", "/multipart-limits", text("t", long_text) + end, "400 text part in t"},
        {"a broken body inside a part", "/multipart-limits", file("abcd").substr(0, file("abcd").size() - 3), "400 malformed in f"},
        {"a broken body between parts", "/multipart-limits", file("abcd") + "--B\r\n\r\n", "400 malformed in -"},
        // By name: parts of other names (files or not) pass unread and count toward no limit.
        {"others pass unread", "/multipart-named",
         file("abcdefgh", "", "junk") + file("a") + text("x", long_text) + file("abcdefgh", "", "F") + file("b") + text("t", "v") + end,
         "200 f(file) f(file) t"},
        {"a listed text part with a filename is text", "/multipart-named", file("abc", "", "t") + end, "200 t"},
        {"a file part without a filename, when its headers are read", "/multipart-named",
         text("f", "nameless") + file(std::string(9, 'z')) + end, "400 file name in f"},
        {"the count of listed file parts only", "/multipart-named", file("a") + file("b", "", "g") + file("c") + file("d") + end,
         "400 file count in f"},
        // The route's guard, asked with the parts read so far, comes before the reader's own refusals and the rest
        // of the body.
        {"a guard that passes", "/multipart-guarded", text("t", "go") + file("ab") + end, "200 t f(file)"},
        {"a guard refusing once a text part is read", "/multipart-guarded",
         text("t", "stop") + text("f", "nameless") + file(std::string(9, 'z')) + end, "403 refused (text read) in -"},
        {"a guard refusing a file ahead before its own checks", "/multipart-guarded", text("t", "held") + text("f", "nameless") + end,
         "403 refused (file ahead) in f"},
        {"a guard refusing before a text part over its limit", "/multipart-guarded", text("t", "held") + text("t", long_text) + end,
         "403 refused (refusing) in t"},
        {"a guard refusing before a broken body", "/multipart-guarded", text("t", "held") + "--B\r\n\r\n", "403 refused (refusing) in -"},
        {"a fault before the guard has cause", "/multipart-guarded", text("f", "nameless") + text("t", "stop") + end, "400 file name in f"},
        // Once a file part is read whole, before the next part and its faults.
        {"a guard refusing once a file is read", "/multipart-guarded", text("t", "after a file") + file("ab") + file("abcde") + end,
         "403 refused (file read) in -"},
        {"a guard asked at a file read only once it is whole", "/multipart-guarded", text("t", "after a file") + file("abcde") + end,
         "413 file part in f"},
    };
    for (const auto& c : cases) {
        auto r = http_request(port, {"POST", c.target, {{"content-type", "multipart/form-data; boundary=B"}}, c.body});
        EXPECT_EQ(r.body, c.answer) << c.what;
    }
    // The route's own body limit (the layer's 4096), met inside a part and between parts: an UploadForm route
    // words it itself, whether the body declares its length (read until it passes the limit) or comes chunked.
    const std::string over(5000, 'o');
    auto limited = [&](bool chunked_body, const std::string& body, const std::string& route) {
        if (!chunked_body) return http_request(port, {"POST", route, {{"content-type", "multipart/form-data; boundary=B"}}, body}).body;
        std::string chunked;
        for (std::size_t at = 0; at < body.size(); at += 1000) {
            const std::string piece = body.substr(at, 1000);
            char hex[16];
            const auto end = std::to_chars(hex, hex + sizeof hex, piece.size(), 16).ptr;
            chunked += std::string(hex, end) + "\r\n" + piece + "\r\n";
        }
        chunked += "0\r\n\r\n";
        return http_request(
                   port, {"POST", route, {{"content-type", "multipart/form-data; boundary=B"}, {"transfer-encoding", "chunked"}}, chunked})
            .body;
    };
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "declared length");
        EXPECT_EQ(limited(chunked, text("t", over), "/multipart-open"), "413 body limit in t");
        EXPECT_EQ(limited(chunked, text("t", "v") + "--B\r\ncontent-disposition: form-data; name=\"t\"" + over, "/multipart-open"),
                  "413 body limit in -");
        EXPECT_EQ(limited(chunked, text("x", over), "/multipart-named"), "413 body limit in -") << "a part passed over is no part read";
        EXPECT_EQ(limited(chunked, text("t", over), "/multipart-limits"), "400 text part in t") << "the part's own limit comes first";
    }
}

// Connects and sends `head`; the socket stays open, unread, until the caller closes it.
int send_only(int port, const std::string& head) {
    int fd = connect_loopback(port);
    if (fd < 0) return -1;
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
}

TEST_F(FrameServer, AnswerStopsWhenTheClientLeavesOrStopsReading) {
    const std::string get = "GET /endless HTTP/1.1\r\nhost: x\r\n\r\n";
    auto& stopped = stopped_producers();
    // A client that reads a little and goes away.
    int seen = stopped.current();
    int fd = send_only(port, get);
    ASSERT_GE(fd, 0);
    char buf[65536];
    std::size_t taken = 0;
    while (taken < 200000) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        taken += static_cast<std::size_t>(n);
    }
    ::close(fd);
    EXPECT_TRUE(stopped.wait_for_more_than(seen)) << "the producer still waits after the client left";
    // A client that stays connected and reads nothing: the write timeout ends the answer.
    seen = stopped.current();
    fd = send_only(port, get);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(stopped.wait_for_more_than(seen)) << "the producer still waits on a client that reads nothing";
    ::close(fd);
}

TEST_F(FrameServer, ClientReadingALargePieceSlowlyKeepsItsAnswer) {
    // The write timeout (2 s here) bounds a wait without progress: a client that keeps reading, far slower than
    // one piece per timeout, still gets the whole answer.
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    timeval bound{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const std::string get = "GET /huge-piece HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::size_t got = 0;
    std::string tail;
    char buf[65536];
    auto take = [&](std::size_t most) {
        std::size_t taken = 0;
        while (taken < most) {
            ssize_t n = ::recv(fd, buf, std::min(sizeof buf, most - taken), 0);
            if (n <= 0) return false;
            taken += static_cast<std::size_t>(n);
            got += static_cast<std::size_t>(n);
            tail.append(buf, static_cast<std::size_t>(n));
            if (tail.size() > 16) tail.erase(0, tail.size() - 16);
        }
        return true;
    };
    // 2 MB a second for 4 s: the piece would take 32 s.
    const auto slow_until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < slow_until) {
        ASSERT_TRUE(take(200 * 1024)) << "the answer ended after " << got << " bytes";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (take(sizeof buf)) {}
    ::close(fd);
    EXPECT_GT(got, kHugePiece);
    EXPECT_TRUE(tail.ends_with("\r\n0\r\n\r\n")) << "the answer was cut after " << got << " bytes";
}

TEST_F(FrameServer, JsonBodies) {
    struct Case {
        std::string content_type, body;
        int status;
        std::string text;
    };
    const Case cases[] = {
        {"application/json", R"({"a":1,"b":{"c":[1,2]}})", 200, R"({"a":1,"b":{"c":[1,2]}})"},
        {"application/merge-patch+json; charset=utf-8", R"({"a":1})", 200, R"({"a":1})"},
        {"application/json", R"({"a":1,"a":2})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `a`"},
        {"application/json", R"({"x":{"k":1,"k":1}})", 422, "duplicate field `k`"},
        {"application/json", R"([{"k":1},{"k":2}])", 200, R"([{"k":1},{"k":2}])"},
        {"application/json", R"({"a":)", 400, "Failed to parse the request body as JSON: "},
        {"text/plain", R"({})", 415, "Expected request with `Content-Type: application/json`"},
    };
    for (const auto& c : cases) {
        auto r = http_request(port, {"POST", "/json", {{"content-type", c.content_type}}, c.body});
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << c.body << " -> " << r.body;
    }
}

TEST_F(FrameServer, MultipartFilePartsGoToTemporaryFiles) {
    std::string file(3000, 'z');
    file.replace(0, 8, "\r\n--notb");  // looks like a delimiter start but is not one
    std::string body =
        "preamble\r\n--XyZ\r\ncontent-disposition: form-data; name=\"description\"\r\n\r\nhello world\r\n"
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\ncontent-type: application/octet-stream\r\n\r\n" +
        file + "\r\n--XyZ--\r\n";
    auto r = http_request(port, {"POST", "/multipart", {{"content-type", "multipart/form-data; boundary=XyZ"}}, body});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "description:hello world;file:file(a.bin,3000,\r\n--notb)tmp;");
    auto bad = http_request(port, {"POST", "/multipart", {{"content-type", "multipart/form-data"}}, body});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid `boundary` for `multipart/form-data` request");
    auto cut = http_request(port, {"POST", "/multipart", {{"content-type", "multipart/form-data; boundary=XyZ"}}, body.substr(0, 200)});
    EXPECT_EQ(cut.status, 400);
    EXPECT_EQ(cut.body, "Error parsing `multipart/form-data` request");
}

TEST_F(FrameServer, StreamedBodyArrivesWhole) {
    auto r = http_request(port, {"GET", "/stream", {}, ""});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("transfer-encoding").value_or(""), "chunked");
    std::string want;
    for (int i = 0; i < 50; ++i) want += "piece" + std::to_string(i) + "\n";
    EXPECT_EQ(r.body, want);
}

TEST_F(FrameServer, PiecesTheSocketCannotTakeAtOnceArriveWholeAndInOrder) {
    // A client with a small receive buffer that reads in small steps: every large piece goes out in parts.
    const int fd = connect_loopback(port, 4096);
    ASSERT_GE(fd, 0);
    const std::string get = "GET /large-pieces HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::string raw;
    char buf[1024];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);

    const auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw.substr(0, 200);
    auto head = raw.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_NE(head.find("transfer-encoding: chunked"), std::string::npos) << head;
    // Each piece is one chunk: its size in hex, its bytes, CRLF; then the last chunk.
    std::size_t at = head_end + 4;
    for (int i = 0; i < kLargePieces; ++i) {
        const auto want = large_piece(i);
        const auto line_end = raw.find("\r\n", at);
        ASSERT_NE(line_end, std::string::npos) << "piece " << i;
        EXPECT_EQ(std::stoul(raw.substr(at, line_end - at), nullptr, 16), want.size()) << "piece " << i;
        ASSERT_TRUE(raw.compare(line_end + 2, want.size(), want) == 0) << "piece " << i << " differs";
        at = line_end + 2 + want.size();
        ASSERT_EQ(raw.substr(at, 2), "\r\n") << "piece " << i;
        at += 2;
    }
    EXPECT_EQ(raw.substr(at), "0\r\n\r\n");
}

TEST_F(FrameServer, AWholeAnswerTheSocketCannotTakeAtOnceArrivesWholeAndTheConnectionServesOn) {
    // A client with a small receive buffer that reads in small steps, twice on one connection.
    const int fd = connect_loopback(port, 4096);
    ASSERT_GE(fd, 0);
    const std::string want = large_whole();
    std::string raw;
    char buf[1024];
    for (const char* connection : {"keep-alive", "close"}) {
        SCOPED_TRACE(connection);
        const std::string get = std::string("GET /large-whole HTTP/1.1\r\nhost: x\r\nconnection: ") + connection + "\r\n\r\n";
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
        std::size_t head_end = std::string::npos;
        std::size_t length = 0;
        for (ssize_t n;
             (head_end == std::string::npos || raw.size() < head_end + 4 + length) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            raw.append(buf, static_cast<std::size_t>(n));
            if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
                const auto at = raw.find("Content-Length: ");
                ASSERT_LT(at, head_end) << raw.substr(0, head_end);
                length = std::stoul(raw.substr(at + 16));
            }
        }
        ASSERT_NE(head_end, std::string::npos) << raw.substr(0, 200);
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, head_end);
        ASSERT_EQ(length, want.size());
        ASSERT_EQ(raw.size(), head_end + 4 + length) << "bytes beyond the answer";
        EXPECT_TRUE(raw.compare(head_end + 4, length, want) == 0) << "the body differs";
        raw.clear();
    }
    // After the answer to "close", the server closes the connection.
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
}

TEST_F(FrameServer, EventStreamWithKeepAlive) {
    auto r = http_request(port, {"GET", "/events", {}, ""});
    EXPECT_EQ(r.header("content-type").value_or(""), "text/event-stream");
    EXPECT_EQ(r.header("cache-control").value_or(""), "no-cache");
    EXPECT_EQ(r.header("x-accel-buffering").value_or(""), "no");
    const std::string first = "event: tick\ndata: line1\ndata: line2\nid: 1\n\n";
    const std::string second = "event: tick\ndata: line1\ndata: line2\nid: 2\n\n";
    ASSERT_EQ(r.body.rfind(first, 0), 0u) << r.body;
    // The quiet spell produced keep-alive comments, and the event that was pending still came.
    EXPECT_NE(r.body.find(": keep-alive\n\n"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.substr(r.body.size() - second.size()), second);
}

TEST_F(FrameServer, EventStreamLosesNoEventToAKeepAlive) {
    auto r = http_request(port, {"GET", "/events/many", {}, ""});
    std::string data;
    for (std::size_t i = 0; (i = r.body.find("data: ", i)) != std::string::npos; i += 6)
        data += r.body.substr(i + 6, r.body.find('\n', i) - i - 6) + ",";
    std::string expected;
    for (int i = 1; i <= 300; ++i) expected += std::to_string(i) + ",";
    EXPECT_EQ(data, expected);
}

TEST_F(FrameServer, SessionRoundTripAndTampering) {
    auto set = http_request(port, {"GET", "/session/set", {}, ""});
    auto cookies = set.headers_named("set-cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_NE(cookies[0].find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookies[0].find("SameSite=Lax"), std::string::npos);
    EXPECT_NE(cookies[0].find("Path=/"), std::string::npos);
    std::string pair = cookie_pair(cookies[0]);
    // The value is encrypted: the user id does not show.
    EXPECT_EQ(pair.find("u-1"), std::string::npos);
    auto get = http_request(port, {"GET", "/session/get", {{"cookie", "other=1; " + pair}}, ""});
    EXPECT_EQ(get.body, "u-1");
    EXPECT_TRUE(get.headers_named("set-cookie").empty());  // unchanged: not written back

    std::string tampered = pair;
    char& c = tampered[tampered.size() / 2 + 4];
    c = c == 'A' ? 'B' : 'A';
    auto t = http_request(port, {"GET", "/session/get", {{"cookie", tampered}}, ""});
    EXPECT_EQ(t.body, "signed-out");
    ASSERT_EQ(t.headers_named("set-cookie").size(), 1u);
    EXPECT_NE(t.headers_named("set-cookie")[0].find("Max-Age=0"), std::string::npos);

    // A 5xx answer saves nothing.
    auto fail = http_request(port, {"GET", "/session/fail", {}, ""});
    EXPECT_EQ(fail.status, 500);
    EXPECT_TRUE(fail.headers_named("set-cookie").empty());
}

// A session cookie is at most 4096 bytes: one of exactly that size is written and read back; the next larger
// one is not saved, and that is logged at error.
TEST_F(FrameServer, ASessionPastTheCookiesBoundIsNotSavedAndIsLogged) {
    // The longest note whose sealed session is `size` bytes of cookie value.
    const auto note_for = [](std::size_t size) -> std::optional<std::size_t> {
        std::optional<std::size_t> longest;
        for (std::size_t n = 0; n <= size; ++n) {
            http::Session s;
            s.insert("note", std::string(n, 'n'));
            const auto sealed = http::seal_session(session_config(), s).size();
            if (sealed > size) break;
            if (sealed == size) longest = n;
        }
        return longest;
    };
    const auto at_bound = note_for(http::kMaxSessionCookie);
    ASSERT_TRUE(at_bound.has_value());
    vtest::CapturedLog log;
    auto set = http_request(port, {"GET", "/session/sized/" + std::to_string(*at_bound), {}, ""});
    auto cookies = set.headers_named("set-cookie");
    ASSERT_EQ(cookies.size(), 1u);
    const std::string pair = cookie_pair(cookies[0]);
    EXPECT_EQ(pair.size(), std::string("session=").size() + http::kMaxSessionCookie);
    EXPECT_EQ(http_request(port, {"GET", "/session/note-size", {{"cookie", pair}}, ""}).body, std::to_string(*at_bound));
    for (const auto& line : log.lines()) EXPECT_FALSE(line.starts_with("error")) << line;

    // One more byte of note makes the next size of cookie value the sealing gives.
    http::Session past;
    past.insert("note", std::string(*at_bound + 1, 'n'));
    const auto past_size = http::seal_session(session_config(), past).size();
    ASSERT_GT(past_size, http::kMaxSessionCookie);
    auto refused = http_request(port, {"GET", "/session/sized/" + std::to_string(*at_bound + 1), {}, ""});
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(refused.headers_named("set-cookie").empty());
    bool logged = false;
    for (const auto& line : log.lines())
        logged = logged || (line.starts_with("error ") && line.find("session cookie too large, session not saved size=" +
                                                                    std::to_string(past_size)) != std::string::npos);
    EXPECT_TRUE(logged) << ::testing::PrintToString(log.lines());
    // The session sent along stays as it was.
    auto kept = http_request(port, {"GET", "/session/sized/" + std::to_string(*at_bound + 1), {{"cookie", pair}}, ""});
    EXPECT_TRUE(kept.headers_named("set-cookie").empty());
    EXPECT_EQ(http_request(port, {"GET", "/session/note-size", {{"cookie", pair}}, ""}).body, std::to_string(*at_bound));
}

TEST_F(FrameServer, CsrfTokenCookieAndFormCheck) {
    auto page = http_request(port, {"GET", "/form", {}, ""});
    auto cookies = page.headers_named("set-cookie");
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0].rfind("Csrf_Token=", 0), 0u);
    EXPECT_NE(cookies[0].find("Expires="), std::string::npos);
    std::string pair = cookie_pair(cookies[0]);
    std::string token = page.body;
    auto form = [&](std::string cookie, std::string value) {
        std::vector<std::pair<std::string, std::string>> h{{"content-type", "application/x-www-form-urlencoded"}};
        if (!cookie.empty()) h.emplace_back("cookie", cookie);
        return http_request(port, {"POST", "/form", h, "csrf_token=" + value}).status;
    };
    EXPECT_EQ(form(pair, token), 200);
    // One hex digit changed (the token is random: its first digit may already be "0").
    EXPECT_EQ(form(pair, (token[0] == '0' ? "1" : "0") + token.substr(1)), 403);
    EXPECT_EQ(form("", token), 403);  // no cookie: a new token, which the old form value does not match
    auto again = http_request(port, {"GET", "/form", {{"cookie", pair}}, ""});
    EXPECT_EQ(again.body, token);
    EXPECT_TRUE(again.headers_named("set-cookie").empty());
}

TEST_F(FrameServer, BlockingWorkLeavesTheIoThread) { EXPECT_EQ(http_request(port, {"GET", "/blocking", {}, ""}).body, "pool"); }

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Hundreds of connections open at once, each answered while the others stay open (the listener makes the event
// loop's socket records ahead in runs, holding spare descriptors for a moment): every one is answered, and once
// the clients close them the process holds no more descriptors than before.
TEST_F(FrameServer, ManyConnectionsAtOnceAreAnsweredAndLeaveNoDescriptorBehind) {
    const std::size_t before = open_descriptors();
    constexpr int kConnections = 300;
    std::vector<int> fds;
    int answered = 0;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = connect_loopback(port);
        ASSERT_GE(fd, 0) << "connection " << i;
        fds.push_back(fd);
        timeval bound{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        const std::string ask = "GET /items/n" + std::to_string(i) + " HTTP/1.1\r\nhost: a\r\n\r\n";
        ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        std::string got;
        char buf[512];
        const std::string body = "n" + std::to_string(i);
        while (got.find("\r\n\r\n" + body) == std::string::npos) {
            const auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.rfind("HTTP/1.1 200", 0) == 0 && got.find("\r\n\r\n" + body) != std::string::npos) ++answered;
    }
    EXPECT_EQ(answered, kConnections);
    for (int fd : fds) ::close(fd);
    // The server closes its ends as it sees the clients leave.
    std::size_t after = open_descriptors();
    for (int i = 0; i < 200 && after > before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        after = open_descriptors();
    }
    EXPECT_LE(after, before);
}

}  // namespace

namespace {

TEST(Listener, BoundAddressShowsTheAssignedPortAndBracketsIpv6) {
    runtime::Runtime rt(1, 1);
    auto v4 = http::Listener::bind(rt, "127.0.0.1", 0);
    ASSERT_TRUE(v4.has_value()) << v4.error();
    auto a4 = (*v4)->local_address();
    ASSERT_TRUE(a4.has_value());
    ASSERT_EQ(a4->rfind("127.0.0.1:", 0), 0u) << *a4;
    EXPECT_GT(std::stoi(a4->substr(10)), 0) << *a4;
    // The same port again is refused with the system's text while the first holds it.
    auto busy = http::Listener::bind(rt, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(a4->substr(10))));
    ASSERT_FALSE(busy.has_value());
    EXPECT_NE(busy.error().find("in use"), std::string::npos) << busy.error();

    auto v6 = http::Listener::bind(rt, "::1", 0);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error();
    auto a6 = (*v6)->local_address();
    ASSERT_TRUE(a6.has_value());
    ASSERT_EQ(a6->rfind("[::1]:", 0), 0u) << *a6;
    EXPECT_GT(std::stoi(a6->substr(6)), 0) << *a6;
}

}  // namespace
