#pragma once
// A pack sink that feeds the streamed response body from a blocking-pool thread.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "git/pack/sink.hpp"
#include "http/channel.hpp"

namespace git::http {

class ChannelSink : public pack::Sink {
public:
    ChannelSink(std::shared_ptr<::http::BodyChannel> tx, boost::asio::any_io_executor io) : tx_(std::move(tx)), io_(std::move(io)) {}
    // Blocks the calling (blocking-pool) thread while the channel is full.
    bool send(std::string message) override;

private:
    std::shared_ptr<::http::BodyChannel> tx_;
    boost::asio::any_io_executor io_;
    bool closed_ = false;
};

}  // namespace git::http
