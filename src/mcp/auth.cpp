#include "mcp/auth.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "base/url.hpp"
#include "state/app_state.hpp"
#include "db/api_token.hpp"
#include "http/authorization.hpp"
#include "mcp/rpc.hpp"
#include "ops/token_standing.hpp"

namespace mcp {

namespace {

http::Response refusal(int status, std::string message) {
    auto res = write_rpc_response(JsonRpcResponse::failure(std::nullopt, kAuthenticationFailed, std::move(message)));
    res.status = status;
    if (status == 401) res.header("www-authenticate", "Bearer");
    return res;
}

// A store that failed (no pooled connection in time, the database away) says nothing of the token: a server
// error, never a refusal that would tell a valid token's holder to sign in again.
http::Response store_failure() {
    auto res = write_rpc_response(JsonRpcResponse::failure(std::nullopt, kInternalError, "Internal error."));
    res.status = 500;
    return res;
}

struct Origin {
    std::string scheme, host;
    std::optional<std::uint16_t> port;
    bool operator==(const Origin&) const = default;
};

// The origin of a URL; nothing for text that is no URL.
std::optional<Origin> origin_of(std::string_view text) {
    auto url = base::url::parse(text);
    if (!url || !url->has_authority) return std::nullopt;
    return Origin{url->scheme, url->host, url->port};
}

// "localhost", "[::1]" or a dotted IPv4 address in 127.0.0.0/8; a name that merely starts with "127." is
// anyone's ("127.0.0.1.evil.example").
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    for (std::size_t at = 0; at <= host.size(); ++parts) {
        std::size_t end = std::min(host.find('.', at), host.size());
        auto part = host.substr(at, end - at);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(part)) > 255)
            return false;
        at = end + 1;
    }
    return parts == 4;
}

}  // namespace

std::expected<std::string, http::Response> presented_bearer(const http::Headers& headers) {
    auto credential = http::authorization::parse_exact_bearer(headers.get("authorization"));
    auto* bearer = std::get_if<http::authorization::Bearer>(&credential);
    if (!bearer) return std::unexpected(refusal(401, "Authentication required. Provide a Bearer token."));
    return std::move(bearer->token);
}

http::Response caller_refusal(const models::DbError& refused) {
    switch (ops::token::standing_of(refused)) {
        case ops::token::Standing::Unknown: return refusal(401, "Invalid API token.");
        // Revoked, expired, owner gone or inactive: one answer, so a client learns nothing of which.
        case ops::token::Standing::Refused: return refusal(403, "API token user is invalid or inactive.");
        case ops::token::Standing::Usable:
        case ops::token::Standing::StoreFailed: break;
    }
    return store_failure();
}

boost::asio::awaitable<std::expected<models::User, http::Response>> authenticate_bearer(const core::state::AppState& state,
                                                                                        const http::Headers& headers) {
    auto bearer = presented_bearer(headers);
    if (!bearer) co_return std::unexpected(std::move(bearer.error()));
    auto user = co_await ops::token::user_of(state.db, *bearer);
    if (!user) co_return std::unexpected(caller_refusal(user.error()));
    co_return std::move(*user);
}

std::optional<http::Response> refuse_foreign_origin(const core::state::AppState& state, const http::Headers& headers) {
    auto header = headers.get("origin");
    if (!header) return std::nullopt;
    // A browser sends the bare origin: anything more ("null", a path, credentials) is no origin of ours.
    auto url = base::url::parse(*header);
    const bool bare = url && url->has_authority && url->username.empty() && url->password.empty() && url->path == "/" && !url->query &&
                      !url->fragment && !header->ends_with('/');
    if (bare) {
        const Origin asked{url->scheme, url->host, url->port};
        if (asked == origin_of(state.base_url) || asked == origin_of(state.api_base_url)) return std::nullopt;
        if (state.listens_on_loopback && (asked.scheme == "http" || asked.scheme == "https") && is_loopback_host(asked.host))
            return std::nullopt;
    }
    auto res = write_rpc_response(JsonRpcResponse::failure(std::nullopt, kAuthenticationFailed, "Origin not allowed."));
    res.status = 403;
    return res;
}

}  // namespace mcp
