#pragma once
// The skills service shared by the REST API, the MCP tools and the web pages: the owner scope of a request
// resolved and authorised, lookups within it, and the three writes (create, replace, delete), each in one
// transaction with its skill event, published after the commit.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/error.hpp"
#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/skill.hpp"
#include "db/team.hpp"
#include "db/user.hpp"

namespace core::state {
struct AppState;
}

namespace skills {

class SkillError {
public:
    enum class Kind { NotFound, AccessDenied, RepoArchived, SlugExists, Document, Db };
    SkillError(Kind k) : kind_(k) {}
    SkillError(models::SkillDocumentError e) : kind_(Kind::Document), document_(e) {}
    SkillError(models::DbError e) : kind_(Kind::Db), db_(std::move(e)) {}

    Kind kind() const { return kind_; }
    const std::optional<models::SkillDocumentError>& document() const { return document_; }
    const std::optional<models::DbError>& db_error() const { return db_; }
    // The fixed text of the variant; a Db error never shows the store's own text.
    std::string message() const;

private:
    Kind kind_;
    std::optional<models::SkillDocumentError> document_;
    std::optional<models::DbError> db_;
};

template <class T>
using SkillResult = std::expected<T, SkillError>;
template <class T>
using SkillTask = boost::asio::awaitable<SkillResult<T>>;

struct SkillScopeTarget {
    struct User {
        models::User user;
    };
    struct Team {
        models::Team team;
    };
    struct Repo {
        models::User creator;
        std::optional<models::Team> team;  // team repositories only
        models::Repo repo;
    };
    std::variant<User, Team, Repo> value;

    // The owner the scope's skills belong to.
    models::SkillScope owner() const;
};

struct AuthorizedSkillScope {
    models::User actor;
    SkillScopeTarget target;
    bool can_write = false;
    bool repo_archived = false;  // never with can_write
};

// "self" names the actor without a query; any other name is found whatever its letter case.
SkillTask<AuthorizedSkillScope> resolve_user_scope(pg::Executor db, models::User actor, std::string_view username);
SkillTask<AuthorizedSkillScope> resolve_team_scope(pg::Executor db, models::User actor, std::string_view team_slug);
SkillTask<AuthorizedSkillScope> resolve_user_repo_scope(pg::Executor db, models::User actor, std::string_view username,
                                                        std::string_view repo_slug);
SkillTask<AuthorizedSkillScope> resolve_team_repo_scope(pg::Executor db, models::User actor, std::string_view team_slug,
                                                        std::string_view repo_slug);

SkillResult<AuthorizedSkillScope> authorize_user_scope(models::User actor, models::User target);
SkillTask<AuthorizedSkillScope> authorize_team_scope(pg::Executor db, models::User actor, models::Team team);
SkillTask<AuthorizedSkillScope> authorize_scope(pg::Executor db, models::User actor, models::Repo repo);

SkillTask<models::Skill> find_by_slug(pg::Executor db, const SkillScopeTarget& target, std::string_view slug);
// A skill of another owner answers NotFound, like a missing one.
SkillTask<models::Skill> find_by_uuid(pg::Executor db, const SkillScopeTarget& target, const pg::Uuid& uuid);
SkillTask<std::vector<models::Skill>> list(pg::Executor db, const SkillScopeTarget& target, std::int64_t limit, std::int64_t offset);

SkillTask<models::Skill> create(const core::state::AppState& state, const AuthorizedSkillScope& scope,
                                const models::SkillDocument& document);
SkillTask<models::Skill> replace(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::Skill& current,
                                 const models::SkillDocument& document);
SkillTask<models::Skill> remove(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::Skill& current);

// Stores the event of a write inside the caller's transaction; never publishes.
boost::asio::awaitable<models::DbResult<models::Event>> record_skill_event(pg::Executor tx, std::string_view kind,
                                                                           const AuthorizedSkillScope& scope, const models::Skill& skill);
std::vector<models::EventScope> skill_event_scopes(const models::Skill& skill, models::UserId actor, const SkillScopeTarget& target);
boost::json::object skill_event_summary(const models::Skill& skill, std::string_view actor_username, const SkillScopeTarget& target);

// NotFound: NotFound; a same-owner slug index violation: SlugExists; anything else: Db.
SkillError map_slug_conflict(models::DbError e);

}  // namespace skills
