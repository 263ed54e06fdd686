#pragma once
// The Git routes of one state served in the test's own process, so that a test reads the server's gate and
// spools directly, and a bounded wait for what the server does meanwhile.
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "face/state.hpp"
#include "git_http/routes.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "vtest/co_test.hpp"

namespace gittest {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Polls `done` until it holds or `within` has passed.
template <class F>
inline bool eventually(F done, std::chrono::seconds within) {
    const auto deadline = Clock::now() + within;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The Git routes of one state on a listener of the test runtime, on a free loopback port.
// The listener is left to the end of the process, as its accept loop is, and kept reachable until then.
inline std::vector<http::Listener*>& kept_listeners() {
    // Never destroyed: a static vector would be gone before the leak check at exit looks.
    static auto* kept = new std::vector<http::Listener*>();
    return *kept;
}

struct GitServer {
    http::Listener* listener = nullptr;
    int port = 0;

    explicit GitServer(core::state::AppState state) {
        auto bound = http::Listener::bind(vtest::runtime(), "127.0.0.1", 0);
        if (!bound) throw std::runtime_error(bound.error());
        listener = bound->release();
        kept_listeners().push_back(listener);
        // Far longer than the test looks at them: a stalled connection is still open while its place is read.
        listener->set_write_timeout(std::chrono::seconds(300));
        auto addr = *listener->local_address();
        port = std::stoi(addr.substr(addr.rfind(':') + 1));
        http::Router router = git::http::routes();
        auto shared = std::make_shared<const core::state::AppState>(std::move(state));
        router.layer([shared](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
            core::state::attach(req, shared);
            return next(req);
        });
        auto routes = std::make_shared<const http::Router>(std::move(router));
        http::Listener* l = listener;
        runtime::spawn([l, routes]() -> asio::awaitable<void> { co_await l->serve(routes); });
    }
};

}  // namespace gittest
