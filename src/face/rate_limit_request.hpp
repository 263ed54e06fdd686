#pragma once
// What a rate-limited handler takes from its request: the process's RateLimiter (put there by the
// rate-limiter middleware) and the subject whose action it counts. The limiter itself (`src/limits`) reads
// no request; this is the faces' half. A limiter missing, or a subject that cannot be read for a fault of the
// server's, answers 500 with an empty body; the handler body does not run.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "limits/rate_limiter.hpp"
#include "limits/subject.hpp"

namespace core::state {
struct AppState;
}

namespace face::rate_limit {

using limits::RateLimiter;
using limits::subject::ApiTokenCache;
using limits::subject::IpAddress;
using limits::subject::RateLimitSubject;

std::expected<RateLimiter, http::Response> rate_limiter_from_extensions(http::Request& req);
// After a committed write of the rules or the site switch: the request's limiter (the process's one) reads
// them again at its next check. A request without a limiter changes nothing.
void notify_rules_changed(http::Request& req);

// Why a request has no subject to count. Either its API token is refused by the store (revoked, expired or
// deleted, or its user made inactive, since the request was authenticated: the caller's matter, which each
// face answers as its own refusal of that token, `token_refused`), or the server failed (logged where it
// happened), answered `failure()`.
struct NoSubject {
    std::optional<models::DbError> token_refused;
    http::Response failure() const { return http::Response::empty(500); }
};

// The session's signed-in user, else an API token's user (a token that does not resolve is refused, never
// a fall-back), else the client address: from `x-forwarded-for` only when the peer is a trusted proxy of the
// limiter in the request, otherwise the peer's own address.
boost::asio::awaitable<std::expected<RateLimitSubject, NoSubject>> extract_subject(http::Request& req, const core::state::AppState& state);

// The client address: from `x-forwarded-for` only when the peer is a trusted proxy of the limiter in the
// request, otherwise the peer's own address; nullopt when neither reads as an address.
std::optional<IpAddress> client_address(const http::Request& req);
// The token an `authorization` value carries: "Bearer <token>" (an empty token counts), or "Basic" with
// base64 of "user:token". nullopt when the value carries none.
std::optional<std::string> token_from_authorization(std::string_view value);
// The client named by an `x-forwarded-for` value (header lines joined with ","): walking from the right,
// the first entry that is not a trusted proxy, or the leftmost when all are. nullopt when an entry on the way
// does not parse as an address.
std::optional<IpAddress> forwarded_client(std::string_view value, const std::vector<IpAddress>& trusted);

// Through the cache: a fresh entry answers at once; otherwise the store is read and a user stored. The
// store's error when it refuses the token or fails.
boost::asio::awaitable<models::DbResult<models::UserUuid>> resolve_token_user(ApiTokenCache& cache, pg::Executor db, std::string token);
// The store alone: an active, unexpired token of an active user.
boost::asio::awaitable<std::optional<models::UserUuid>> lookup_token_user(pg::Executor db, std::string token);

}  // namespace face::rate_limit
