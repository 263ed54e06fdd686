#pragma once
// Which repository a Git request names, who its caller is by the credentials it carries, and whether that
// caller may read or write the repository.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/access.hpp"
#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "git/protocol/v1.hpp"
#include "http/response.hpp"
#include "ops/sign_in.hpp"

namespace core::state {
struct AppState;
}
namespace http {
class Request;
}

namespace git::http {

// Credentials of a Git request, read from its first authorization header; unreadable ones are none. A Basic
// password is checked through the one password throttle of every face, so it carries where it came from.
struct BearerCredentials {
    std::string token;
};
struct BasicCredentials {
    std::string username;
    std::string password;
    ops::sign_in::Client client;
};
using GitCredentials = std::variant<std::monostate, BearerCredentials, BasicCredentials>;

// The credentials alone, from no client: nothing is counted for them.
GitCredentials parse_authorization(std::optional<std::string_view> header);
// The credentials with the request's client: the process's limiter and the client address.
GitCredentials extract_credentials(const ::http::Request& req);

// The owner part of a Git path, as written there.
struct GitRepoOwner {
    enum class Kind { Team, User };
    Kind kind;
    std::string name;
};

struct ResolvedRepo {
    models::Repo repo;
    std::variant<models::User, models::Team> owner;
};

// The owner named by a matched Git route: `team_slug` for team paths, else `username`.
GitRepoOwner owner_of(const ::http::Request& req);

// Whether a header value holds only tabs and visible ASCII (the only values the Git routes read).
bool tabs_and_visible(std::string_view v);

// The repository, or the answer to give: 404 when it is missing, deleted, inactive or of an inactive team, an
// empty 500 when the store failed.
boost::asio::awaitable<std::expected<ResolvedRepo, ::http::Response>> resolve_repo(const core::state::AppState& state,
                                                                                   const GitRepoOwner& owner, std::string slug);

// A caller the repository's access decision lets through; `user` is nobody for an anonymous read of a public
// repository.
struct Authorized {
    std::optional<models::User> user;
    core::access::Decision decision;
};

// The caller and what the access decision grants, or the answer to give: the refusal (a challenge when nobody
// signed in), or an empty 500 when the store failed.
boost::asio::awaitable<std::expected<Authorized, ::http::Response>> authorize(GitCredentials credentials,
                                                                              const core::state::AppState& state, const ResolvedRepo& repo,
                                                                              protocol::Service service);

}  // namespace git::http
