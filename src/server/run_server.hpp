#pragma once
// The start-up sequence: CSRF and session settings, the pool, the data directories, AppState, the
// schedulers, the router, the listener; then serve until the process ends.
#include "server/cli.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace server {

// Answers an error (its top-level message) when start-up or serving fails. An unusable SESSION_KEY or base
// URL ends the process with status 101 instead.
boost::asio::awaitable<std::expected<void, std::string>> run_server(ServeArgs args);

// SESSION_KEY as the session layer needs it, or the message that stops the start-up.
std::expected<std::array<std::uint8_t, 64>, std::string> read_session_key(const char* value);

}  // namespace server
