#include "api/event_scope.hpp"

#include <fmt/format.h>

#include "api/repo.hpp"
#include "api/team.hpp"
#include "events/feed.hpp"
#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/team.hpp"
#include "http/extract.hpp"
#include "repo_access/decide.hpp"

namespace asio = boost::asio;

namespace api::event {

namespace {

std::vector<std::string_view> split(std::string_view text, char sep, std::size_t max_parts) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < max_parts) {
        auto i = text.find(sep);
        if (i == std::string_view::npos) break;
        parts.push_back(text.substr(0, i));
        text.remove_prefix(i + 1);
    }
    parts.push_back(text);
    return parts;
}

bool all_non_empty(const std::vector<std::string_view>& parts) {
    for (auto p : parts)
        if (p.empty()) return false;
    return true;
}

std::optional<models::RepoLocator> parse_locator(const std::vector<std::string_view>& parts) {
    if (!all_non_empty(parts)) return std::nullopt;
    if (parts.size() == 2 && parts[0] != "teams") return models::RepoLocator{models::RepoLocator::User{std::string(parts[0]), std::string(parts[1])}};
    if (parts.size() == 3 && parts[0] == "teams") return models::RepoLocator{models::RepoLocator::Team{std::string(parts[1]), std::string(parts[2])}};
    return std::nullopt;
}

ApiError repo_hidden() { return ApiError::not_found("repo_access", "Repo not found."); }

// Public repositories are visible to everyone while live; a deleted or inactive one only to those who may
// manage it, and a private one only to those who may read it themselves.
asio::awaitable<ApiResult<models::Repo>> visible_repo(pg::Executor db, models::RepoId id, const std::optional<models::User>& viewer) {
    auto repo = co_await models::repo::find_by_id(db, id);
    if (!repo) co_return std::unexpected(api_error_from_db(repo.error()));
    auto read = co_await repo::ensure_access(db, repo::Gate::Scope, *repo, viewer);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::move(*repo);
}

}  // namespace

std::optional<std::pair<models::RepoLocator, std::int32_t>> parse_numbered_locator(std::string_view text) {
    auto parts = split(text, '/', 5);
    if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
    std::vector<std::string_view> locator(parts.begin(), parts.end() - 1);
    auto loc = parse_locator(locator);
    if (!loc || parts.back().empty()) return std::nullopt;
    auto n = http::Params::parse_int<std::int32_t>(parts.back());
    if (!n || *n < 1) return std::nullopt;
    return std::make_pair(std::move(*loc), *n);
}

std::optional<models::RequestedScope> parse_api_scope(std::string_view text) {
    using RS = models::RequestedScope;
    if (text == "self") return RS{RS::Self{}};
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    auto prefix = text.substr(0, colon);
    auto rest = text.substr(colon + 1);
    if (prefix == "repo") {
        auto loc = parse_locator(split(rest, '/', 4));
        if (!loc) return std::nullopt;
        return RS{RS::Repo{std::move(*loc)}};
    }
    if (prefix == "pull" || prefix == "thread") {
        auto n = parse_numbered_locator(rest);
        if (!n) return std::nullopt;
        if (prefix == "pull") return RS{RS::Pull{std::move(n->first), n->second}};
        return RS{RS::Thread{std::move(n->first), n->second}};
    }
    if (prefix == "team" || prefix == "user") {
        if (rest.find('/') != std::string_view::npos) return std::nullopt;
        if (prefix == "team") return RS{RS::Team{std::string(rest)}};
        return RS{RS::User{std::string(rest)}};
    }
    return std::nullopt;
}

asio::awaitable<ApiResult<void>> ensure_scope_visible(pg::Executor db, const models::EventScope& scope, const std::optional<models::User>& viewer) {
    using K = models::EventScope::Kind;
    switch (scope.kind()) {
        case K::Repo:
        case K::Thread: {
            auto repo = co_await visible_repo(db, scope.repo_id(), viewer);
            if (!repo) co_return std::unexpected(std::move(repo.error()));
            co_return ApiResult<void>{};
        }
        case K::Pull: {
            auto repo = co_await visible_repo(db, scope.repo_id(), viewer);
            if (!repo) co_return std::unexpected(std::move(repo.error()));
            auto pull = co_await models::repo_pull::find_by_id(db, scope.pull_id());
            if (!pull) co_return std::unexpected(api_error_from_db(pull.error()));
            if (pull->visibility == models::RepoPullVisibility::Public) co_return ApiResult<void>{};
            if (!viewer) co_return std::unexpected(repo_hidden());
            if (viewer->id == pull->created_by_id) co_return ApiResult<void>{};
            // A private pull is shown to who may write to the repository; refused, it reads as absence.
            auto decision = co_await repo_access::decide(db, viewer, *repo);
            if (!decision) co_return std::unexpected(api_error_from_db(decision.error()));
            if (decision->write) co_return ApiResult<void>{};
            co_return std::unexpected(repo::api_error_from_access_error(repo::Gate::Scope, *decision->write.refusal, *repo));
        }
        case K::Team: {
            auto team = co_await models::team::find_by_id(db, scope.team_id());
            if (!team) co_return std::unexpected(api_error_from_db(team.error()));
            if (!viewer) co_return std::unexpected(ApiError::not_found("team_access", "Team not found."));
            auto member = co_await team::ensure_team_member(db, *team, *viewer);
            if (!member && member.error().status() == 403) co_return std::unexpected(ApiError::not_found("team_access", "Team not found."));
            co_return member;
        }
        case K::User: {
            auto user = co_await models::user::find_by_id(db, scope.user_id());
            if (!user) co_return std::unexpected(api_error_from_db(user.error()));
            if (!viewer) co_return std::unexpected(ApiError::not_found("user_access", "User not found."));
            co_return repo::ensure_staff_or_self(*viewer, user->username.value);
        }
    }
    co_return std::unexpected(api_error_from_db(models::DbError::not_found()));
}

asio::awaitable<ApiResult<std::vector<models::EventScope>>> authorize_scopes(pg::Executor db, const std::vector<std::string>& texts,
                                                                              const std::optional<models::User>& viewer) {
    std::vector<models::EventScope> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        auto parsed = parse_api_scope(text);
        if (!parsed) co_return std::unexpected(ApiError::bad_request("scope", fmt::format("Invalid scope '{}'.", text)));
        std::optional<models::UserId> caller;
        if (viewer) caller = viewer->id;
        auto scope = co_await models::event_scope::resolve_number_scope(db, *parsed, caller);
        if (!scope) {
            if (scope.error().is(models::DbError::Kind::NotFound))
                co_return std::unexpected(ApiError::not_found("scope_not_found", fmt::format("Scope '{}' not found.", text)));
            co_return std::unexpected(api_error_from_db(scope.error()));
        }
        auto visible = co_await ensure_scope_visible(db, *scope, viewer);
        if (!visible) co_return std::unexpected(visible.error());
        out.push_back(*scope);
    }
    co_return out;
}

namespace {

// A refusal says the scope hides its events; only a server-side failure is an error.
ApiResult<bool> judged(ApiResult<void> visible) {
    if (visible) return true;
    if (visible.error().status() >= 500) return std::unexpected(std::move(visible.error()));
    return false;
}

}  // namespace

std::uint64_t EventVisibility::epoch_of(std::int64_t repo) const { return epochs_ ? epochs_->of_repo(repo) : 0; }

asio::awaitable<ApiResult<bool>> EventVisibility::repo_visible(pg::Executor db, models::RepoId repo) {
    // Counted before the store is asked, so a change handed on meanwhile makes the next look judge again.
    const auto epoch = epoch_of(repo.value);
    if (auto it = repos_.find(repo.value); it != repos_.end() && it->second.epoch == epoch) co_return it->second.visible;
    auto scope = models::EventScope::repo(repo);
    auto answer = co_await ensure_scope_visible(db, scope, viewer_);
    auto visible = judged(std::move(answer));
    if (!visible) co_return visible;
    repos_.insert_or_assign(repo.value, Judged{*visible, epoch});
    co_return *visible;
}

asio::awaitable<ApiResult<bool>> EventVisibility::scope_visible(pg::Executor db, const models::EventScope& scope) {
    using K = models::EventScope::Kind;
    switch (scope.kind()) {
        case K::Team:
        case K::User: co_return true;
        case K::Repo:
        case K::Thread: co_return co_await repo_visible(db, scope.repo_id());
        case K::Pull: {
            auto repo = co_await repo_visible(db, scope.repo_id());
            if (!repo || !*repo) co_return repo;
            auto key = std::make_pair(scope.repo_id().value, scope.pull_id().value);
            const auto epoch = epoch_of(scope.repo_id().value);
            if (auto it = pulls_.find(key); it != pulls_.end() && it->second.epoch == epoch) co_return it->second.visible;
            auto answer = co_await ensure_scope_visible(db, scope, viewer_);
            auto visible = judged(std::move(answer));
            if (!visible) co_return visible;
            pulls_.insert_or_assign(key, Judged{*visible, epoch});
            co_return *visible;
        }
    }
    co_return false;
}

asio::awaitable<ApiResult<bool>> EventVisibility::event_visible(pg::Executor db, const std::vector<models::EventScope>& scopes) {
    for (const auto& scope : scopes) {
        auto visible = co_await scope_visible(db, scope);
        if (!visible || !*visible) co_return visible;
    }
    co_return true;
}

std::optional<bool> EventVisibility::known(const std::vector<models::EventScope>& scopes) const {
    using K = models::EventScope::Kind;
    for (const auto& scope : scopes) {
        if (scope.kind() == K::Team || scope.kind() == K::User) continue;
        const auto epoch = epoch_of(scope.repo_id().value);
        auto repo = repos_.find(scope.repo_id().value);
        if (repo == repos_.end() || repo->second.epoch != epoch) return std::nullopt;
        if (!repo->second.visible) return false;
        if (scope.kind() != K::Pull) continue;
        auto pull = pulls_.find(std::make_pair(scope.repo_id().value, scope.pull_id().value));
        if (pull == pulls_.end() || pull->second.epoch != epoch) return std::nullopt;
        if (!pull->second.visible) return false;
    }
    return true;
}

bool EventVisibility::forget(std::string_view kind, const std::vector<models::EventScope>& scopes) {
    using K = models::EventScope::Kind;
    const bool membership = kind == "member-added" || kind == "member-removed" || kind == "member-role-updated";
    if (membership || kind == "user-updated") {
        bool mine = false;
        for (const auto& scope : scopes)
            if (scope.kind() == K::User && viewer_ && scope.user_id() == viewer_->id) mine = true;
        if (!mine) return false;
        repos_.clear();
        pulls_.clear();
        return true;
    }
    if (kind == "team-updated") {
        repos_.clear();
        pulls_.clear();
        return false;
    }
    if (kind == "repo-updated") {
        for (const auto& scope : scopes) {
            if (scope.kind() != K::Repo) continue;
            const auto repo = scope.repo_id().value;
            repos_.erase(repo);
            std::erase_if(pulls_, [repo](const auto& entry) { return entry.first.first == repo; });
        }
        return false;
    }
    if (kind == "pull-updated") {
        for (const auto& scope : scopes)
            if (scope.kind() == K::Pull) pulls_.erase(std::make_pair(scope.repo_id().value, scope.pull_id().value));
    }
    return false;
}

asio::awaitable<ApiResult<std::vector<std::string>>> EventVisibility::hiding_scopes(pg::Executor db, const std::vector<std::string>& texts) {
    std::vector<std::string> hidden;
    for (const auto& text : texts) {
        auto scope = models::event_scope::parse_scope(text);
        if (!scope) {
            hidden.push_back(text);
            continue;
        }
        auto visible = co_await scope_visible(db, *scope);
        if (!visible) co_return std::unexpected(std::move(visible.error()));
        if (!*visible) hidden.push_back(text);
    }
    co_return hidden;
}

}  // namespace api::event
