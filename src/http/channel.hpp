#pragma once
// A response body fed from another task through a bounded channel (upload-pack answers): the handler
// spawns a producer that sends pieces while the connection sends them on.
//
//   auto [tx, body] = http::BodyChannel::create();
//   runtime::spawn([tx]() -> asio::awaitable<void> {
//       if (!co_await tx->send(piece)) co_return;  // client gone
//       co_await tx->finish();
//   });
//   co_return http::Response::streamed(200, "application/x-git-upload-pack-result", body);
#include "http/body.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>

namespace http {

class BodyChannel {
public:
    // The sending side and the body to answer with; `capacity` pieces may wait unsent.
    static std::pair<std::shared_ptr<BodyChannel>, std::shared_ptr<BodyStream>> create(std::size_t capacity = 16);

    ~BodyChannel();  // a producer that ends without finish() aborts the body
    BodyChannel(const BodyChannel&) = delete;
    BodyChannel& operator=(const BodyChannel&) = delete;

    // Waits while the channel is full; false once the receiver is gone (stop producing then).
    asio::awaitable<bool> send(std::string piece);
    // Ends the body properly.
    asio::awaitable<void> finish();
    // Ends the body as failed: the client sees a truncated answer.
    void fail();

    struct State;

private:
    explicit BodyChannel(std::shared_ptr<State> s) : st_(std::move(s)) {}
    std::shared_ptr<State> st_;
    bool finished_ = false;
};

}  // namespace http
