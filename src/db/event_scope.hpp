#pragma once
// Event scopes: the addresses that say which repository, pull, thread, team or user an event concerns.
// They are stored as texts ("repo:12", "pull:12/30", "thread:12/4", "team:3", "user:7") over internal row
// ids; readers match events by comparing those texts, so every writer must produce the one canonical form.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"

namespace models {

class EventScope {
public:
    enum class Kind { Repo, Pull, Thread, Team, User };

    static EventScope repo(RepoId id) { return EventScope(Kind::Repo, id.value, 0); }
    static EventScope pull(RepoId repo, RepoPullId pull) { return EventScope(Kind::Pull, repo.value, pull.value); }
    static EventScope thread(RepoId repo, RepoThreadId thread) { return EventScope(Kind::Thread, repo.value, thread.value); }
    static EventScope team(TeamId id) { return EventScope(Kind::Team, id.value, 0); }
    static EventScope user(UserId id) { return EventScope(Kind::User, id.value, 0); }

    Kind kind() const { return kind_; }
    // The repository of a repo, pull or thread scope.
    RepoId repo_id() const { return RepoId{first_}; }
    RepoPullId pull_id() const { return RepoPullId{second_}; }
    RepoThreadId thread_id() const { return RepoThreadId{second_}; }
    TeamId team_id() const { return TeamId{first_}; }
    UserId user_id() const { return UserId{first_}; }

    // The stored text form.
    std::string text() const;

    friend bool operator==(const EventScope&, const EventScope&) = default;

private:
    EventScope(Kind k, std::int64_t a, std::int64_t b) : kind_(k), first_(a), second_(b) {}
    Kind kind_;
    std::int64_t first_;
    std::int64_t second_;
};

// Appends `scope` unless the list already holds it: the "add a user scope once" rule of every emitter, so an
// actor who is also the thread or pull creator is listed once.
void add_scope_once(std::vector<EventScope>& scopes, EventScope scope);

// The owner-and-slug address of a repository: "teams/<team_slug>/<repo_slug>" or "<username>/<repo_slug>".
struct RepoLocator {
    struct Team {
        std::string team_slug;
        std::string repo_slug;
        friend bool operator==(const Team&, const Team&) = default;
    };
    struct User {
        std::string username;
        std::string repo_slug;
        friend bool operator==(const User&, const User&) = default;
    };
    std::variant<Team, User> value;
    std::string text() const;
    friend bool operator==(const RepoLocator&, const RepoLocator&) = default;
};

// A scope as a client names it.
struct RequestedScope {
    struct Repo {
        RepoLocator locator;
        friend bool operator==(const Repo&, const Repo&) = default;
    };
    struct Pull {
        RepoLocator locator;
        std::int32_t number = 0;
        friend bool operator==(const Pull&, const Pull&) = default;
    };
    struct Thread {
        RepoLocator locator;
        std::int32_t number = 0;
        friend bool operator==(const Thread&, const Thread&) = default;
    };
    struct Team {
        std::string slug;
        friend bool operator==(const Team&, const Team&) = default;
    };
    struct User {
        std::string username;
        friend bool operator==(const User&, const User&) = default;
    };
    struct Self {
        friend bool operator==(const Self&, const Self&) = default;
    };
    std::variant<Repo, Pull, Thread, Team, User, Self> value;
    friend bool operator==(const RequestedScope&, const RequestedScope&) = default;
};

namespace event_scope {

// A text that is no scope; carries the whole input.
struct ScopeParseError {
    std::string text;
};

std::expected<EventScope, ScopeParseError> parse_scope(std::string_view text);

// One id part of a scope text: optional sign, decimal digits, within signed 64 bits, above 0. More lenient
// than the stored grammar ("+7" and "007" read as 7); the system only ever writes the canonical form.
std::optional<std::int64_t> parse_scope_id(std::string_view text);

// The texts to store: sorted byte-wise, duplicates removed. An empty list is refused with the constraint
// "event_scopes_not_empty" before anything reaches the database.
DbResult<std::vector<std::string>> scope_strings(const std::vector<EventScope>& scopes);

}  // namespace event_scope
}  // namespace models

namespace pg {
class Executor;
}

namespace models {
struct Repo;
}

namespace models::event_scope {

// The API scope text of every scope ("repo:teams/core/api", "pull:alice/notes/7", "team:core",
// "user:alice"), in input order, or nothing where the record behind it is gone. One statement per kind of
// record, whatever the number of scopes.
boost::asio::awaitable<DbResult<std::vector<std::optional<std::string>>>> load_scope_entities(pg::Executor db,
                                                                                              const std::vector<EventScope>& scopes);

// The API texts of scopes whose records the caller read already, in the transaction that stored the events
// naming them: publication takes them as they are instead of reading those records again. The texts are
// written as load_scope_entities writes them; the first text given for a scope stands.
class ScopeTexts {
public:
    const std::string* find(const EventScope& scope) const;
    // The repository (its owner's name or, for a team's, the team slug as read with it) and its team.
    void add_repo(const Repo& repo, const std::optional<TeamSlug>& team_slug);
    void add_thread(const Repo& repo, const std::optional<TeamSlug>& team_slug, RepoThreadId thread, std::int32_t number);
    void add_user(UserId user, const Username& username);
    bool empty() const { return known_.empty(); }

private:
    void add(EventScope scope, std::string text);
    std::vector<std::pair<EventScope, std::string>> known_;
};

// load_scope_entities reading only the scopes `known` has no text for.
boost::asio::awaitable<DbResult<std::vector<std::optional<std::string>>>> load_scope_entities(pg::Executor db,
                                                                                              const std::vector<EventScope>& scopes,
                                                                                              const ScopeTexts& known);

// The stored scope a client's scope names. Checks no access: callers decide who may see it.
boost::asio::awaitable<DbResult<EventScope>> resolve_number_scope(pg::Executor db, const RequestedScope& requested,
                                                                  std::optional<UserId> caller);

}  // namespace models::event_scope
