#include "db/event_scope.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace models {

std::string EventScope::text() const {
    switch (kind_) {
        case Kind::Repo: return fmt::format("repo:{}", first_);
        case Kind::Pull: return fmt::format("pull:{}/{}", first_, second_);
        case Kind::Thread: return fmt::format("thread:{}/{}", first_, second_);
        case Kind::Team: return fmt::format("team:{}", first_);
        case Kind::User: return fmt::format("user:{}", first_);
    }
    return {};
}

void add_scope_once(std::vector<EventScope>& scopes, EventScope scope) {
    if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(scope);
}

std::string RepoLocator::text() const {
    if (auto* t = std::get_if<Team>(&value)) return "teams/" + t->team_slug + "/" + t->repo_slug;
    const auto& u = std::get<User>(value);
    return u.username + "/" + u.repo_slug;
}

namespace event_scope {

std::optional<std::int64_t> parse_scope_id(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Any negative reading (even "-0") is refused below; only the magnitude needed to fit.
    if (negative || v <= 0) return std::nullopt;
    return v;
}

std::expected<EventScope, ScopeParseError> parse_scope(std::string_view text) {
    auto fail = [&] { return std::unexpected(ScopeParseError{std::string(text)}); };
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return fail();
    auto prefix = text.substr(0, colon);
    auto rest = text.substr(colon + 1);
    if (prefix == "repo" || prefix == "team" || prefix == "user") {
        auto id = parse_scope_id(rest);
        if (!id) return fail();
        if (prefix == "repo") return EventScope::repo(RepoId{*id});
        if (prefix == "team") return EventScope::team(TeamId{*id});
        return EventScope::user(UserId{*id});
    }
    if (prefix == "pull" || prefix == "thread") {
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return fail();
        auto a = parse_scope_id(rest.substr(0, slash));
        auto b = parse_scope_id(rest.substr(slash + 1));
        if (!a || !b) return fail();
        if (prefix == "pull") return EventScope::pull(RepoId{*a}, RepoPullId{*b});
        return EventScope::thread(RepoId{*a}, RepoThreadId{*b});
    }
    return fail();
}

DbResult<std::vector<std::string>> scope_strings(const std::vector<EventScope>& scopes) {
    if (scopes.empty()) return std::unexpected(DbError::constraint("event_scopes_not_empty"));
    std::vector<std::string> texts;
    texts.reserve(scopes.size());
    for (const auto& s : scopes) texts.push_back(s.text());
    std::stable_sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

}  // namespace event_scope
}  // namespace models
