#include "api/route_frame.hpp"

#include <memory>

#include "face/state.hpp"

namespace asio = boost::asio;

namespace api::auth {

class Frame {
public:
    static asio::awaitable<http::Response> run(http::Request& req, Needs needs, std::shared_ptr<const TokenHandler> handler) {
        const auto& state = core::state::from(req);
        auto caller = co_await RouteCaller::of(req, state, needs);
        if (!caller) co_return caller.error().into_response();
        auto answer = co_await (*handler)(req, *caller);
        // The token comes before the input: a refusal made while the token was not judged yields to its refusal.
        if (answer.status < 400 || caller->settled()) co_return answer;
        auto judged = co_await caller->viewer(pg::Executor(state.db));
        if (!judged) co_return judged.error().into_response();
        co_return answer;
    }
};

http::Handler token_route(Needs needs, TokenHandler handler) {
    // Shared, so a request holds the route's handler however long it runs, and copies no more than a count.
    auto shared = std::make_shared<const TokenHandler>(std::move(handler));
    return [needs, shared](http::Request& req) { return Frame::run(req, needs, shared); };
}

}  // namespace api::auth
