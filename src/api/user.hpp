#pragma once
// The user endpoints of the REST API: accounts (create, list, read, update, deactivate), the activity text,
// pings, a user's history, user suggestions and the username check.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/error.hpp"
#include "db/user.hpp"
#include "events/user_ping.hpp"
#include "http/router.hpp"
#include "pg/pool.hpp"

namespace api::user {

// Candidates the username suggestion tries before it gives up.
inline constexpr std::uint32_t kMaxUsernameCandidates = 100;

// Trimmed and lower-cased; 400 "username", "invalid_username" or "reserved_username" when it cannot be one.
ApiResult<std::string> normalize_username(std::string_view requested);
// The candidate for `counter` (from 2 on): as much of `base` as keeps it within 20 characters, "-", counter.
std::string username_candidate(std::string_view base, std::uint32_t counter);
// The first free candidate for a taken name, or none when the bounded search found nothing free.
boost::asio::awaitable<models::DbResult<std::optional<std::string>>> suggest_username(pg::Executor db, std::string_view base);

http::Router router();

}  // namespace api::user
