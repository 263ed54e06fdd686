/*
 * Reads the authorization header into bearer, basic or no credentials, and attaches the rate
 * limiter and client address to the basic ones.
 */
#include "git_http/credentials.hpp"

#include "http/authorization.hpp"
#include "http/request.hpp"
#include "face/rate_limit_request.hpp"

namespace git::http {

GitCredentials parse_authorization(std::optional<std::string_view> header) {
    namespace authz = ::http::authorization;
    auto cred = authz::parse(header);
    if (auto* b = std::get_if<authz::Bearer>(&cred)) return BearerCredentials{std::move(b->token)};
    if (auto* b = std::get_if<authz::Basic>(&cred)) return BasicCredentials{std::move(b->username), std::move(b->password), {}};
    // Whatever is neither Bearer nor Basic ends here as no credentials, not as an error.
    return std::monostate{};
}

GitCredentials extract_credentials(const ::http::Request& req) {
    auto credentials = parse_authorization(req.header("authorization"));
    // Bearer and absent credentials have no client field and pass through unchanged.
    if (auto* basic = std::get_if<BasicCredentials>(&credentials))
        basic->client = {req.ext<limits::RateLimiter>(), face::rate_limit::client_address(req)};
    return credentials;
}

}  // namespace git::http
