#pragma once
// A streamed response body whose pieces may be bytes held elsewhere and shared by many answers at once (one
// event's message going out on every stream that gets it): the connection writes them as they are, without a
// copy per answer.
#include <memory>
#include <optional>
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

    std::string_view bytes() const { return holder_ ? shared_ : std::string_view(owned_); }

private:
    std::string owned_;
    std::shared_ptr<const void> holder_;
    std::string_view shared_;
};

class PieceStream : public BodyStream {
public:
    // The next piece, nullopt at the end.
    virtual asio::awaitable<std::optional<Piece>> next_piece() = 0;

    // The same pieces, each copied.
    asio::awaitable<std::optional<std::string>> next() final {
        auto piece = co_await next_piece();
        if (!piece) co_return std::nullopt;
        co_return std::string(piece->bytes());
    }
};

}  // namespace http
