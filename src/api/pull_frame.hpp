#pragma once
// What every pull route of the REST API shares: the path of a pull route, the lookup of a pull
// by number with its not-found answers, and the gates of pulls (visibility of private pulls, the author's or a
// maintainer's write, maintainer standing as a plain flag).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "api/repo.hpp"
#include "db/ids.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/user.hpp"
#include "face/pull_view.hpp"
#include "http/extract.hpp"
#include "http/request.hpp"
#include "pg/pool.hpp"

namespace api::pull {

// The repository part of a team or personal pull route, as the path spells it.
struct PullPath {
    repo::RepoPathScope scope;
    // The team slug of the team form, for event summaries; absent on the personal form.
    std::optional<models::TeamSlug> team_slug() const;
};

// The scope from `team_slug` or `username`, and `repo_slug`.
PullPath read_scope(const http::Request& req);
// `number` as a signed 32-bit integer: anything else is the path reader's 400.
std::expected<std::int32_t, http::Rejection> read_number(const http::Request& req);

using face::pull_view;

// For a read: the repository of the path through the read gate that words every refusal as "repo_access",
// with the caller judged as a viewer beside its lookup in one round, on `session`.
boost::asio::awaitable<ApiResult<repo::ViewerGated>> open_for_viewer(pg::Session& session, auth::RouteCaller& caller, const PullPath& path);
ApiError db_failure(const pg::Error& e);

// Where a missing pull is answered with the numbered message naming the repository (the pull routes) or
// with the shorter one (the review routes).
enum class Missing { NamesRepo, NumberOnly };
ApiError pull_not_found(Missing style, std::int32_t number, const models::Repo& repo);
boost::asio::awaitable<ApiResult<models::RepoPull>> find_pull(pg::Executor db, const models::Repo& repo, std::int32_t number,
                                                              Missing style);
// Maintainer access as a flag: every refusal, and a store failure, is false.
boost::asio::awaitable<bool> has_maintainer_access(pg::Executor db, const models::Repo& repo, const models::User& user);
// The one pull visibility rule (ops::pull::require_visible); a hidden pull is answered as `pull_not_found`
// answers its number in `style`, so that it cannot be told from a pull that does not exist.
boost::asio::awaitable<ApiResult<void>> ensure_pull_visible(pg::Executor db, const models::Repo& repo, const models::RepoPull& pull,
                                                            const core::access::Viewer& viewer, Missing style);
// The author (while the repository is writable and readable to them), else write access to the repository.
boost::asio::awaitable<ApiResult<void>> ensure_pull_author_or_maintainer_access(pg::Executor db, const models::Repo& repo,
                                                                                const models::RepoPull& pull, const models::User& user);

}  // namespace api::pull
