/*
 * Connects the Git routes to the shared access decision. admit collects the owner, repository name
 * and credentials from the request, passes them to ops::git_access::admit, and turns a refusal
 * into an HTTP response. The same service value goes into the decision and into the wording of the
 * refusal.
 */
#include "git_http/access.hpp"

#include "face/rate_limit_request.hpp"
#include "face/state.hpp"
#include "git_http/responses.hpp"
#include "http/authorization.hpp"
#include "http/request.hpp"

namespace git::http {

namespace asio = boost::asio;
using ops::git_access::Refusal;
using ops::git_access::RepoOwner;

RepoOwner owner_of(const ::http::Request& req) {
    // A team parameter wins over a username. With neither present, the owner is a user with an
    // empty name.
    if (auto team = req.param("team_slug")) return {RepoOwner::Kind::Team, std::string(*team)};
    return {RepoOwner::Kind::User, std::string(req.param("username").value_or(""))};
}

// Space (32) to tilde (126) and tab pass; 127 and bytes from 128 up do not. An empty value passes.
bool tabs_and_visible(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    return true;
}

GitCredentials parse_authorization(std::optional<std::string_view> header) {
    namespace authz = ::http::authorization;
    auto cred = authz::parse(header);
    if (auto* b = std::get_if<authz::Bearer>(&cred)) return BearerCredentials{std::move(b->token)};
    // The client is left empty here; extract_credentials fills it in for Basic credentials.
    if (auto* b = std::get_if<authz::Basic>(&cred)) return BasicCredentials{std::move(b->username), std::move(b->password), {}};
    return std::monostate{};
}

GitCredentials extract_credentials(const ::http::Request& req) {
    auto credentials = parse_authorization(req.header("authorization"));
    if (auto* basic = std::get_if<BasicCredentials>(&credentials))
        basic->client = {req.ext<limits::RateLimiter>(), face::rate_limit::client_address(req)};
    return credentials;
}

::http::Response refusal_response(Refusal refusal, protocol::Service service) {
    switch (refusal) {
        case Refusal::NotFound: return ::http::Response::empty(404);
        case Refusal::SignIn: return auth_failure_response(false, service);
        case Refusal::Forbidden: return auth_failure_response(true, service);
        // StoreFailed shares the 500 after the switch, which also answers a value outside the
        // enumeration.
        case Refusal::StoreFailed: break;
    }
    return ::http::Response::empty(500);
}

asio::awaitable<std::expected<Admitted, ::http::Response>> admit(const ::http::Request& req, protocol::Service service) {
    // A missing repo_slug is passed on as an empty name and left to the operation to judge.
    auto admitted = co_await ops::git_access::admit(core::state::from(req), owner_of(req), std::string(req.param("repo_slug").value_or("")),
                                                    extract_credentials(req), service);
    if (!admitted) co_return std::unexpected(refusal_response(admitted.error(), service));
    co_return std::move(*admitted);
}

}  // namespace git::http
