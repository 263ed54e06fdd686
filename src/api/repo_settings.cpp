#include "api/repo_settings.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "api/auth.hpp"
#include "api/body_records.hpp"
#include "api/json_body.hpp"
#include "api/repo.hpp"
#include "api/team.hpp"
#include "base/json.hpp"
#include "db/api_token.hpp"
#include "db/repo_list.hpp"
#include "events/event_emit.hpp"
#include "events/publish.hpp"
#include "face/paging_request.hpp"
#include "face/repo_with_clone_url.hpp"
#include "face/state.hpp"
#include "git/utils/repo_init.hpp"
#include "http_shared/repo_head.hpp"

namespace asio = boost::asio;

namespace api::repo {

namespace {

http::Response reject(const ApiError& e) { return e.into_response(); }

constexpr std::string_view kVisibilities[] = {"public", "private"};
constexpr std::string_view kPullPolicies[] = {"any", "team", "owner"};
constexpr std::string_view kStatuses[] = {"active", "archived", "deleted"};

// The body of an update: every member optional, null the same as absent.
std::expected<models::RepoChanges, http::Rejection> read_repo_update(const boost::json::object& o) {
    JsonFields f(o, JsonFields::Null::absent);
    models::RepoChanges c;
    for (auto [key, field] : {std::pair{"name", &models::RepoChanges::name}, std::pair{"description", &models::RepoChanges::description},
                              std::pair{"about", &models::RepoChanges::about}, std::pair{"slug", &models::RepoChanges::slug},
                              std::pair{"default_branch", &models::RepoChanges::default_branch}}) {
        auto text = f.optional_string(key);
        if (!text) return std::unexpected(text.error());
        c.*field = std::move(*text);
    }
    auto visibility = f.optional_word("visibility", kVisibilities);
    if (!visibility) return std::unexpected(visibility.error());
    if (*visibility) c.visibility = *models::from_word<models::RepoVisibility>(**visibility);
    auto policy = f.optional_word("public_repo_pull_policy", kPullPolicies);
    if (!policy) return std::unexpected(policy.error());
    if (*policy) c.public_repo_pull_policy = *models::from_word<models::PublicRepoPullPolicy>(**policy);
    auto status = f.optional_word("status", kStatuses);
    if (!status) return std::unexpected(status.error());
    if (*status) c.status = *models::from_word<models::RepoStatus>(**status);
    for (auto [key, field] : {std::pair{"require_fastforward", &models::RepoChanges::require_fastforward},
                              std::pair{"require_private_pulls", &models::RepoChanges::require_private_pulls},
                              std::pair{"is_active", &models::RepoChanges::is_active}}) {
        auto flag = f.optional_bool(key);
        if (!flag) return std::unexpected(flag.error());
        c.*field = *flag;
    }
    auto quota = f.optional_i64("max_disk_bytes");
    if (!quota) return std::unexpected(quota.error());
    c.max_disk_bytes = *quota;
    return c;
}

// The store's refusals of a changed slug or value, in the caller's words; `slug` exactly as sent.
ApiError update_error(const models::DbError& e, const std::optional<std::string>& slug, PathForm form) {
    if (e.is(models::DbError::Kind::Constraint)) {
        const auto& c = e.constraint_name();
        const std::string sent = slug.value_or("");
        std::optional<std::string> msg;
        if (c == "reserved_repo_slug") msg = fmt::format("repo slug '{}' is reserved", sent);
        else if (c == "unique_team_repo_slug" && form == PathForm::Team) msg = fmt::format("team repo with slug '{}' already exists", sent);
        else if (c == "unique_created_by_repo_slug" && form == PathForm::User) msg = fmt::format("personal repo with slug '{}' already exists", sent);
        else if (c == "valid_repo_visibility") msg = "visibility should be 'public' or 'private'";
        else if (c == "valid_public_repo_pull_policy") msg = "public_repo_pull_policy should be 'any', 'team', or 'owner'";
        if (msg) return api_error_from_model_error(ModelError::conflict(*msg));
    }
    return api_error_from_model_error(ModelError::from_db(e));
}

ApiError head_sync_error(const git::utils::HeadSyncError& e) {
    if (e.kind == git::utils::HeadSyncError::Kind::InvalidDefaultBranch)
        return ApiError::internal("repo_default_branch_invalid", "An internal error occurred.");
    return ApiError::internal("repo_head_sync_failed", "An internal error occurred.");
}

std::string_view head_sync_kind(git::utils::HeadSyncError::Kind k) {
    using K = git::utils::HeadSyncError::Kind;
    switch (k) {
        case K::InvalidDefaultBranch: return "InvalidDefaultBranch";
        case K::OpenRepo: return "OpenRepo";
        case K::ReadHead: return "ReadHead";
        case K::UpdateHead: return "UpdateHead";
    }
    return "HeadSync";
}

asio::awaitable<ApiResult<models::Repo>> update_repo(const core::state::AppState& state, const auth::ApiAuth& auth, const RepoPathScope& scope,
                                                     PathForm form, const models::RepoChanges& changes) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return std::unexpected(api_error_from_db(models::db_error(tx.error())));
    pg::Executor db(*tx);
    auto user = co_await models::api_token::resolve_user(db, auth.token);
    if (!user) co_return std::unexpected(api_error_from_db(user.error()));

    std::optional<models::TeamSlug> team_slug;
    if (const auto* t = std::get_if<RepoPathScope::Team>(&scope.value)) {
        auto team = co_await team::find_team(db, t->team_slug);
        if (!team) co_return std::unexpected(team.error());
        auto member = co_await team::ensure_team_member(db, *team, *user);
        if (!member) co_return std::unexpected(member.error());
        team_slug = models::TeamSlug{t->team_slug};
    } else if (auto self = ensure_staff_or_self(*user, std::get<RepoPathScope::User>(scope.value).username); !self) {
        co_return std::unexpected(self.error());
    }
    // Presence alone counts: the same value as the stored one is refused too.
    if (!user->is_staff.value) {
        if (changes.slug) co_return std::unexpected(ApiError::forbidden("staff_only_fields", "Repo slug cannot be updated."));
        if (changes.max_disk_bytes) co_return std::unexpected(ApiError::forbidden("staff_only_fields", "Repo max_disk_bytes cannot be updated."));
    }
    auto before = co_await find_repo(db, scope);
    if (!before) co_return std::unexpected(before.error());
    if (form == PathForm::User && changes.public_repo_pull_policy == models::PublicRepoPullPolicy::Team)
        co_return std::unexpected(ApiError::conflict("public_repo_pull_policy", "The `team` public pull policy is only available for team repos."));
    if (changes.default_branch)
        if (auto valid = validate_default_branch(*changes.default_branch); !valid) co_return std::unexpected(valid.error());
    if (changes.slug)
        if (auto valid = validate_repo_slug(*changes.slug); !valid) co_return std::unexpected(valid.error());

    auto updated = co_await models::repo::update(db, *before, changes);
    if (!updated) co_return std::unexpected(update_error(updated.error(), changes.slug, form));

    if (changes.default_branch)
        if (auto head = co_await http_shared::repo_head::sync_head(state, *updated); !head) co_return std::unexpected(head_sync_error(head.error()));

    std::vector<models::Event> events;
    if (auto ev = co_await store_repo_event(db, event_emit::emit_repo_updated, *user, *updated, team_slug)) events.push_back(std::move(*ev));

    auto committed = co_await events_server::commit_and_publish(*tx, state, std::move(events));
    if (!committed) {
        // The stored default branch did not change, so HEAD goes back to it.
        if (changes.default_branch) {
            if (auto restored = co_await http_shared::repo_head::sync_head(state, *before); !restored)
                spdlog::error("failed to restore repository HEAD after database commit failure error={} repo_uuid={}",
                              head_sync_kind(restored.error().kind), before->uuid.to_string());
        }
        co_return std::unexpected(api_error_from_db(committed.error()));
    }
    co_return std::move(*updated);
}

asio::awaitable<http::Response> update_route(http::Request& req, PathForm form) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return reject(auth.error());
    auto scope = path_scope(req, form);
    auto json = co_await json_body(req, records::kRepoUpdate);
    if (!json) co_return json.error().response();
    auto body = read_repo_update(*json);
    if (!body) co_return body.error().response();
    auto updated = co_await update_repo(state, *auth, scope, form, *body);
    if (!updated) co_return reject(updated.error());
    co_return write_repo_view(core::clone_url::with_clone_url(std::move(*updated), state.git_base_url, clone_owner_path(scope)));
}

http::Response write_repo_page(const core::paging::Paging& paging, std::vector<models::Repo> rows) {
    auto page = paging.fill(std::move(rows));
    return http::Response::json(200, base::json::write(page.to_json([](const models::Repo& r) { return models::repo::serialize_repo(r); })));
}

models::ListPage list_page(const core::paging::Paging& paging) { return models::ListPage{paging.page(), paging.page_size()}; }

}  // namespace

asio::awaitable<http::Response> update_team_repo(http::Request& req) { co_return co_await update_route(req, PathForm::Team); }
asio::awaitable<http::Response> update_user_repo(http::Request& req) { co_return co_await update_route(req, PathForm::User); }

asio::awaitable<http::Response> list_team_repos(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return reject(auth.error());
    std::string team_slug(req.param("team_slug").value_or(""));
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto user = co_await models::api_token::resolve_user(state.db, auth->token);
    if (!user) co_return reject(api_error_from_db(user.error()));
    auto team = co_await team::find_team(state.db, team_slug);
    if (!team) co_return reject(team.error());
    auto member = co_await team::ensure_team_member(state.db, *team, *user);
    if (!member) co_return reject(member.error());
    auto rows = co_await models::repo::list_all_for_team(state.db, team->id, list_page(*paging));
    if (!rows) co_return reject(api_error_from_db(rows.error()));
    co_return write_repo_page(*paging, std::move(*rows));
}

asio::awaitable<http::Response> list_user_repos(http::Request& req) {
    const auto& state = core::state::from(req);
    auto auth = co_await auth::authenticate(req, state);
    if (!auth) co_return reject(auth.error());
    std::string username(req.param("username").value_or(""));
    auto paging = core::paging::paging_from_request(req, state);
    if (!paging) co_return paging.error().response();

    auto user = co_await models::api_token::resolve_user(state.db, auth->token);
    if (!user) co_return reject(api_error_from_db(user.error()));
    if (auto self = ensure_staff_or_self(*user, username); !self) co_return reject(self.error());
    auto owner = co_await models::user::find_by_username(state.db, username);
    if (!owner) {
        if (owner.error().is(models::DbError::Kind::NotFound))
            co_return reject(api_error_from_model_error(ModelError::not_found(fmt::format("user with username '{}' not found.", username))));
        co_return reject(api_error_from_db(owner.error()));
    }
    auto rows = co_await models::repo::list_personal_by_slug(state.db, owner->id, list_page(*paging));
    if (!rows) co_return reject(api_error_from_db(rows.error()));
    co_return write_repo_page(*paging, std::move(*rows));
}

}  // namespace api::repo
