/*
 * Works out whom a request is counted against. The session is asked first, then the token in the
 * authorization header, which is resolved through the limiter's cache and then the store, and last
 * the network address. The limiter travels in the request's extensions and also supplies the list
 * of trusted proxies. A refused token is kept apart from a server failure all the way up, because
 * callers answer the two differently.
 */
#include "face/rate_limit_request.hpp"

#include <algorithm>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "state/app_state.hpp"
#include "db/api_token.hpp"
#include "db/user.hpp"
#include "http/authorization.hpp"
#include "http/session.hpp"
#include "base/log.hpp"
#include "ops/token_standing.hpp"

namespace face::rate_limit {

std::expected<RateLimiter, http::Response> rate_limiter_from_extensions(http::Request& req) {
    // The caller gets a copy; the limiter in the extensions stays in place.
    if (auto* limiter = req.ext<RateLimiter>()) return *limiter;
    VOSKARN_ERROR("RateLimiter not found in request extensions. Ensure the rate-limiter middleware is installed.");
    return std::unexpected(http::Response::empty(500));
}

void notify_rules_changed(http::Request& req) {
    if (auto* limiter = req.ext<RateLimiter>()) limiter->rules_changed();
}

namespace {

// Visible ASCII and tab only; anything else makes the header unusable.
bool usable_header(std::string_view v) {
    // Where char is signed, bytes above 0x7F are negative and fail the lower bound; where it is
    // unsigned they fail the upper one.
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// The result is a view into the caller's text, so it must not outlive it; an all-blank value
// becomes empty.
std::string_view trim_space_tab(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

}  // namespace

std::optional<std::string> token_from_authorization(std::string_view value) {
    auto cred = http::authorization::parse(value);
    // Trailing blanks go too: the limiter counts one caller whether or not its client pads the value.
    if (auto* b = std::get_if<http::authorization::Bearer>(&cred)) return std::string(trim_space_tab(b->token));
    // The password is the token and the user name is ignored. An empty password counts as no
    // token, while an empty bearer token is still returned.
    if (auto* b = std::get_if<http::authorization::Basic>(&cred); b && !b->password.empty()) return std::move(b->password);
    return std::nullopt;
}

// With P trusted, "A, B, P" is read from the right: P is trusted, so the walk steps left, and B is
// returned without A being looked at. With only "P", P itself is returned.
std::optional<IpAddress> forwarded_client(std::string_view value, const std::vector<IpAddress>& trusted) {
    if (!usable_header(value)) return std::nullopt;
    // Entries left of the nearest untrusted hop were written by the client itself and prove nothing.
    std::optional<IpAddress> client;
    while (true) {
        std::size_t comma = value.rfind(',');
        std::string_view entry = comma == std::string_view::npos ? value : value.substr(comma + 1);
        auto address = IpAddress::parse(trim_space_tab(entry));
        // One unreadable entry discards the whole walk, including trusted hops already passed.
        if (!address) return std::nullopt;
        client = address;
        if (std::find(trusted.begin(), trusted.end(), *address) == trusted.end()) return client;
        if (comma == std::string_view::npos) return client;
        value = value.substr(0, comma);
    }
}

namespace {

// Whether the judgement of a token refused the caller, rather than failed.
bool refuses_caller(const models::DbError& e) { return ops::token::standing_of(e) != ops::token::Standing::StoreFailed; }

// The token's user, or the store's refusal of the token or its user, or its failure.
boost::asio::awaitable<models::DbResult<models::UserUuid>> find_token_user(pg::Executor db, std::string token) {
    auto user = co_await ops::token::user_of(db, token);
    if (!user) co_return std::unexpected(std::move(user.error()));
    co_return user->uuid;
}

}  // namespace

// Refusal and store failure both become nullopt here; use resolve_token_user where the difference
// matters.
boost::asio::awaitable<std::optional<models::UserUuid>> lookup_token_user(pg::Executor db, std::string token) {
    auto user = co_await find_token_user(db, std::move(token));
    if (!user) co_return std::nullopt;
    co_return *user;
}

boost::asio::awaitable<models::DbResult<models::UserUuid>> resolve_token_user(ApiTokenCache& cache, pg::Executor db, std::string token) {
    if (auto fresh = cache.lookup(token)) co_return *fresh;
    // The token is copied, not moved, because it is still needed as the cache key below.
    auto user = co_await find_token_user(db, token);
    if (!user) {
        // A caller's token refused is the caller's matter, not the server's.
        if (refuses_caller(user.error())) VOSKARN_INFO("rate limit: an API token no longer resolves to a user");
        else VOSKARN_WARN("rate limit: could not resolve API token to user");
        co_return std::unexpected(std::move(user.error()));
    }
    // Only a resolved user is stored, so a refusal or failure is asked of the store again next
    // time.
    cache.store(std::move(token), *user);
    co_return *user;
}

std::optional<IpAddress> client_address(const http::Request& req) {
    std::optional<IpAddress> peer = IpAddress::parse(req.peer_ip());
    const RateLimiter* limiter = req.ext<RateLimiter>();
    if (peer && limiter) {
        const auto& trusted = limiter->trusted_proxies();
        if (std::find(trusted.begin(), trusted.end(), *peer) != trusted.end()) {
            std::string forwarded;
            // Lines are joined in the order received, which keeps the nearest hop at the right end
            // where forwarded_client starts.
            for (auto line : req.headers().get_all("x-forwarded-for")) {
                if (!forwarded.empty()) forwarded += ',';
                forwarded += line;
            }
            if (!forwarded.empty()) {
                // A header that yields no client falls through to the peer, so the proxy's own
                // address is counted.
                if (auto client = forwarded_client(forwarded, trusted)) return client;
            }
        }
    }
    return peer;
}

boost::asio::awaitable<std::expected<RateLimitSubject, NoSubject>> extract_subject(http::Request& req, const core::state::AppState& state) {
    if (auto* session = http::session(req)) {
        if (auto value = session->get("user_uuid")) {
            // A stored value that does not parse as a UUID is passed over, and the token and
            // address are tried next.
            if (auto uuid = base::uuid::parse(*value)) co_return RateLimitSubject::user(models::UserUuid{*uuid});
        }
    }

    std::optional<std::string> token;
    if (auto auth = req.header("authorization")) token = token_from_authorization(*auth);
    const RateLimiter* limiter = req.ext<RateLimiter>();
    // Once a token is present, this branch returns on every path, so the address is never used in
    // its place.
    if (token) {
        if (!limiter) {
            VOSKARN_ERROR(
                "rate limit subject extraction: Authorization header present but RateLimiter not found in request "
                "extensions. Ensure the RateLimiter middleware is installed.");
            co_return std::unexpected(NoSubject{});
        }
        pg::Executor db(state.db);
        // resolve_token_user logged why, at the level it deserves.
        auto user = co_await resolve_token_user(limiter->token_cache(), db, std::move(*token));
        // The store's error is handed on only for a refusal; a failure leaves token_refused empty,
        // which tells the caller to answer failure().
        if (!user && refuses_caller(user.error())) co_return std::unexpected(NoSubject{std::move(user.error())});
        if (!user) {
            VOSKARN_ERROR("rate limit subject extraction: token could not be resolved to user");
            co_return std::unexpected(NoSubject{});
        }
        co_return RateLimitSubject::user(*user);
    }

    // Reached without a token, which includes an authorization header that carries none. No
    // limiter is required here: without one, client_address gives the peer.
    if (auto client = client_address(req)) co_return RateLimitSubject::anonymous(*client);
    VOSKARN_ERROR("rate limit subject extraction failed: no session, token, or IP available");
    co_return std::unexpected(NoSubject{});
}

}  // namespace face::rate_limit
