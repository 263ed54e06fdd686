#include "db/event_scope.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "db/repo.hpp"
#include "db/repo_pull.hpp"
#include "db/repo_thread.hpp"
#include "db/team.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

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
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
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

namespace models::event_scope {
namespace {

template <class Id>
std::vector<Id> sorted_ids(std::set<std::int64_t> ids) {
    std::vector<Id> out;
    out.reserve(ids.size());
    for (auto v : ids) out.push_back(Id{v});
    return out;
}

std::string team_repo_locator(std::string_view team_slug, const Repo& repo) { return "teams/" + std::string(team_slug) + "/" + repo.slug; }

std::optional<std::string> repo_locator_text(const Repo& repo, const std::map<TeamId, Team>& repo_teams) {
    if (repo.team_id) {
        auto it = repo_teams.find(*repo.team_id);
        if (it == repo_teams.end()) return std::nullopt;
        return team_repo_locator(it->second.slug.value, repo);
    }
    return repo.created_by_username.value + "/" + repo.slug;
}

// The locator of a repository read with its team's slug; nothing for a team's repository read without it.
std::optional<std::string> repo_locator_text(const Repo& repo, const std::optional<TeamSlug>& team_slug) {
    if (!repo.team_id) return repo.created_by_username.value + "/" + repo.slug;
    if (!team_slug) return std::nullopt;
    return team_repo_locator(team_slug->value, repo);
}

std::string repo_text(std::string_view locator) { return "repo:" + std::string(locator); }
std::string numbered_text(std::string_view kind, std::string_view locator, std::int32_t number) {
    return std::string(kind) + ":" + std::string(locator) + "/" + std::to_string(number);
}
std::string team_text(std::string_view slug) { return "team:" + std::string(slug); }
std::string user_text(std::string_view username) { return "user:" + std::string(username); }

}  // namespace

boost::asio::awaitable<DbResult<std::vector<std::optional<std::string>>>> load_scope_entities(pg::Executor db,
                                                                                              const std::vector<EventScope>& scopes) {
    std::vector<std::optional<std::string>> out;
    if (scopes.empty()) co_return out;

    std::set<std::int64_t> repo_ids, pull_ids, thread_ids, team_ids, user_ids;
    for (const auto& s : scopes) {
        switch (s.kind()) {
            case EventScope::Kind::Repo: repo_ids.insert(s.repo_id().value); break;
            case EventScope::Kind::Pull:
                repo_ids.insert(s.repo_id().value);
                pull_ids.insert(s.pull_id().value);
                break;
            case EventScope::Kind::Thread:
                repo_ids.insert(s.repo_id().value);
                thread_ids.insert(s.thread_id().value);
                break;
            case EventScope::Kind::Team: team_ids.insert(s.team_id().value); break;
            case EventScope::Kind::User: user_ids.insert(s.user_id().value); break;
        }
    }

    // One load after another, each skipped when its set is empty (the stores send nothing for an empty list).
    auto repos = co_await repo::find_by_ids(db, sorted_ids<RepoId>(repo_ids));
    if (!repos) co_return std::unexpected(std::move(repos.error()));
    auto teams = co_await team::find_by_ids(db, sorted_ids<TeamId>(team_ids));
    if (!teams) co_return std::unexpected(std::move(teams.error()));
    auto users = co_await user::find_by_ids(db, sorted_ids<UserId>(user_ids));
    if (!users) co_return std::unexpected(std::move(users.error()));
    auto pulls = co_await repo_pull::find_by_ids(db, sorted_ids<RepoPullId>(pull_ids));
    if (!pulls) co_return std::unexpected(std::move(pulls.error()));
    auto threads = co_await repo_thread::find_by_ids(db, sorted_ids<RepoThreadId>(thread_ids));
    if (!threads) co_return std::unexpected(std::move(threads.error()));
    std::set<std::int64_t> repo_team_ids;
    for (const auto& r : *repos)
        if (r.team_id) repo_team_ids.insert(r.team_id->value);
    // Kept apart from the scope teams: a locator resolves only through the teams that own loaded repositories.
    auto repo_teams = co_await team::find_by_ids(db, sorted_ids<TeamId>(repo_team_ids));
    if (!repo_teams) co_return std::unexpected(std::move(repo_teams.error()));

    std::map<RepoId, Repo> repo_map;
    for (auto& r : *repos) repo_map.emplace(r.id, std::move(r));
    std::map<TeamId, Team> team_map, repo_team_map;
    for (auto& t : *teams) team_map.emplace(t.id, std::move(t));
    for (auto& t : *repo_teams) repo_team_map.emplace(t.id, std::move(t));
    std::map<UserId, std::string> user_map;
    for (auto& u : *users) user_map.emplace(u.id, std::move(u.username.value));
    std::map<RepoPullId, std::int32_t> pull_map;
    for (const auto& p : *pulls) pull_map.emplace(p.id, p.number);
    std::map<RepoThreadId, std::int32_t> thread_map;
    for (const auto& t : *threads) thread_map.emplace(t.id, t.number);

    auto locator = [&](RepoId id) -> std::optional<std::string> {
        auto it = repo_map.find(id);
        if (it == repo_map.end()) return std::nullopt;
        return repo_locator_text(it->second, repo_team_map);
    };
    out.reserve(scopes.size());
    for (const auto& s : scopes) {
        std::optional<std::string> text;
        switch (s.kind()) {
            case EventScope::Kind::Repo:
                if (auto loc = locator(s.repo_id())) text = repo_text(*loc);
                break;
            case EventScope::Kind::Pull:
                if (auto loc = locator(s.repo_id()))
                    if (auto it = pull_map.find(s.pull_id()); it != pull_map.end()) text = numbered_text("pull", *loc, it->second);
                break;
            case EventScope::Kind::Thread:
                if (auto loc = locator(s.repo_id()))
                    if (auto it = thread_map.find(s.thread_id()); it != thread_map.end()) text = numbered_text("thread", *loc, it->second);
                break;
            case EventScope::Kind::Team:
                if (auto it = team_map.find(s.team_id()); it != team_map.end()) text = team_text(it->second.slug.value);
                break;
            case EventScope::Kind::User:
                if (auto it = user_map.find(s.user_id()); it != user_map.end()) text = user_text(it->second);
                break;
        }
        out.push_back(std::move(text));
    }
    co_return out;
}

const std::string* ScopeTexts::find(const EventScope& scope) const {
    for (const auto& [s, text] : known_)
        if (s == scope) return &text;
    return nullptr;
}

void ScopeTexts::add(EventScope scope, std::string text) {
    if (!find(scope)) known_.emplace_back(scope, std::move(text));
}

void ScopeTexts::add_repo(const Repo& repo, const std::optional<TeamSlug>& team_slug) {
    auto loc = repo_locator_text(repo, team_slug);
    if (!loc) return;
    add(EventScope::repo(repo.id), repo_text(*loc));
    if (repo.team_id) add(EventScope::team(*repo.team_id), team_text(team_slug->value));
}

void ScopeTexts::add_thread(const Repo& repo, const std::optional<TeamSlug>& team_slug, RepoThreadId thread, std::int32_t number) {
    add_repo(repo, team_slug);
    if (auto loc = repo_locator_text(repo, team_slug)) add(EventScope::thread(repo.id, thread), numbered_text("thread", *loc, number));
}

void ScopeTexts::add_user(UserId user, const Username& username) { add(EventScope::user(user), user_text(username.value)); }

boost::asio::awaitable<DbResult<std::vector<std::optional<std::string>>>> load_scope_entities(pg::Executor db,
                                                                                              const std::vector<EventScope>& scopes,
                                                                                              const ScopeTexts& known) {
    std::vector<EventScope> missing;
    for (const auto& s : scopes)
        if (!known.find(s)) missing.push_back(s);
    std::vector<std::optional<std::string>> read;
    if (!missing.empty()) {
        auto loaded = co_await load_scope_entities(db, missing);
        if (!loaded) co_return std::unexpected(std::move(loaded.error()));
        read = std::move(*loaded);
    }
    std::vector<std::optional<std::string>> out;
    out.reserve(scopes.size());
    std::size_t next = 0;
    for (const auto& s : scopes) {
        if (const auto* text = known.find(s)) out.emplace_back(*text);
        else out.push_back(std::move(read[next++]));
    }
    co_return out;
}

boost::asio::awaitable<DbResult<Repo>> find_repo_by_locator(pg::Executor db, const RepoLocator& locator) {
    if (const auto* t = std::get_if<RepoLocator::Team>(&locator.value))
        co_return co_await repo::find_by_team_slug(db, t->team_slug, t->repo_slug);
    const auto& u = std::get<RepoLocator::User>(locator.value);
    co_return co_await repo::find_by_username(db, u.username, u.repo_slug);
}

boost::asio::awaitable<DbResult<EventScope>> resolve_number_scope(pg::Executor db, const RequestedScope& requested,
                                                                  std::optional<UserId> caller) {
    const auto& v = requested.value;
    if (std::holds_alternative<RequestedScope::Self>(v)) {
        if (!caller) co_return std::unexpected(DbError::constraint("self scope requires authentication"));
        co_return EventScope::user(*caller);
    }
    if (const auto* u = std::get_if<RequestedScope::User>(&v)) {
        auto user = co_await user::find_by_username(db, u->username);
        if (!user) co_return std::unexpected(std::move(user.error()));
        co_return EventScope::user(user->id);
    }
    if (const auto* t = std::get_if<RequestedScope::Team>(&v)) {
        auto team = co_await team::find_by_slug(db, t->slug);
        if (!team) co_return std::unexpected(std::move(team.error()));
        co_return EventScope::team(team->id);
    }
    if (const auto* r = std::get_if<RequestedScope::Repo>(&v)) {
        auto repo = co_await find_repo_by_locator(db, r->locator);
        if (!repo) co_return std::unexpected(std::move(repo.error()));
        co_return EventScope::repo(repo->id);
    }
    if (const auto* p = std::get_if<RequestedScope::Pull>(&v)) {
        auto repo = co_await find_repo_by_locator(db, p->locator);
        if (!repo) co_return std::unexpected(std::move(repo.error()));
        auto pull = co_await repo_pull::find_by_number(db, repo->id, p->number);
        if (!pull) co_return std::unexpected(std::move(pull.error()));
        co_return EventScope::pull(repo->id, pull->id);
    }
    const auto& t = std::get<RequestedScope::Thread>(v);
    auto repo = co_await find_repo_by_locator(db, t.locator);
    if (!repo) co_return std::unexpected(std::move(repo.error()));
    auto thread = co_await repo_thread::find_by_number(db, repo->id, t.number);
    if (!thread) co_return std::unexpected(std::move(thread.error()));
    co_return EventScope::thread(repo->id, thread->id);
}

}  // namespace models::event_scope
