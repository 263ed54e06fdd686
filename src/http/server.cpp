#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <expected>
#include <filesystem>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "base/keyed_slots.hpp"
#include "http/answer_head.hpp"
#include "http/logged_path.hpp"
#include "http/piece_stream.hpp"
#include "runtime/memory.hpp"
#include "base/log.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t kHeaderLimit = kHeadLimit;
constexpr auto kBodyReadTimeout = std::chrono::seconds(300);
constexpr std::uint64_t kDrainLimit = 256 * 1024;
// Unparsed input a connection may hold: a trailer section never ends in a flood that fills the memory.
constexpr std::size_t kReadBufferLimit = 1024 * 1024;
constexpr std::size_t kBodyReadRoom = 64 * 1024;
// An answer built whole in memory at least this large (the page of a wide diff) took several times its size
// to build, on whichever threads served it; once it is sent, those pages are asked back from the arenas. A
// smaller answer's leftovers are reused by the next requests.
constexpr std::size_t kLargeAnswer = 256 * 1024;

// The parser stores fields in records whose lengths are 16-bit and throws on a longer name or value, which
// only the header limit prevents: trailers are under no such limit. A field over the header limit is refused
// as the header limit is, as an error of that read.
// The request's fields go straight to the request's own list: nothing reads them from the library's message
// (whether the connection is kept is the parser's own reading of them).
class Parser final : public bhttp::request_parser<bhttp::buffer_body> {
public:
    // Room for the fields a client usually sends, taken once rather than grown field by field.
    Parser() { fields.reserve(16); }
    Headers fields;

private:
    void on_field_impl(bhttp::field, beast::string_view name_string, beast::string_view value, beast::error_code& ec) override {
        if (name_string.size() + value.size() >= kHeaderLimit) {
            ec = bhttp::error::header_limit;
            return;
        }
        fields.add(std::string_view(name_string), std::string(value));
    }
};

class ConnectionBody final : public RequestBodySource {
public:
    ConnectionBody(beast::tcp_stream& s, beast::flat_buffer& b, Parser& p, bool expect_continue)
        : stream_(s), buf_(b), parser_(p), expect_continue_(expect_continue) {}

    asio::awaitable<std::expected<std::size_t, BodyError>> read_some(std::span<char> out) override {
        if (broken_) co_return std::unexpected(BodyError::Io);
        if (parser_.is_done() || out.empty()) co_return std::size_t{0};
        if (expect_continue_ && !sent_continue_) {
            sent_continue_ = true;
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1), use_tuple);
            if (ec) {
                broken_ = true;
                co_return std::unexpected(BodyError::Io);
            }
        }
        // Each socket read takes what room the buffer has beyond 512 bytes, and the parser empties the buffer
        // into `out` every time: without room made here a large body arrives 512 bytes per read.
        if (buf_.capacity() < kBodyReadRoom) buf_.reserve(kBodyReadRoom);
        // The parser writes the body into `out`; what it wrote is what of `out` it did not leave.
        const auto aim = [&] {
            parser_.get().body().data = out.data();
            parser_.get().body().size = out.size();
        };
        const auto written = [&] { return out.size() - parser_.get().body().size; };
        // A small body usually came with its header: the bytes already held are parsed here, as the library's
        // read would before it touches the socket, without a trip through the executor and a timer.
        if (buf_.size() > 0) {
            aim();
            beast::error_code ec;
            buf_.consume(parser_.put(buf_.data(), ec));
            if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
                broken_ = true;
                co_return std::unexpected(BodyError::Io);
            }
            if (written() > 0 || parser_.is_done()) co_return written();
        }
        for (;;) {
            aim();
            stream_.expires_after(kBodyReadTimeout);
            auto [ec, n] = co_await bhttp::async_read_some(stream_, buf_, parser_, use_tuple);
            stream_.expires_never();
            if (ec && ec != bhttp::error::need_buffer) {
                broken_ = true;
                co_return std::unexpected(BodyError::Io);
            }
            if (written() > 0 || parser_.is_done()) co_return written();
        }
    }

    std::optional<std::uint64_t> content_length() const override {
        auto n = parser_.content_length();
        if (!n) return std::nullopt;
        return *n;
    }

    bool continue_pending() const { return expect_continue_ && !sent_continue_; }
    bool broken() const { return broken_; }
    bool done() const { return parser_.is_done(); }

private:
    beast::tcp_stream& stream_;
    beast::flat_buffer& buf_;
    Parser& parser_;
    bool expect_continue_;
    bool sent_continue_ = false;
    bool broken_ = false;
};

// Watches the socket of a connection, while its request's answer is made or streamed, for the client leaving: the
// end of its stream or an error (a reset). Bytes the client sends meanwhile (a pipelined request) end the watch
// without a verdict. Runs on the connection's strand; the socket outlives it while it is active.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
public:
    ClientWatch(tcp::socket& socket, asio::any_io_executor strand) : socket_(socket), strand_(std::move(strand)) {}

    std::stop_token start(bool body_done) {
        if (!started_ && active_ && body_done && socket_.non_blocking()) {
            started_ = true;
            check();
        }
        return source_.get_token();
    }

    // Before the connection reads again or goes: the socket is no longer watched.
    void stop() {
        if (!active_) return;
        active_ = false;
        boost::system::error_code ec;
        if (waiting_) socket_.cancel(ec);
    }

private:
    // A peek settles it at once when the client has already left; otherwise the socket is waited on. Both
    // happen on the connection's one I/O thread, so no readiness can slip in between.
    void check() {
        char c = 0;
        boost::system::error_code ec;
        std::size_t n = socket_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            waiting_ = true;
            socket_.async_wait(tcp::socket::wait_read,
                               asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code e) {
                                   self->waiting_ = false;
                                   if (!self->active_ || e == asio::error::operation_aborted) return;
                                   if (e) {
                                       self->source_.request_stop();
                                       return;
                                   }
                                   self->check();
                               }));
            return;
        }
        if (ec || n == 0) source_.request_stop();
    }

    tcp::socket& socket_;
    asio::any_io_executor strand_;
    std::stop_source source_;
    bool started_ = false, active_ = true, waiting_ = false;
};

template <class Msg>
void copy_headers(Msg& msg, const Headers& h) {
    for (const auto& [k, v] : h.fields()) msg.insert(k, v);
}

using Clock = std::chrono::steady_clock;

// Every write is bounded by the write timeout: a client that stops reading ends its connection instead of
// holding it (and whatever feeds its answer) for ever. Most answers fit the socket's send buffer and go out
// at once (the socket does not block): only what does not fit waits, under the timeout.
template <class Serializer>
asio::awaitable<bool> write_message(beast::tcp_stream& stream, Serializer& sr, Clock::duration timeout) {
    boost::system::error_code at_once;
    if (!stream.socket().non_blocking()) at_once = asio::error::would_block;
    while (!sr.is_done() && !at_once) bhttp::write_some(stream.socket(), sr, at_once);
    if (at_once && at_once != asio::error::would_block && at_once != asio::error::try_again) co_return false;
    while (!sr.is_done()) {
        stream.expires_after(timeout);
        auto [ec, n] = co_await bhttp::async_write_some(stream, sr, use_tuple);
        stream.expires_never();
        if (ec) co_return false;
    }
    co_return true;
}

// The timeout bounds a wait without progress, as for a message: a client that reads a large piece slowly keeps
// its connection, one that reads nothing loses it.
template <class Buffers>
asio::awaitable<bool> write_buffers(beast::tcp_stream& stream, const Buffers& buffers, Clock::duration timeout) {
    beast::buffers_suffix<Buffers> rest(buffers);
    while (beast::buffer_bytes(rest) > 0) {
        stream.expires_after(timeout);
        auto [ec, n] = co_await stream.async_write_some(rest, use_tuple);
        stream.expires_never();
        if (ec) co_return false;
        rest.consume(n);
    }
    co_return true;
}

// One piece of a streamed body. The socket almost always takes a stream's small messages whole at once:
// then a plain send is all it costs, with no write timer armed, no suspension and no coroutine of its own
// (`send_at_once`). Whatever it does not take at once goes out under the write timeout (`write_rest`). Without a
// non-blocking socket every piece takes the timed path.
enum class Sent { Whole, Part, Failed };
template <class Buffers>
Sent send_at_once(beast::tcp_stream::socket_type& socket, const Buffers& buffers, bool nonblocking, std::size_t& sent) {
    sent = 0;
    if (!nonblocking) return Sent::Part;
    boost::system::error_code ec;
    sent = socket.write_some(buffers, ec);
    if (!ec && sent == beast::buffer_bytes(buffers)) return Sent::Whole;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return Sent::Failed;
    if (ec) sent = 0;
    return Sent::Part;
}
template <class Buffers>
Sent send_at_once(beast::tcp_stream& stream, const Buffers& buffers, bool nonblocking, std::size_t& sent) {
    return send_at_once(stream.socket(), buffers, nonblocking, sent);
}

template <class Buffers>
asio::awaitable<bool> write_rest(beast::tcp_stream& stream, const Buffers& buffers, std::size_t sent, Clock::duration timeout) {
    beast::buffers_suffix<Buffers> rest(buffers);
    rest.consume(sent);
    co_return co_await write_buffers(stream, rest, timeout);
}

// How a streamed body's piece goes out: in a chunk (its size line, the bytes, CRLF) or as it is. The size line
// is framed here: the library's chunk allocates for it on every piece.
class Framed {
public:
    Framed(std::string_view piece, bool chunked) : piece_(piece) {
        if (!chunked) return;
        auto* end = std::to_chars(head_, head_ + 2 * sizeof(std::size_t), piece.size(), 16).ptr;
        *end++ = '\r';
        *end++ = '\n';
        head_size_ = static_cast<std::size_t>(end - head_);
        tail_ = std::string_view("\r\n", 2);
    }
    Framed(const Framed&) = delete;
    Framed& operator=(const Framed&) = delete;

    // Valid while this lives.
    std::array<asio::const_buffer, 3> buffers() const {
        return {asio::buffer(head_, head_size_), asio::buffer(piece_.data(), piece_.size()), asio::buffer(tail_.data(), tail_.size())};
    }
    std::string text() const {
        std::string all;
        all.reserve(head_size_ + piece_.size() + tail_.size());
        all.append(head_, head_size_).append(piece_).append(tail_);
        return all;
    }

private:
    char head_[2 * sizeof(std::size_t) + 2];
    std::size_t head_size_ = 0;
    std::string_view piece_;
    std::string_view tail_;
};

// A streamed body's own writer (PieceStream::Sender): pieces framed as write_response frames them, in one
// write as far as the socket takes it at once. A piece without bytes is not sent: its chunk would end the body.
struct SendAtOnce {
    // The socket itself, not the stream that holds it: a fan-out sends to thousands of connections in turn,
    // and each one's socket is a line the fan-out asks for ahead (PieceStream::send_hint), where the stream
    // would be one more cold load before it.
    beast::tcp_stream::socket_type* socket;
    bool chunked;

    std::optional<std::string> operator()(std::span<const std::string_view> pieces) const {
        constexpr std::size_t kMost = PieceStream::kSendAtOnce;
        for (std::size_t from = 0; from < pieces.size(); from += kMost) {
            const auto group = pieces.subspan(from, std::min(kMost, pieces.size() - from));
            std::array<std::optional<Framed>, kMost> framed;
            std::array<asio::const_buffer, 3 * kMost> buffers;
            std::size_t count = 0;
            for (std::size_t i = 0; i < group.size(); ++i) {
                if (group[i].empty()) continue;
                for (const auto& b : framed[i].emplace(group[i], chunked).buffers())
                    if (b.size() > 0) buffers[count++] = b;
            }
            if (count == 0) continue;
            std::size_t at_once = 0;
            const auto r = send_at_once(*socket, std::span<const asio::const_buffer>(buffers.data(), count), true, at_once);
            if (r == Sent::Failed) return std::nullopt;
            if (r == Sent::Whole) continue;
            // What the socket did not take, this group's rest and every later piece, goes out in order.
            std::string rest;
            for (const auto& f : framed)
                if (f) rest += f->text();
            rest.erase(0, at_once);
            for (const auto piece : pieces.subspan(from + group.size()))
                if (!piece.empty()) rest += Framed(piece, chunked).text();
            return rest;
        }
        return std::string();
    }
};

// An answer without a body (a HEAD, 204, 304 or 1xx) and one whose body is held whole are each a coroutine of
// their own, apart from the streamed one: every answer's frame holds only what its own kind needs.
asio::awaitable<bool> write_without_body(beast::tcp_stream& stream, Response& res, unsigned version, bool head, bool keep_alive,
                                         Clock::duration timeout) {
    bhttp::response<bhttp::empty_body> h{static_cast<bhttp::status>(res.status), version};
    {
        bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), version};
        copy_headers(msg, res.headers);
        msg.keep_alive(keep_alive);
        if (head && !res.headers.has("content-length")) msg.content_length(res.body.size());
        h.base() = msg.base();
    }
    bhttp::response_serializer<bhttp::empty_body> sr{h};
    co_return co_await write_message(stream, sr, timeout);
}

// The head written here and the body from where it lies, in one send when the socket takes them at once; only
// an answer whose head the library must merge is built as the library's message.
asio::awaitable<bool> write_whole_body(beast::tcp_stream& stream, Response& res, unsigned version, bool keep_alive,
                                       Clock::duration timeout) {
    if (auto head = whole_answer_head(res, version, keep_alive)) {
        const std::array<asio::const_buffer, 2> buffers{asio::buffer(*head), asio::buffer(res.body)};
        std::size_t at_once = 0;
        const Sent sent = send_at_once(stream, buffers, stream.socket().non_blocking(), at_once);
        bool ok = sent == Sent::Whole;
        if (sent == Sent::Part) ok = co_await write_rest(stream, buffers, at_once, timeout);
        // As when the library's writer takes the body: an answer's bytes are not held once written.
        std::string().swap(res.body);
        co_return ok;
    }
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), version};
    copy_headers(msg, res.headers);
    msg.keep_alive(keep_alive);
    msg.body() = std::move(res.body);
    msg.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr{msg};
    co_return co_await write_message(stream, sr, timeout);
}

asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, Response& res, unsigned version, bool head, bool keep_alive,
                                     Clock::duration timeout);

asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response& res, unsigned version, bool head, bool keep_alive,
                                     Clock::duration timeout) {
    if (res.stream) return write_streamed(stream, res, version, head, keep_alive, timeout);
    if (head || res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200))
        return write_without_body(stream, res, version, head, keep_alive, timeout);
    return write_whole_body(stream, res, version, keep_alive, timeout);
}

asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, Response& res, unsigned version, bool head, bool keep_alive,
                                     Clock::duration timeout) {
    // Streamed body: chunked on HTTP/1.1, delimited by closing the connection on HTTP/1.0.
    auto src = res.stream;
    struct Closer {
        std::shared_ptr<BodyStream> s;
        ~Closer() { s->close(); }
    } closer{src};
    // A stream of announced length (a file) goes out as it is; its connection survives only when exactly
    // that many bytes went out.
    std::optional<std::uint64_t> announced;
    if (auto cl = res.headers.get("content-length")) {
        std::uint64_t n = 0;
        auto [end, err] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
        if (err == std::errc{} && end == cl->data() + cl->size()) announced = n;
    }
    bool chunked = version >= 11 && !announced;
    bhttp::response<bhttp::empty_body> h{static_cast<bhttp::status>(res.status), version};
    copy_headers(h, res.headers);
    h.keep_alive(keep_alive && (chunked || announced));
    if (chunked && !head) h.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{h};
    {
        stream.expires_after(timeout);
        auto [ec, n] = co_await bhttp::async_write_header(stream, sr, use_tuple);
        stream.expires_never();
        if (ec) co_return false;
    }
    if (head) co_return true;
    // Every other operation on the connection's socket is asynchronous, where this makes no difference.
    boost::system::error_code nb;
    stream.socket().non_blocking(true, nb);
    const bool nonblocking = !nb;
    // Pieces shared with other answers are written from where they are held.
    auto* shared_pieces = dynamic_cast<PieceStream*>(src.get());
    // Such a body may also write a piece itself while this waits for its next one (an event fanned out to
    // many streams goes out from the fan-out, without waking each stream's wait): framed as here, sent only
    // when the socket takes it without waiting; what it does not take comes back as the next piece.
    struct Detach {
        PieceStream* body;
        ~Detach() {
            if (body) body->attach_sender({});
        }
    } detach{nullptr};
    if (shared_pieces && nonblocking && !announced) {
        shared_pieces->attach_sender(SendAtOnce{&stream.socket(), chunked}, &stream.socket());
        detach.body = shared_pieces;
    }
    std::uint64_t sent = 0;
    for (;;) {
        std::optional<Piece> next;
        if (shared_pieces) {
            next = co_await shared_pieces->next_piece();
        } else {
            auto text = co_await src->next();
            if (text) next.emplace(std::move(*text));
        }
        if (!next) break;
        const auto piece = next->bytes();
        if (piece.empty()) continue;
        if (next->framed()) {
            // The rest of a piece the body began writing: its framing is in it already.
            const std::array<asio::const_buffer, 1> raw{asio::buffer(piece.data(), piece.size())};
            std::size_t at_once = 0;
            const auto r = send_at_once(stream, raw, nonblocking, at_once);
            bool written = r == Sent::Whole;
            if (r == Sent::Part) written = co_await write_rest(stream, raw, at_once, timeout);
            if (!written) co_return false;
            continue;
        }
        sent += piece.size();
        if (announced && sent > *announced) co_return false;
        const Framed framed(piece, chunked);
        const auto buffers = framed.buffers();
        std::size_t at_once = 0;
        const auto r = send_at_once(stream, buffers, nonblocking, at_once);
        bool written = r == Sent::Whole;
        if (r == Sent::Part) written = co_await write_rest(stream, buffers, at_once, timeout);
        if (!written) co_return false;
    }
    if (announced) co_return !src->aborted() && sent == *announced && keep_alive;
    if (src->aborted() || !chunked) co_return false;
    auto last = bhttp::make_chunk_last();
    bool ended = co_await write_buffers(stream, last, timeout);
    co_return ended&& keep_alive;
}

asio::awaitable<void> write_plain(beast::tcp_stream& stream, int status, unsigned version, Clock::duration timeout) {
    bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(status), version};
    msg.keep_alive(false);
    msg.prepare_payload();
    bhttp::response_serializer<bhttp::string_body> sr{msg};
    co_await write_message(stream, sr, timeout);
}

// A refused head leaves the rest of what the client sends unread, and a socket closed over unread bytes resets
// the connection, which can take the answer with it before the client has read it. So the sending side is
// shut and what still comes is read and dropped until the client closes, within bounds of bytes and time.
asio::awaitable<void> linger(beast::tcp_stream& stream) {
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16384> scratch;
    std::uint64_t dropped = 0;
    stream.expires_after(std::chrono::seconds(5));
    while (dropped < 4 * kDrainLimit) {
        auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (read_ec) break;
        dropped += n;
    }
    stream.expires_never();
}

// The answer to a connection over its address's cap: a fixed text, then the connection ends. The request the
// client sent meanwhile is read and dropped until it closes, briefly and within a few bytes: closing over it
// would reset the connection and could take the answer with it.
constexpr std::string_view kOverCapText = "Too many connections from this address.\r\n";
constexpr std::string_view kOverCap =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 41\r\n"
    "retry-after: 5\r\nconnection: close\r\n\r\nToo many connections from this address.\r\n";
static_assert(kOverCap.ends_with(kOverCapText) && kOverCapText.size() == 41, "the announced length is the text's");

asio::awaitable<void> refuse_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    stream.expires_after(std::chrono::seconds(5));
    auto [write_ec, written] = co_await asio::async_write(stream, asio::buffer(kOverCap.data(), kOverCap.size()), use_tuple);
    if (write_ec) co_return;
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 4096> scratch;
    std::size_t dropped = 0;
    stream.expires_after(std::chrono::seconds(1));
    while (dropped < 4 * scratch.size()) {
        auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
        if (read_ec) break;
        dropped += n;
    }
}

// The answer to a connection the server has no room for. Written at once, without waiting: the descriptor goes
// back straight away.
constexpr std::string_view kTooBusyText = "Too many connections are open; try again shortly.\r\n";
constexpr std::string_view kTooBusy =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 51\r\n"
    "retry-after: 5\r\nconnection: close\r\n\r\nToo many connections are open; try again shortly.\r\n";
static_assert(kTooBusy.ends_with(kTooBusyText) && kTooBusyText.size() == 51, "the announced length is the text's");

void refuse_at_once(int fd) {
    (void)::send(fd, kTooBusy.data(), kTooBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // What the client sent already is taken in: closing over unread bytes would reset the connection, which
    // can destroy the answer before the client reads it.
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {}
    ::close(fd);
}

// The connections the listener counts against the cap the descriptor limit leaves. Those waiting for a request's
// header (a new connection, or a kept one between requests) are listed oldest first: at the cap, the oldest of
// them is shut down to make room for a new one, so that clients holding connections open without asking anything
// cannot keep others out. A connection reading a request or making or sending an answer is never closed for it.
// A connection counts until its socket is closed: those shut down and not yet gone are counted beside the cap,
// and only a few may be on their way out at once.
class Admissions : public std::enable_shared_from_this<Admissions> {
public:
    class Ticket {
    public:
        Ticket(std::shared_ptr<Admissions> owner, int fd) : owner_(std::move(owner)), fd_(fd) {}
        ~Ticket() {
            std::lock_guard lock(owner_->mutex_);
            if (listed_) owner_->idle_.erase(at_);
            if (evicted_) --owner_->leaving_;
            --owner_->held_;
        }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        // The connection starts or ends waiting for a request's header.
        void idle(bool waiting) {
            std::lock_guard lock(owner_->mutex_);
            if (waiting && !evicted_ && !listed_) {
                at_ = owner_->idle_.insert(owner_->idle_.end(), this);
                listed_ = true;
            } else if (!waiting && listed_) {
                owner_->idle_.erase(at_);
                listed_ = false;
            }
        }

    private:
        friend class Admissions;
        std::shared_ptr<Admissions> owner_;
        int fd_;
        // Under the owner's mutex.
        bool evicted_ = false, listed_ = false;
        std::list<Ticket*>::iterator at_;
    };

    static std::shared_ptr<Admissions> create(std::uint32_t cap, std::uint32_t leaving) {
        return std::shared_ptr<Admissions>(new Admissions(cap, leaving));
    }

    enum class Refusal { Busy, Leaving };

    // A place for the connection on socket `fd`, which is waiting for its first header already: at once below
    // the cap, else once the oldest connection waiting for a header is shut down (its read ends at once, on its
    // own thread). Busy when every connection is busy; Leaving when too many are on their way out already (a
    // place comes free as soon as they are gone).
    std::expected<std::unique_ptr<Ticket>, Refusal> admit(int fd) {
        std::lock_guard lock(mutex_);
        // Every place is held by a connection that is not on its way out.
        if (held_ >= cap_ + leaving_) {
            if (idle_.empty()) return std::unexpected(Refusal::Busy);
            if (leaving_ >= most_leaving_) return std::unexpected(Refusal::Leaving);
            Ticket* oldest = idle_.front();
            idle_.pop_front();
            oldest->listed_ = false;
            oldest->evicted_ = true;
            ++leaving_;
            // A listed connection's socket is open: a connection leaves the list before it closes its socket.
            ::shutdown(oldest->fd_, SHUT_RDWR);
        }
        ++held_;
        auto ticket = std::make_unique<Ticket>(shared_from_this(), fd);
        ticket->at_ = idle_.insert(idle_.end(), ticket.get());
        ticket->listed_ = true;
        return ticket;
    }

private:
    Admissions(std::uint32_t cap, std::uint32_t leaving) : cap_(cap), most_leaving_(leaving) {}
    std::mutex mutex_;
    std::uint32_t cap_, most_leaving_, held_ = 0, leaving_ = 0;
    std::list<Ticket*> idle_;
};

// A connection taken while the server holds its cap of connections, every one of them busy, reads one request
// under a short header time-out: the paths kept open (the health check) are answered as ever, any other is
// refused with 503.
struct Shedding {
    std::shared_ptr<const std::vector<std::string>> open_paths;
    bool keeps(std::string_view path) const {
        return open_paths && std::find(open_paths->begin(), open_paths->end(), path) != open_paths->end();
    }
};
constexpr auto kShedHeaderTimeout = std::chrono::seconds(2);

struct ConnectionLimits {
    Clock::duration write_timeout;
    Clock::duration header_timeout;
    std::optional<Shedding> shedding;  // set: the connection is over the server's cap
    std::shared_ptr<const HeadRefusal> head_refusal;
    std::shared_ptr<const std::vector<std::string>> hidden_in_logs;

    // A path or target as this connection's log lines write it.
    std::string logged(std::string_view target) const {
        if (!hidden_in_logs) return std::string(target);
        return logged_path(target, *hidden_in_logs);
    }
};

// What a head over the limit was, from the bytes of it the connection holds: the request line alone is over
// the limit when no line end came within it. The path is the target's up to its query, as far as it came.
struct OversizedHead {
    HeadTooLarge what;
    std::string path;
};
OversizedHead oversized_head(std::string_view held) {
    const auto line_end = held.find('\n');
    OversizedHead out{
        line_end == std::string_view::npos || line_end > kHeaderLimit ? HeadTooLarge::RequestLine : HeadTooLarge::HeaderFields, {}};
    std::string_view line = held.substr(0, std::min(line_end, held.size()));
    const auto method_end = line.find(' ');
    if (method_end == std::string_view::npos) return out;
    std::string_view target = line.substr(method_end + 1);
    target = target.substr(0, std::min(target.find(' '), target.find('?')));
    if (target.ends_with('\r')) target.remove_suffix(1);
    out.path = std::string(target);
    return out;
}

// The header time-out of a connection without a timer set and cancelled for every request of a kept connection:
// the timer is armed at the first header read, and when it fires during a later read whose deadline is still
// ahead it is set again to that deadline; fired between reads it waits for the next one to arm it. A read past
// its deadline ends with the socket shut down both ways (the client sees its connection end at once) and the
// read cancelled, as a closed socket's would end. The socket itself stays open until the connection goes: its
// place among the admissions names it by its number and is given back first, so the number cannot pass to a
// newly accepted connection that a shed meant for this one would then hit. Lives on the connection's strand;
// the connection detaches it (`stop`) before its socket goes.
class HeaderClock : public std::enable_shared_from_this<HeaderClock> {
public:
    HeaderClock(const asio::any_io_executor& strand, tcp::socket& socket, Clock::duration limit)
        : timer_(strand), socket_(&socket), limit_(limit) {}

    void start_read() {
        deadline_ = Clock::now() + limit_;
        reading_ = true;
        if (!armed_) arm();
    }
    void end_read() { reading_ = false; }
    void stop() {
        socket_ = nullptr;
        timer_.cancel();
    }

private:
    void arm() {
        armed_ = true;
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->fired(ec); });
    }
    void fired(boost::system::error_code ec) {
        armed_ = false;
        if (ec || !socket_ || !reading_) return;
        if (Clock::now() < deadline_) {
            arm();
            return;
        }
        boost::system::error_code ignored;
        socket_->shutdown(tcp::socket::shutdown_both, ignored);
        socket_->cancel(ignored);
    }

    asio::steady_timer timer_;
    tcp::socket* socket_;
    Clock::duration limit_;
    Clock::time_point deadline_{};
    bool reading_ = false;
    bool armed_ = false;
};

// The event loop keeps a record for every socket registered with an I/O context, made when the context has none
// free and kept for reuse, never freed. Made one by one as connections arrive, each record would lie among the
// allocations of its moment (the accepting thread's admission of the connection, or an I/O thread's requests)
// and keep its page resident once they are gone: after ten thousand connections closed, several megabytes. So
// records are made ahead in runs, each run in one go on the accepting thread, by registering that many spare
// descriptors at once and closing them: the context's connections (and the database connections it lends a
// socket to, within the headroom) then take records that lie together.
class RecordStock {
public:
    // `most` bounds one run: the descriptors it holds for a moment come out of the process's reserve.
    explicit RecordStock(std::uint32_t most) : most_(std::max<std::uint32_t>(kLeast, most)) {}

    struct Context {
        asio::io_context* io;
        std::atomic<std::uint32_t> live{0};  // its connections, counted down on their own threads
        std::uint32_t made = 0;              // records made ahead for it, on the accepting thread
    };

    // A connection of `io` counts until this is destroyed.
    class Hold {
    public:
        explicit Hold(std::shared_ptr<Context> c) : c_(std::move(c)) { ++c_->live; }
        Hold(Hold&& o) noexcept = default;
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (c_) --c_->live;
        }

    private:
        std::shared_ptr<Context> c_;
    };

    // Before a connection of `io` is accepted: makes the next run of its records when the free ones may be
    // running out. `spare` is an open descriptor to duplicate.
    Hold ready(asio::io_context& io, int spare) {
        auto& c = context(io);
        if (spare >= 0 && c->live.load() + kHeadroom >= c->made) c->made += make_run(io, spare, std::clamp(c->made, kLeast, most_));
        return Hold(c);
    }

private:
    static constexpr std::uint32_t kLeast = 16;
    static constexpr std::uint32_t kMost = 256;
    static constexpr std::uint32_t kHeadroom = 16;

    std::shared_ptr<Context>& context(asio::io_context& io) {
        for (auto& c : contexts_)
            if (c->io == &io) return c;
        contexts_.push_back(std::make_shared<Context>());
        contexts_.back()->io = &io;
        return contexts_.back();
    }

    // Not a coroutine: the descriptors live on the thread's stack, so nothing but the records is allocated
    // between them.
    static std::uint32_t make_run(asio::io_context& io, int spare, std::uint32_t n) {
        using Descriptor = asio::posix::basic_stream_descriptor<asio::io_context::executor_type>;
        std::array<std::optional<Descriptor>, kMost> held;
        std::uint32_t made = 0;
        for (; made < std::min(n, kMost); ++made) {
            const int fd = ::fcntl(spare, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) break;
            boost::system::error_code ec;
            held[made].emplace(io.get_executor());
            // A descriptor the kernel cannot poll (the spare is /dev/null) is registered all the same.
            held[made]->assign(fd, ec);
            if (ec) {
                held[made].reset();
                ::close(fd);
                break;
            }
        }
        return made;
    }

    std::uint32_t most_;
    std::vector<std::shared_ptr<Context>> contexts_;  // the accepting thread's
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router, ConnectionLimits limits,
                                       std::optional<base::KeyedSlots::Slot> slot, std::unique_ptr<Admissions::Ticket> ticket,
                                       std::optional<base::KeyedSlots::Slot> shed_slot, RecordStock::Hold counted) {
    (void)counted;  // held for the connection's life
    const Clock::duration write_timeout = limits.write_timeout;
    std::string peer_ip;
    std::uint16_t peer_port = 0;
    {
        boost::system::error_code ec;
        auto ep = socket.remote_endpoint(ec);
        if (!ec) {
            peer_ip = ep.address().to_string();
            peer_port = ep.port();
        }
    }
    beast::tcp_stream stream(std::move(socket));
    // The connection's place is given back before its socket closes (this goes before the stream does): a
    // listed connection's descriptor is always its own.
    struct GiveBack {
        std::unique_ptr<Admissions::Ticket>& ticket;
        ~GiveBack() { ticket.reset(); }
    } give_back{ticket};
    {
        // Writes that would wait return at once instead (see write_message); reads are all asynchronous.
        boost::system::error_code ec;
        stream.socket().non_blocking(true, ec);
    }
    beast::flat_buffer buf(kReadBufferLimit);
    bool unread_body = false;
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    const auto header_clock = std::make_shared<HeaderClock>(strand, stream.socket(), limits.header_timeout);
    struct StopClock {
        HeaderClock& clock;
        ~StopClock() { clock.stop(); }
    } stop_clock{*header_clock};
    for (;;) {
        Parser parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(boost::none);  // limits are the route's, applied by Request
        header_clock->start_read();
        // Only a connection that holds no bytes of its next request counts as waiting.
        if (ticket && buf.size() == 0) ticket->idle(true);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, use_tuple);
        if (ticket) ticket->idle(false);
        header_clock->end_read();
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                // The parser may have taken the request line already and stopped in the fields; else what it
                // refused is still in the buffer, from its first byte.
                const auto held = buf.data();
                const std::string_view parsed_target = parser.get().target();
                const OversizedHead head =
                    parsed_target.empty()
                        ? oversized_head(std::string_view(static_cast<const char*>(held.data()), held.size()))
                        : OversizedHead{HeadTooLarge::HeaderFields, std::string(parsed_target.substr(0, parsed_target.find('?')))};
                Response res;
                try {
                    res = (*limits.head_refusal)(head.what, head.path);
                } catch (const std::exception& e) {
                    VOSKARN_ERROR("head refusal failed uri={} error={}", limits.logged(head.path), e.what());
                    res = plain_head_refusal(head.what, head.path);
                }
                if (co_await write_response(stream, res, 11, false, false, write_timeout)) co_await linger(stream);
            } else if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != beast::error::timeout &&
                       ec != asio::error::connection_reset && ec != asio::error::operation_aborted && buf.size() > 0)
                co_await write_plain(stream, 400, 11, write_timeout);
            break;
        }
        auto& hdr = parser.get();
        unsigned version = hdr.version();
        std::string method_text(hdr.method_string());
        Request req(parse_method(method_text), method_text, std::string(hdr.target()), std::move(parser.fields));
        req.set_peer(peer_ip, peer_port);
        // Each request in and its answer out, at this target's debug level: a request without its answer line is
        // one still being read, worked on or sent when the log ends.
        const bool traced = base::log::enabled(spdlog::level::debug);
        Clock::time_point began{};
        if (traced) {
            began = Clock::now();
            VOSKARN_DEBUG("request method={} path={} peer={}", method_text, limits.logged(req.path()), req.peer());
        }
        bool expect_continue = false;
        if (auto e = req.header("expect"); e && iequals(*e, "100-continue")) expect_continue = true;
        auto body = std::make_shared<ConnectionBody>(stream, buf, parser, expect_continue);
        req.set_body_source(body);
        // The watch is made when a handler first asks for it (most never do); the request reaches it through
        // one pointer, which its function holds without an allocation.
        struct Watching {
            tcp::socket& socket;
            const asio::any_io_executor& strand;
            const ConnectionBody& body;
            std::shared_ptr<ClientWatch> watch;
            ~Watching() {
                if (watch) watch->stop();
            }
        } watching{stream.socket(), strand, *body, nullptr};
        req.set_client_watch([w = &watching] {
            if (!w->watch) w->watch = std::make_shared<ClientWatch>(w->socket, w->strand);
            return w->watch->start(w->body.done());
        });
        bool keep_alive = parser.keep_alive() && !limits.shedding;
        bool head = req.method() == Method::Head;

        Response res;
        if (limits.shedding && !limits.shedding->keeps(req.path())) {
            res = Response::text(503, std::string(kTooBusyText));
            res.header("retry-after", "5");
        } else {
            try {
                res = co_await router->handle(req);
            } catch (const std::exception& e) {
                VOSKARN_ERROR("request handler failed method={} uri={} error={}", method_text, limits.logged(req.target()), e.what());
                res = Response(500);
            }
        }

        // An unread body must be skipped before the next request; a small remainder is drained, a large one
        // (or one the client holds back for 100-continue) ends the connection instead. A declared length too
        // large to drain is never waited for: a refusal (413) goes out before any of that body is read.
        if (!parser.is_done()) {
            auto remaining = parser.content_length_remaining();
            // A connection over the cap is not kept: its body is not waited for either.
            if (body->continue_pending() || body->broken() || limits.shedding || (remaining && *remaining > kDrainLimit)) {
                keep_alive = false;
            } else {
                std::uint64_t drained = 0;
                // On the heap, and only here: a coroutine's frame holds every local of every branch for the
                // connection's whole life, and a long stream's connection would carry these bytes unused.
                std::vector<char> sink(8192);
                while (!parser.is_done() && drained <= kDrainLimit) {
                    auto r = co_await body->read_some(std::span<char>(sink));
                    if (!r) break;
                    drained += *r;
                }
                if (!parser.is_done()) keep_alive = false;
            }
            unread_body = !parser.is_done();
        }
        const bool large = res.body.size() >= kLargeAnswer;  // the writer may take the body
        bool ok = co_await write_response(stream, res, version, head, keep_alive, write_timeout);
        if (traced) {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
            VOSKARN_DEBUG("answered method={} path={} status={} ms={} sent={}", method_text, limits.logged(req.path()), res.status, took,
                          ok);
        }
        if (large) runtime::memory::give_back_soon();
        if (!ok || !keep_alive) break;
    }
    (void)slot;  // held for the connection's life
    (void)shed_slot;
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (unread_body) {
        // Closing with unread bytes makes the kernel send a reset, which can destroy the answer (a 413) before
        // the client reads it: take in what the client still sends, for a short while.
        stream.expires_after(std::chrono::seconds(2));
        std::vector<char> sink(16384);
        std::uint64_t taken = 0;
        while (taken < 8 * 1024 * 1024) {
            auto [e, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
            if (e) break;
            taken += n;
        }
    }
}

// An accept failure the serve loop passes over: one connection's own (accept hands over the network error it met
// before it was taken: the connection is gone, the next is served), or the system short of memory for a moment
// (tried again shortly). None: the listening socket's own fault, which ends the loop.
enum class PassingAcceptError { None, Connection, Memory };

PassingAcceptError passing_accept_error(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return PassingAcceptError::None;
    switch (ec.value()) {
        // A connection that failed before it was taken: the system hands its pending network error to accept,
        // and the next connection is untouched by it. A refusal to accept at all (EPERM from a system call filter
        // or a security module) is none of these: it comes before any connection is taken, so every accept after
        // it would meet it again at once and the loop would spin without serving anyone.
        case ECONNABORTED:
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case EOPNOTSUPP: return PassingAcceptError::Connection;
        case ENOBUFS:
        case ENOMEM: return PassingAcceptError::Memory;
        default: return PassingAcceptError::None;
    }
}

}  // namespace

struct Listener::Impl {
    runtime::Runtime* rt;
    tcp::acceptor acceptor;
    Clock::duration write_timeout = std::chrono::duration_cast<Clock::duration>(kDefaultWriteTimeout);
    Clock::duration header_timeout = std::chrono::duration_cast<Clock::duration>(kDefaultHeaderTimeout);
    std::shared_ptr<base::KeyedSlots> connections;  // null: no cap
    std::vector<std::string> exempt;
    // Every connection counts against the cap the descriptor limit leaves; those over it while every counted
    // one is busy against a small cap of their own, beyond which a connection is refused as it is accepted.
    std::shared_ptr<Admissions> admissions;
    std::shared_ptr<base::KeyedSlots> shed;
    Shedding shedding;
    std::shared_ptr<const HeadRefusal> head_refusal = std::make_shared<const HeadRefusal>(plain_head_refusal);
    std::shared_ptr<const std::vector<std::string>> hidden_in_logs;
    // Held open to be closed when accepting finds no descriptor: the connection waiting is then taken, refused
    // and closed, rather than left to wait in the backlog while the server retries.
    int spare = -1;
    RecordStock records{record_run_most()};
    explicit Impl(runtime::Runtime& r) : rt(&r), acceptor(r.io()) { reopen_spare(); }
    ~Impl() {
        if (spare >= 0) ::close(spare);
    }
    // A run of records holds a sixty-fourth of the descriptor limit for a moment, well within the reserve the
    // connections leave.
    static std::uint32_t record_run_most() {
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 256;
        return static_cast<std::uint32_t>(std::min<rlim_t>(256, files.rlim_cur / 64));
    }
    void reopen_spare() {
        if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // True when a waiting connection was taken and refused through the spare descriptor.
    bool refuse_through_spare() {
        if (spare < 0) return false;
        ::close(spare);
        spare = -1;
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) refuse_at_once(fd);
        reopen_spare();
        return fd >= 0;
    }
};

ConnectionBudget connection_budget(std::uint64_t descriptor_limit, std::uint64_t in_use) {
    // Beside the descriptors the process holds already (its I/O threads' own, the log, the listener), a quarter
    // of the limit (at least 64) stays with the process's own work: database connections, repositories and
    // packs, spooled bodies, uploads. A sixteenth of that reserve may be held by connections on their way out,
    // and another by those answered 503 over the cap.
    const std::uint64_t reserve = std::max<std::uint64_t>(64, descriptor_limit / 4);
    const std::uint64_t kept = in_use + reserve;
    const std::uint64_t connections = descriptor_limit > kept + 16 ? descriptor_limit - kept : 16;
    const std::uint64_t shed = std::max<std::uint64_t>(4, reserve / 16);
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
    return {static_cast<std::uint32_t>(std::min(connections, kMost)), static_cast<std::uint32_t>(std::min(shed, kMost))};
}

Listener::Listener() = default;
Listener::~Listener() = default;

std::expected<std::unique_ptr<Listener>, std::string> Listener::bind(runtime::Runtime& rt, const std::string& ip, std::uint16_t port) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(ip, ec);
    if (ec) return std::unexpected(ec.message());
    tcp::endpoint ep(addr, port);
    std::unique_ptr<Listener> l(new Listener());
    l->impl_ = std::make_unique<Impl>(rt);
    auto& a = l->impl_->acceptor;
    if (a.open(ep.protocol(), ec); ec) return std::unexpected(ec.message());
    if (a.set_option(asio::socket_base::reuse_address(true), ec); ec) return std::unexpected(ec.message());
    if (a.bind(ep, ec); ec) return std::unexpected(ec.message());
    if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return std::unexpected(ec.message());
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        std::error_code listed;
        std::uint64_t in_use = 0;
        for (std::filesystem::directory_iterator it("/proc/self/fd", listed), end; !listed && it != end; it.increment(listed)) ++in_use;
        const auto budget = connection_budget(files.rlim_cur, in_use);
        l->impl_->admissions = Admissions::create(budget.connections, budget.shed);
        l->impl_->shed = base::KeyedSlots::create(budget.shed);
    }
    return l;
}

void Listener::keep_open_when_full(std::vector<std::string> paths) {
    impl_->shedding.open_paths = std::make_shared<const std::vector<std::string>>(std::move(paths));
}

void Listener::hide_in_logs(std::vector<std::string> prefixes) {
    impl_->hidden_in_logs = std::make_shared<const std::vector<std::string>>(std::move(prefixes));
}

void Listener::set_write_timeout(std::chrono::nanoseconds timeout) {
    impl_->write_timeout = std::chrono::duration_cast<Clock::duration>(timeout);
}

void Listener::set_head_refusal(HeadRefusal refusal) { impl_->head_refusal = std::make_shared<const HeadRefusal>(std::move(refusal)); }

int head_refusal_status(HeadTooLarge what) { return what == HeadTooLarge::RequestLine ? 414 : 431; }

std::string head_refusal_text(HeadTooLarge what) {
    if (what == HeadTooLarge::RequestLine) return "The request line is longer than " + std::to_string(kHeadLimit) + " bytes.";
    return "The request's header fields are larger than " + std::to_string(kHeadLimit) + " bytes.";
}

Response plain_head_refusal(HeadTooLarge what, std::string_view) {
    return Response::text(head_refusal_status(what), head_refusal_text(what));
}

void Listener::set_header_timeout(std::chrono::nanoseconds timeout) {
    impl_->header_timeout = std::chrono::duration_cast<Clock::duration>(timeout);
}

void Listener::set_connection_cap(std::uint32_t cap, std::vector<std::string> exempt) {
    impl_->connections = base::KeyedSlots::create(cap);
    impl_->exempt.clear();
    // Compared as the socket names its peer: an IPv4 address also in its IPv6-mapped form.
    for (const auto& text : exempt) {
        boost::system::error_code ec;
        auto a = asio::ip::make_address(text, ec);
        if (ec) continue;
        impl_->exempt.push_back(a.to_string());
        if (a.is_v4()) impl_->exempt.push_back(asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_string());
    }
}

std::expected<std::string, std::string> Listener::local_address() const {
    boost::system::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    auto a = ep.address().to_string();
    if (ep.address().is_v6()) return "[" + a + "]:" + std::to_string(ep.port());
    return a + ":" + std::to_string(ep.port());
}

asio::awaitable<std::expected<void, std::string>> Listener::serve(std::shared_ptr<const Router> router) {
    for (;;) {
        // Each connection lives on one I/O thread's context, taken in turn: its reads, writes and database
        // waits complete on that thread without waking another. The accepting thread's own context serves
        // none where there are others: the reactor keeps a record of every socket accepted here, made on
        // this thread and reused for later sockets but never freed, and a connection's memory made among
        // those records could not go back to the system once the connection ends.
        auto* next = &impl_->rt->next_io();
        if (impl_->rt->in_io_thread() && next == &impl_->rt->local_io()) next = &impl_->rt->next_io();
        auto& context = *next;
        auto counted = impl_->records.ready(context, impl_->spare);
        auto [ec, sock] = co_await impl_->acceptor.async_accept(context, use_tuple);
        if (ec) {
            // Running out of descriptors is passing; so is what befalls one connection alone, or a moment short of
            // memory. Anything else is the listening socket's own fault and ends the loop.
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                if (impl_->refuse_through_spare()) continue;
                co_await runtime::sleep_for(std::chrono::milliseconds(50));
                impl_->reopen_spare();
                continue;
            }
            switch (passing_accept_error(ec)) {
                case PassingAcceptError::Connection: continue;
                case PassingAcceptError::Memory: co_await runtime::sleep_for(std::chrono::milliseconds(50)); continue;
                case PassingAcceptError::None: break;
            }
            co_return std::unexpected(ec.message());
        }
        sock.set_option(tcp::no_delay(true), ec);
        // Each connection runs on a strand of its own: its coroutine and the sub-operations it races
        // (`a || b` cancels the loser) must never run on two I/O threads at once.
        std::optional<base::KeyedSlots::Slot> slot;
        if (impl_->connections) {
            auto peer = sock.remote_endpoint(ec);
            std::string address = ec ? std::string() : peer.address().to_string();
            if (!address.empty() && std::find(impl_->exempt.begin(), impl_->exempt.end(), address) == impl_->exempt.end()) {
                slot = impl_->connections->try_take(address);
                if (!slot) {
                    asio::co_spawn(asio::make_strand(context), refuse_connection(std::move(sock)), runtime::LogFailure{"connection"});
                    continue;
                }
            }
        }
        // Within the address's cap, the connection needs a place among all the server holds.
        std::unique_ptr<Admissions::Ticket> ticket;
        std::optional<base::KeyedSlots::Slot> shed_slot;
        std::optional<Shedding> shedding;
        if (impl_->admissions) {
            // While connections shut down to make room are still on their way out, accepting waits a little for
            // them (the clients wait in the backlog), rather than refusing.
            auto admitted = impl_->admissions->admit(sock.native_handle());
            for (int waits = 0; !admitted && admitted.error() == Admissions::Refusal::Leaving && waits < 100; ++waits) {
                co_await runtime::sleep_for(std::chrono::milliseconds(2));
                admitted = impl_->admissions->admit(sock.native_handle());
            }
            if (admitted) ticket = std::move(*admitted);
            if (!ticket) {
                shed_slot = impl_->shed->try_take(std::string());
                if (!shed_slot) {
                    refuse_at_once(sock.release(ec));
                    continue;
                }
                shedding = impl_->shedding;
            }
        }
        const Clock::duration header_timeout =
            shedding ? std::min<Clock::duration>(impl_->header_timeout, kShedHeaderTimeout) : impl_->header_timeout;
        const ConnectionLimits limits{impl_->write_timeout, header_timeout, std::move(shedding), impl_->head_refusal,
                                      impl_->hidden_in_logs};
        asio::post(context, [&context, router, limits, sock = std::move(sock), slot = std::move(slot), ticket = std::move(ticket),
                             shed_slot = std::move(shed_slot), counted = std::move(counted)]() mutable {
            asio::co_spawn(asio::make_strand(context),
                           serve_connection(std::move(sock), router, limits, std::move(slot), std::move(ticket), std::move(shed_slot),
                                            std::move(counted)),
                           runtime::LogFailure{"connection"});
        });
    }
}

}  // namespace http
