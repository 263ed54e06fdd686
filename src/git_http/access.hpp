#pragma once
// What a Git request says of its caller and its repository, read from the request, handed to the one
// operation that judges both (`ops::git_access::admit`), and the refusal worded as a Git client reads it.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string_view>

#include "git/protocol/v1.hpp"
#include "http/response.hpp"
#include "ops/git_access.hpp"

namespace http {
class Request;
}

namespace git::http {

using ops::git_access::Admitted;
using ops::git_access::BasicCredentials;
using ops::git_access::BearerCredentials;
using GitCredentials = ops::git_access::Credentials;

// The credentials alone, from no client: nothing is counted for them.
GitCredentials parse_authorization(std::optional<std::string_view> header);
// The credentials with the request's client: the process's limiter and the client address.
GitCredentials extract_credentials(const ::http::Request& req);

// The owner named by a matched Git route: `team_slug` for team paths, else `username`.
ops::git_access::RepoOwner owner_of(const ::http::Request& req);

// Whether a header value holds only tabs and visible ASCII (the only values the Git routes read).
bool tabs_and_visible(std::string_view v);

// The Git answer to a refusal: 404 with an empty body when the repository is not there, the credential
// challenge (401) or 403 "forbidden", an empty 500 when the store failed.
::http::Response refusal_response(ops::git_access::Refusal refusal, protocol::Service service);

// The repository and caller of a matched Git route for `service`, or the answer to give.
boost::asio::awaitable<std::expected<Admitted, ::http::Response>> admit(const ::http::Request& req, protocol::Service service);

}  // namespace git::http
