#pragma once
// Which repository a Git request names, and whether its caller may read or write it.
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
#include "git_http/credentials.hpp"
#include "git/protocol/v1.hpp"
#include "http/response.hpp"

namespace core::state {
struct AppState;
}

namespace git::http {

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
