#pragma once
// The repository a page is about: the two locator forms of a repository URL resolved into the repository row,
// its owner, the signed-in viewer, the paths every link starts from, the fork upstream, the open pull count
// and the settings link; and the same with the bare repository opened (`load_repo_page`), which every code
// page starts with. Who may read the repository is the shared access decision, mapped in web/repo_access.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/access.hpp"
#include "state/app_state.hpp"
#include "db/repo.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "git/libgit2.hpp"
#include "http/request.hpp"
#include "web/context.hpp"
#include "web/error.hpp"

namespace web::repo {

// The owner half of a repository URL, as written in it.
struct OwnerLocator {
    enum class Form { User, Team };
    Form form = Form::User;
    std::string name;  // username or team slug

    static OwnerLocator user(std::string name) { return {Form::User, std::move(name)}; }
    static OwnerLocator team(std::string slug) { return {Form::Team, std::move(slug)}; }
};

using RepoOwner = std::variant<models::User, models::Team>;

struct RepoContext {
    models::Repo repo;
    RepoOwner owner;
    std::string owner_path;  // "/alice" or "/teams/core", stored spellings
    std::string repo_path;   // owner_path + "/" + slug
    std::optional<std::string> forked_from;
    std::optional<models::User> viewer;
    core::access::Decision decision;  // the viewer's, on the repository as it was read
    std::optional<std::string> repo_settings_path;
    std::int64_t open_pulls_count = 0;
};

struct RepoPage {
    RepoContext context;
    git::RepoPtr git_repo;
};

template <class T>
using WebTask = boost::asio::awaitable<std::expected<T, WebError>>;

// The locator and slug of a route: `{username}` or `{team_slug}` (the team form when the route has it) and
// `{repo_slug}`.
OwnerLocator locator_of(const http::Request& req);
std::string slug_of(const http::Request& req);

// Resolves the repository and decides whether the viewer may read it. `signin_target` is where a visitor
// comes back to after signing in (the request's own path and query when none).
// Arguments are references (awaited at once): a coroutine's by-value arguments built inside a co_await
// expression are destroyed twice by g++ 12.
WebTask<RepoContext> find_repo_by_owner_slug(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                             std::string_view url_slug, const std::optional<std::string>& signin_target);

// The same for a post whose own steps refuse a deleted or inactive repository, in their order: such a
// repository is found for those who may still read it (its managers, staff), everyone else hears it is missing.
WebTask<RepoContext> find_repo_even_gone(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                         std::string_view url_slug, const std::optional<std::string>& signin_target);

// What a post that shows no page of its repository needs of it: the row, its page path, the viewer and the
// viewer's decision. None of a page's header (owner record, fork upstream, open pull count, settings link).
struct RepoTarget {
    models::Repo repo;
    std::string repo_path;
    std::optional<models::User> viewer;
    core::access::Decision decision;
};

// find_repo_by_owner_slug's lookup and refusals for such a post, the owner and the repository in one
// statement, for the viewer the request has already read from its session.
WebTask<RepoTarget> find_repo_target(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                     std::string_view url_slug, const std::optional<models::User>& viewer,
                                     const std::optional<std::string>& signin_target);

// find_repo_by_owner_slug, then the bare repository opened (on the blocking pool); NotFound "repo_disk" when
// it is not on disk, Internal "repo_disk" when it is there and did not open.
WebTask<RepoPage> load_repo_page(const core::state::AppState& state, const RequestContext& ctx, const OwnerLocator& locator,
                                 std::string_view url_slug);

// The owner of any repository row.
WebTask<RepoOwner> load_repo_owner(pg::Executor db, const models::Repo& repo);

// "<repo_path>/compare", or with "?source=..&target=.." (form encoding) when the refs differ.
std::string compare_href(std::string_view repo_path, std::string_view source, std::string_view target);

// A team's name; a user's name trimmed, or the username when that leaves nothing.
std::string owner_display_name(const RepoOwner& owner);
// The team slug or the username.
std::string owner_slug(const RepoOwner& owner);
// How the pull form names a source repository: "teams/<team>/<repo>" or "<username>/<repo>". Every link
// and default that fills that field writes this form, so the form reads back the repository it came from.
std::string source_repo_locator(const RepoContext& context);

}  // namespace web::repo
