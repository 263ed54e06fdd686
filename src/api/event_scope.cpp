/*
 * Turns the scope texts of a request into stored scopes the caller may follow. parse_api_scope
 * judges syntax alone, without the database; authorize_scopes then resolves each parsed scope and
 * passes it to ensure_scope_visible. Reading a single event uses that last check by itself, on
 * scopes that are already stored.
 */
#include "api/event_scope.hpp"

#include <fmt/format.h>

#include "http/extract.hpp"
#include "ops/event_scope.hpp"

namespace asio = boost::asio;

namespace api::event {

namespace {

// The last part keeps any separators left over: "a/b/c/d/e" with a limit of 4 gives "a", "b", "c",
// "d/e". Empty parts are kept for the caller to refuse. The parts are views, so the text must
// outlive them.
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
    // "teams" is reserved as a first part, so "teams/core" fits neither form and is refused rather
    // than read as a user's repository.
    if (parts.size() == 2 && parts[0] != "teams")
        return models::RepoLocator{models::RepoLocator::User{std::string(parts[0]), std::string(parts[1])}};
    if (parts.size() == 3 && parts[0] == "teams")
        return models::RepoLocator{models::RepoLocator::Team{std::string(parts[1]), std::string(parts[2])}};
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<models::RepoLocator, std::int32_t>> parse_numbered_locator(std::string_view text) {
    // The limit is one more than the longest valid form, so a surplus "/" shows up as a fifth part
    // and is refused instead of slipping into the number.
    auto parts = split(text, '/', 5);
    if (parts.size() != 3 && parts.size() != 4) return std::nullopt;
    // All but the last part form the locator: "ann/notes/7" gives ann/notes and 7, while
    // "teams/core/7" fails because "teams/core" is no locator.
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
    // Only the first colon separates, so "user:a:b" names "a:b", and "team:" is refused for having
    // nothing after it.
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    auto prefix = text.substr(0, colon);
    auto rest = text.substr(colon + 1);
    if (prefix == "repo") {
        // As above, four parts is one too many: "teams/core/web/x" is refused by its count.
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

// The converted error keeps its status, which load_visible_event relies on to tell a refusal from
// a failure.
asio::awaitable<ApiResult<void>> ensure_scope_visible(pg::Executor db, const models::EventScope& scope,
                                                      const std::optional<core::access::Viewer>& viewer) {
    auto followable = co_await ops::event_scope::require_followable(db, scope, viewer);
    if (!followable) co_return std::unexpected(api_error_from_op(followable.error()));
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<std::vector<models::EventScope>>> authorize_scopes(pg::Executor db, const std::vector<std::string>& texts,
                                                                             const std::optional<core::access::Viewer>& viewer) {
    std::vector<models::EventScope> out;
    out.reserve(texts.size());
    for (const auto& text : texts) {
        // Each text is parsed just before it is resolved, so an unknown first scope is reported
        // ahead of a malformed second one.
        auto parsed = parse_api_scope(text);
        if (!parsed) co_return std::unexpected(ApiError::bad_request("scope", fmt::format("Invalid scope '{}'.", text)));
        // Resolving "self" depends on this id, which stays empty when there is no viewer.
        std::optional<models::UserId> caller;
        if (viewer) caller = models::UserId{viewer->id};
        auto scope = co_await models::event_scope::resolve_number_scope(db, *parsed, caller);
        if (!scope) {
            if (scope.error().is(models::DbError::Kind::NotFound))
                co_return std::unexpected(ApiError::not_found("scope_not_found", fmt::format("Scope '{}' not found.", text)));
            co_return std::unexpected(api_error_from_db(scope.error()));
        }
        auto visible = co_await ensure_scope_visible(db, *scope, viewer);
        if (!visible) co_return std::unexpected(visible.error());
        // Repeated texts are not merged: the same scope given twice is returned twice.
        out.push_back(*scope);
    }
    co_return out;
}

}  // namespace api::event
