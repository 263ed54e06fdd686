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
#include "pg/pool.hpp"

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

namespace models {
struct Repo;
struct RepoPull;
}  // namespace models

namespace models::event_scope {

// The records whose API texts a batch of scopes needs, and the users whose public identity the batch's
// events show (their actors): what one read of scope records is asked for.
class ScopeAsk {
public:
    // What the scope's API text is made of.
    void add(const EventScope& scope);
    // The repository and pull a repository, pull or thread scope names, with what judges who may see them
    // (their visibility, state and, where a role can open them, their team's members).
    void add_access(const EventScope& scope);
    void add_user(UserId user) { users_.push_back(user.value); }
    void add_repo(RepoId repo) { repos_.push_back(repo.value); }
    void add_pull(RepoPullId pull) { pulls_.push_back(pull.value); }
    void add_thread(RepoThreadId thread) { threads_.push_back(thread.value); }
    void add_team(TeamId team) { teams_.push_back(team.value); }
    // The members of a team, whatever its repositories: for a repository held already whose team's roles
    // judge who sees it.
    void add_members(TeamId team) { member_teams_.push_back(team.value); }
    bool empty() const {
        return repos_.empty() && pulls_.empty() && threads_.empty() && teams_.empty() && users_.empty() && member_teams_.empty();
    }

private:
    friend struct ScopeAskAccess;
    std::vector<std::int64_t> repos_, pulls_, threads_, teams_, users_, member_teams_;
};

// What one read found. A record that is gone is absent.
class ScopeRecords {
public:
    struct Person {
        UserUuid uuid;
        Username username;
    };
    struct RepoRow {
        std::optional<std::string> locator;  // none for a team's repository whose team is gone
        std::optional<std::int64_t> team_id;
        std::int64_t created_by_id = 0;
        bool is_public = true;
        std::string status;  // "active", "archived" or "deleted"
        bool is_active = true;
    };
    struct PullRow {
        std::int32_t number = 0;
        std::int64_t target_repo_id = 0;
        bool is_public = true;
        std::int64_t created_by_id = 0;
    };
    struct MemberRow {
        std::int64_t team_id = 0;
        std::int64_t user_id = 0;
        bool owner = false;
    };
    // The API scope text ("repo:teams/core/api", "pull:alice/notes/7", "thread:alice/notes/3", "team:core",
    // "user:alice"), or nothing where a record behind it is gone or was not asked for.
    std::optional<std::string> text(const EventScope& scope) const;
    const Person* user(UserId id) const;
    const RepoRow* repo(RepoId id) const;
    const PullRow* pull(RepoPullId id) const;
    // The members of the teams of the repositories asked for access that are private, deleted or withdrawn,
    // or whose pull asked for is private (and of the teams asked for by add_members); by team, then user.
    const std::vector<MemberRow>& members() const { return members_; }

    // Records a change holds, as they are after it, put in place of a read: a later one replaces an earlier
    // one of the same record (a rename gives its new text). A team's repository without the slug of its
    // team is not put: its locator is not known.
    void put_repo(const Repo& repo, const std::optional<TeamSlug>& team_slug);
    void put_pull(const RepoPull& pull);
    void put_thread(RepoThreadId thread, std::int32_t number);
    void put_team(TeamId team, const TeamSlug& slug);
    void put_user(UserId user, const UserUuid& uuid, const Username& username);
    // Adds to `ask` what `scope` needs that is not here: its text's records and, with `access`, what judges
    // who may see it (members only where a role can change that).
    void ask_missing(const EventScope& scope, bool access, ScopeAsk& ask) const;
    // Takes from `read` every record not here; members are kept from both.
    void fill_from(const ScopeRecords& read);

private:
    friend struct ScopeAskAccess;
    std::vector<std::pair<std::int64_t, RepoRow>> repos_;
    std::vector<std::pair<std::int64_t, PullRow>> pulls_;
    std::vector<std::pair<std::int64_t, std::int32_t>> threads_;
    std::vector<std::pair<std::int64_t, std::string>> teams_;
    std::vector<std::pair<std::int64_t, Person>> users_;
    std::vector<MemberRow> members_;
};

// Every record `ask` names, in one statement whatever the kinds and numbers; nothing is sent for an empty ask.
// Read on the pool: on a transaction its generic plan (set locally, in the same round) would hold for the
// rest of the transaction.
boost::asio::awaitable<DbResult<ScopeRecords>> read_scope_records(pg::Executor db, const ScopeAsk& ask);

// The same read sent with a transaction's next round (its COMMIT, say) instead of one of its own.
class PendingScopeRecords {
public:
    // The records once the round was answered; an empty ask answers empty records.
    DbResult<ScopeRecords> take();

private:
    friend struct ScopeAskAccess;
    std::optional<pg::Later> later_;
};
// On a transaction only, behind a savepoint of its own: should the read fail, the transaction goes on without
// it. An empty ask sends nothing.
DbResult<PendingScopeRecords> read_scope_records_later(pg::Executor tx, const ScopeAsk& ask);

// The API scope text of every scope, in input order, or nothing where the record behind it is gone: one
// read_scope_records.
boost::asio::awaitable<DbResult<std::vector<std::optional<std::string>>>> load_scope_entities(pg::Executor db,
                                                                                              const std::vector<EventScope>& scopes);

// The stored scope a client's scope names. Checks no access: callers decide who may see it.
boost::asio::awaitable<DbResult<EventScope>> resolve_number_scope(pg::Executor db, const RequestedScope& requested,
                                                                  std::optional<UserId> caller);

}  // namespace models::event_scope
