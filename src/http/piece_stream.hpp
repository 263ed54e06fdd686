#pragma once
// A streamed response body whose pieces may be bytes held elsewhere and shared by many answers at once (one
// event's message going out on every stream that gets it): the connection writes them as they are, without a
// copy per answer.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "http/body.hpp"

namespace http {

class Piece {
public:
    Piece() = default;
    explicit Piece(std::string owned) : owned_(std::move(owned)) {}
    // `bytes` stay valid while `holder` is alive.
    Piece(std::shared_ptr<const void> holder, std::string_view bytes) : holder_(std::move(holder)), shared_(bytes) {}

    // The rest of a piece the connection began writing already, in the connection's own framing: written as
    // it is, before anything else.
    static Piece rest_of_written(std::string framed) {
        Piece p(std::move(framed));
        p.framed_ = true;
        return p;
    }

    std::string_view bytes() const { return holder_ ? shared_ : std::string_view(owned_); }
    bool framed() const { return framed_; }

private:
    std::string owned_;
    std::shared_ptr<const void> holder_;
    std::string_view shared_;
    bool framed_ = false;
};

class PieceStream : public BodyStream {
public:
    // The next piece, nullopt at the end.
    virtual asio::awaitable<std::optional<Piece>> next_piece() = 0;

    // Writes pieces at once, in one write, each framed as the connection frames its pieces, as far as the
    // socket takes them without waiting: answers what it did not take (empty when it took them all; to be
    // handed back, as Piece::rest_of_written, as the next piece) or nullopt when the connection failed. At
    // most kSendAtOnce pieces a call.
    using Sender = std::function<std::optional<std::string>(std::span<const std::string_view> pieces)>;
    static constexpr std::size_t kSendAtOnce = 16;
    // The connection attaches one while it writes this body and takes it away before it stops. It may be used
    // only while the connection waits in next_piece() (the body knows when: its own wait), on the connection's
    // thread: a piece that comes meanwhile goes out without ending the wait.
    // `hint`: where what the sender touches first lies (its socket), for a caller that asks for it ahead.
    void attach_sender(Sender sender, const void* hint = nullptr) {
        sender_ = std::move(sender);
        send_hint_ = sender_ ? hint : nullptr;
    }
    const void* send_hint() const { return send_hint_; }

    // The same pieces, each copied.
    asio::awaitable<std::optional<std::string>> next() final {
        auto piece = co_await next_piece();
        if (!piece) co_return std::nullopt;
        co_return std::string(piece->bytes());
    }

protected:
    const Sender& sender() const { return sender_; }

private:
    Sender sender_;
    const void* send_hint_ = nullptr;
};

}  // namespace http
