#pragma once
// A pack sink that feeds the streamed response body from a blocking-pool thread.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <stop_token>

#include "git/pack/sink.hpp"
#include "http/channel.hpp"

namespace git::http {

class ChannelSink : public pack::Sink {
public:
    ChannelSink(std::shared_ptr<::http::BodyChannel> tx, boost::asio::any_io_executor io, std::stop_token client_gone = {})
        : tx_(std::move(tx)), io_(std::move(io)), client_gone_(std::move(client_gone)) {}
    // Blocks the calling (blocking-pool) thread while the channel is full; false once the client is gone.
    bool send(std::string message) override;

private:
    std::shared_ptr<::http::BodyChannel> tx_;
    boost::asio::any_io_executor io_;
    std::stop_token client_gone_;
    bool closed_ = false;
};

}  // namespace git::http
