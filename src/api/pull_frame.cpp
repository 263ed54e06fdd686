#include "api/pull_frame.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "db/api_token.hpp"
#include "ops/pull.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace api::pull {

std::optional<models::TeamSlug> PullPath::team_slug() const {
    if (const auto* t = std::get_if<repo::RepoPathScope::Team>(&scope.value)) return models::TeamSlug{t->team_slug};
    return std::nullopt;
}

PullPath read_scope(const http::Request& req) {
    std::string slug(req.param("repo_slug").value_or(""));
    if (auto team = req.param("team_slug"); team && !req.param("username"))
        return PullPath{repo::RepoPathScope{repo::RepoPathScope::Team{std::string(*team), slug}}};
    return PullPath{repo::RepoPathScope{repo::RepoPathScope::User{std::string(req.param("username").value_or("")), slug}}};
}

std::expected<std::int32_t, http::Rejection> read_number(const http::Request& req) {
    return http::path_integer<std::int32_t>(req, "number");
}

namespace {

boost::json::value text_or_null(const std::optional<std::string>& v) {
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

template <class Id>
boost::json::value uuid_or_null(const std::optional<Id>& v) {
    return v ? boost::json::value(v->to_string()) : boost::json::value(nullptr);
}

template <class Name>
boost::json::value name_or_null(const std::optional<Name>& v) {
    return v ? boost::json::value(v->value) : boost::json::value(nullptr);
}

boost::json::value time_or_null(const std::optional<models::DateTime>& v) {
    return v ? boost::json::value(base::time::format_rfc3339(v->value)) : boost::json::value(nullptr);
}

}  // namespace

boost::json::object pull_view(const models::RepoPull& p) {
    boost::json::object o;
    o["uuid"] = p.uuid.to_string();
    o["target_ref"] = p.target_ref;
    o["source_repo"] = p.source_repo;
    o["source_ref"] = p.source_ref;
    o["number"] = p.number;
    o["title"] = p.title;
    o["body"] = p.body;
    o["created_by_uuid"] = p.created_by_uuid.to_string();
    o["created_by_username"] = p.created_by_username.value;
    o["status"] = models::word(p.status);
    o["visibility"] = models::word(p.visibility);
    o["merge_origin"] = models::word(p.merge_origin);
    o["merged_by_uuid"] = uuid_or_null(p.merged_by_uuid);
    o["merged_by_username"] = name_or_null(p.merged_by_username);
    o["merged_at"] = time_or_null(p.merged_at);
    o["merge_commit_oid"] = text_or_null(p.merge_commit_oid);
    o["source_oid_at_merge"] = text_or_null(p.source_oid_at_merge);
    o["target_oid_before_merge"] = text_or_null(p.target_oid_before_merge);
    o["closed_by_uuid"] = uuid_or_null(p.closed_by_uuid);
    o["closed_by_username"] = name_or_null(p.closed_by_username);
    o["closed_at"] = time_or_null(p.closed_at);
    o["created_at"] = base::time::format_rfc3339(p.created_at.value);
    o["updated_at"] = base::time::format_rfc3339(p.updated_at.value);
    return o;
}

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
    if (pull.error().is(models::DbError::Kind::NotFound)) return std::unexpected(pull_not_found(style, number, repo));
    return std::unexpected(api_error_from_db(pull.error()));
}

}  // namespace

asio::awaitable<ApiResult<models::RepoPull>> find_pull(pg::Executor db, const models::Repo& repo, std::int32_t number,
                                                       Missing style) {
    auto pull = co_await models::repo_pull::find_by_number(db, repo.id, number);
    co_return found_or_error(std::move(pull), style, number, repo);
}

asio::awaitable<ApiResult<models::RepoPull>> find_pull_for_update(pg::Transaction& tx, const models::Repo& repo,
                                                                  std::int32_t number, Missing style) {
    auto pull = co_await models::repo_pull::find_by_number_for_update(tx, repo.id, number);
    co_return found_or_error(std::move(pull), style, number, repo);
}

asio::awaitable<ApiResult<Opened>> open_repo(pg::Executor db, const auth::ApiAuth& auth, const PullPath& path, Entry entry) {
    auto user = co_await models::api_token::resolve_user(db, auth.token);
    if (!user) co_return std::unexpected(api_error_from_db(user.error()));
    auto repo = co_await repo::find_repo(db, path.scope);
    if (!repo) co_return std::unexpected(repo.error());
    ApiResult<void> read;
    if (entry == Entry::ReadOrUpstream) read = co_await repo::ensure_read_access_or_upstream(db, *repo, *user);
    else read = co_await repo::ensure_read_access(db, *repo, *user);
    if (!read) co_return std::unexpected(read.error());
    if (entry == Entry::Maintainer) {
        auto write = co_await repo::ensure_maintainer_access(db, *repo, *user);
        if (!write) co_return std::unexpected(write.error());
    }
    co_return Opened{std::move(*user), std::move(*repo)};
}

ApiError db_failure(const pg::Error& e) { return api_error_from_db(models::db_error(e)); }

asio::awaitable<bool> has_maintainer_access(pg::Executor db, const models::Repo& repo, const models::User& user) {
    auto ok = co_await repo::ensure_maintainer_access(db, repo, user);
    co_return ok.has_value();
}

asio::awaitable<ApiResult<void>> ensure_pull_visible(pg::Executor db, const models::Repo& repo, const models::RepoPull& pull,
                                                     const models::User& user) {
    std::optional<models::User> viewer(user);
    auto visible = co_await ops::pull::require_visible(db, viewer, repo, pull);
    if (!visible) co_return std::unexpected(api_error_from_op(visible.error()));
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> ensure_pull_author_or_maintainer_access(pg::Executor db, const models::Repo& repo,
                                                                        const models::RepoPull& pull,
                                                                        const models::User& user) {
    auto decision = co_await repo_access::decide(db, user, repo);
    if (!decision) co_return std::unexpected(api_error_from_db(decision.error()));
    auto right = core::access::pull_author_write(*decision, pull.created_by_id == user.id);
    if (right) co_return ApiResult<void>{};
    co_return std::unexpected(repo::api_error_from_access_error(repo::Gate::Maintainer, *right.refusal, repo));
}

}  // namespace api::pull
