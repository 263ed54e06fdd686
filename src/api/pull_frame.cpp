/*
 * Reads the scope and number of a pull route, opens the repository, finds the pull and applies the
 * pull gates, turning refusals and store errors into API errors. The steps build on each other:
 * the lookup needs the repository's id, and the gates need both loaded rows. No state is kept here
 * between calls, so the caller carries the session and the rows from one step to the next.
 */
#include "api/pull_frame.hpp"

#include <fmt/format.h>

#include "pg/batch.hpp"
#include "ops/pull.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace api::pull {

std::optional<models::TeamSlug> PullPath::team_slug() const {
    if (const auto* t = std::get_if<repo::RepoPathScope::Team>(&scope.value)) return models::TeamSlug{t->team_slug};
    return std::nullopt;
}

// The team form is chosen only when `team_slug` is present and `username` is not; with both, the
// personal form wins. An absent parameter becomes an empty slug here, not an error.
PullPath read_scope(const http::Request& req) {
    std::string slug(req.param("repo_slug").value_or(""));
    if (auto team = req.param("team_slug"); team && !req.param("username"))
        return PullPath{repo::RepoPathScope{repo::RepoPathScope::Team{std::string(*team), slug}}};
    return PullPath{repo::RepoPathScope{repo::RepoPathScope::User{std::string(req.param("username").value_or("")), slug}}};
}

std::expected<std::int32_t, http::Rejection> read_number(const http::Request& req) {
    return http::path_integer<std::int32_t>(req, "number");
}

// For number 7 in the repository "web" the answers are "pull number '7' not found." and "repo pull
// number '7' not found for repo 'web'."
ApiError pull_not_found(Missing style, std::int32_t number, const models::Repo& repo) {
    if (style == Missing::NumberOnly)
        return api_error_from_model_error(ModelError::not_found(fmt::format("pull number '{}' not found.", number)));
    return api_error_from_model_error(
        ModelError::not_found(fmt::format("repo pull number '{}' not found for repo '{}'.", number, repo.slug)));
}

namespace {

ApiResult<models::RepoPull> found_or_error(models::DbResult<models::RepoPull> pull, Missing style, std::int32_t number,
                                           const models::Repo& repo) {
    if (pull) return std::move(*pull);
    // Only NotFound gets the numbered message; other store errors keep their own answer, so a
    // failed query is not reported as a missing pull.
    if (pull.error().is(models::DbError::Kind::NotFound)) return std::unexpected(pull_not_found(style, number, repo));
    return std::unexpected(api_error_from_db(pull.error()));
}

}  // namespace

asio::awaitable<ApiResult<models::RepoPull>> find_pull(pg::Executor db, const models::Repo& repo, std::int32_t number, Missing style) {
    auto pull = co_await models::repo_pull::find_by_number(db, repo.id, number);
    co_return found_or_error(std::move(pull), style, number, repo);
}

asio::awaitable<ApiResult<repo::ViewerGated>> open_for_viewer(pg::Session& session, auth::RouteCaller& caller, const PullPath& path) {
    pg::Batch batch(session);
    co_return co_await repo::gated_for_viewer(batch, caller, path.scope, repo::Gate::ReadOrUpstream);
}

ApiError db_failure(const pg::Error& e) { return api_error_from_db(models::db_error(e)); }

asio::awaitable<bool> has_maintainer_access(pg::Executor db, const models::Repo& repo, const models::User& user) {
    auto ok = co_await repo::ensure_maintainer_access(db, repo, user);
    co_return ok.has_value();
}

asio::awaitable<ApiResult<void>> ensure_pull_visible(pg::Executor db, const models::Repo& repo, const models::RepoPull& pull,
                                                     const core::access::Viewer& viewer, Missing style) {
    auto visible = co_await ops::pull::require_visible_to_viewer(db, viewer, repo, pull, ops::pull::missing(pull.number, repo));
    if (visible) co_return ApiResult<void>{};
    // Not seen is answered as the route answers a number with no pull, in its own words.
    if (visible.error().is(ops::OpError::Kind::NotFound)) co_return std::unexpected(pull_not_found(style, pull.number, repo));
    co_return std::unexpected(api_error_from_op(visible.error()));
}

asio::awaitable<ApiResult<void>> ensure_pull_author_or_maintainer_access(pg::Executor db, const models::Repo& repo,
                                                                         const models::RepoPull& pull, const models::User& user) {
    auto decision = co_await repo_access::decide(db, user, repo);
    if (!decision) co_return std::unexpected(api_error_from_db(decision.error()));
    // Authorship is passed in as a flag beside the repository decision, so being the author is
    // weighed with the repository's state and does not grant the write by itself.
    auto right = core::access::pull_author_write(*decision, pull.created_by_id == user.id);
    if (right) co_return ApiResult<void>{};
    // `right.refusal` is dereferenced only on this path, where the check has failed; the refusal
    // is worded as the Maintainer gate words it.
    co_return std::unexpected(repo::api_error_from_access_error(repo::Gate::Maintainer, *right.refusal, repo));
}

}  // namespace api::pull
