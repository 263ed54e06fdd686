#include "skills/skills.hpp"

#include "state/app_state.hpp"
#include "db/event_scope.hpp"
#include "db/team_member.hpp"
#include "events/publish.hpp"
#include "repo_access/decide.hpp"

namespace skills {

using Kind = SkillError::Kind;
using models::DbError;

namespace {

// A lookup's NotFound is the scope's NotFound; anything else is the store's failure.
SkillError lookup_error(DbError e) {
    if (e.is(DbError::Kind::NotFound)) return Kind::NotFound;
    return SkillError(std::move(e));
}

std::string scope_kind_word(const SkillScopeTarget& target) {
    if (std::holds_alternative<SkillScopeTarget::User>(target.value)) return "user";
    if (std::holds_alternative<SkillScopeTarget::Team>(target.value)) return "team";
    return "repo";
}

std::optional<SkillError> write_check(const AuthorizedSkillScope& scope) {
    if (scope.can_write && !scope.repo_archived) return std::nullopt;
    if (scope.repo_archived) return SkillError(Kind::RepoArchived);
    return SkillError(Kind::AccessDenied);
}

// Opens the transaction, runs the store statement, records the event, commits and publishes.
template <class Statement>
SkillTask<models::Skill> write_frame(const core::state::AppState& state, const AuthorizedSkillScope& scope, std::string_view event_kind,
                                     Statement statement) {
    auto tx = co_await pg::Executor(state.db).begin();
    if (!tx) co_return std::unexpected(SkillError(models::db_error(std::move(tx.error()))));
    pg::Executor db(*tx);
    models::DbResult<models::Skill> stored = co_await statement(db);
    if (!stored) co_return std::unexpected(map_slug_conflict(std::move(stored.error())));
    auto event = co_await record_skill_event(db, event_kind, scope, *stored);
    if (!event) co_return std::unexpected(SkillError(std::move(event.error())));
    auto committed = co_await tx->commit();
    if (!committed) co_return std::unexpected(SkillError(models::db_error(std::move(committed.error()))));
    std::vector<models::Event> events{std::move(*event)};
    co_await events_server::publish(state, std::move(events));
    co_return std::move(*stored);
}

}  // namespace

std::string SkillError::message() const {
    switch (kind_) {
        case Kind::NotFound: return "Skill not found.";
        case Kind::AccessDenied: return "You do not have permission to access this skill scope.";
        case Kind::RepoArchived: return "Archived repos are read-only.";
        case Kind::SlugExists: return "A skill with this name already exists in this scope.";
        case Kind::Document: return "Invalid skill document: " + std::string(models::skill::message(*document_));
        case Kind::Db: return "An internal error occurred.";
    }
    return {};
}

models::SkillScope SkillScopeTarget::owner() const {
    if (const auto* u = std::get_if<User>(&value)) return {models::SkillScopeKind::User, u->user.id.value};
    if (const auto* t = std::get_if<Team>(&value)) return {models::SkillScopeKind::Team, t->team.id.value};
    return {models::SkillScopeKind::Repo, std::get<Repo>(value).repo.id.value};
}

SkillError map_slug_conflict(DbError e) {
    if (e.is(DbError::Kind::NotFound)) return Kind::NotFound;
    if (e.is(DbError::Kind::Constraint)) {
        const auto& name = e.constraint_name();
        if (name == "unique_user_skill_slug" || name == "unique_team_skill_slug" || name == "unique_repo_skill_slug") {
            return Kind::SlugExists;
        }
    }
    return SkillError(std::move(e));
}

SkillResult<AuthorizedSkillScope> authorize_user_scope(models::User actor, models::User target) {
    if (!target.is_active.value) return std::unexpected(SkillError(Kind::NotFound));
    if (actor.id != target.id && !actor.is_staff.value) return std::unexpected(SkillError(Kind::AccessDenied));
    return AuthorizedSkillScope{std::move(actor), SkillScopeTarget{SkillScopeTarget::User{std::move(target)}}, true, false};
}

namespace {

// The write right in a team: staff without a query; otherwise members only, and owners may write.
SkillTask<bool> team_write_right(pg::Executor db, const models::User& actor, const models::Team& team) {
    if (actor.is_staff.value) co_return true;
    auto member = co_await models::team::is_member(db, team, actor.id);
    if (!member) co_return std::unexpected(SkillError(std::move(member.error())));
    if (!*member) co_return std::unexpected(SkillError(Kind::AccessDenied));
    auto owner = co_await models::team::is_owner(db, team, actor.id);
    if (!owner) co_return std::unexpected(SkillError(std::move(owner.error())));
    co_return *owner;
}

}  // namespace

SkillTask<AuthorizedSkillScope> authorize_team_scope(pg::Executor db, models::User actor, models::Team team) {
    if (!team.is_active) co_return std::unexpected(SkillError(Kind::NotFound));
    auto right = co_await team_write_right(db, actor, team);
    if (!right) co_return std::unexpected(std::move(right.error()));
    co_return AuthorizedSkillScope{std::move(actor), SkillScopeTarget{SkillScopeTarget::Team{std::move(team)}}, *right, false};
}

SkillTask<AuthorizedSkillScope> authorize_scope(pg::Executor db, models::User actor, models::Repo repo) {
    if (repo.status == models::RepoStatus::Deleted || !repo.is_active) { co_return std::unexpected(SkillError(Kind::NotFound)); }
    auto creator = co_await models::user::find_by_id(db, repo.created_by_id);
    if (!creator) co_return std::unexpected(SkillError(std::move(creator.error())));
    std::optional<models::Team> team;
    if (repo.team_id) {
        auto found = co_await models::team::find_by_id(db, *repo.team_id);
        if (!found) co_return std::unexpected(SkillError(std::move(found.error())));
        if (!found->is_active) co_return std::unexpected(SkillError(Kind::NotFound));
        team = std::move(*found);
    }
    // A repository's skills are for its writers; changing them is for who may manage it.
    auto decision = co_await repo_access::decide(db, actor, repo);
    if (!decision) co_return std::unexpected(SkillError(std::move(decision.error())));
    if (decision->standing == core::access::Standing::None) co_return std::unexpected(SkillError(Kind::AccessDenied));
    bool right = decision->standing == core::access::Standing::Manager;
    bool archived = repo.status == models::RepoStatus::Archived;
    co_return AuthorizedSkillScope{std::move(actor),
                                   SkillScopeTarget{SkillScopeTarget::Repo{std::move(*creator), std::move(team), std::move(repo)}},
                                   right && !archived, archived};
}

SkillTask<AuthorizedSkillScope> resolve_user_scope(pg::Executor db, models::User actor, std::string_view username) {
    if (username == "self") {
        models::User self = actor;
        co_return authorize_user_scope(std::move(actor), std::move(self));
    }
    auto target = co_await models::user::find_by_username(db, username);
    if (!target) co_return std::unexpected(lookup_error(std::move(target.error())));
    co_return authorize_user_scope(std::move(actor), std::move(*target));
}

SkillTask<AuthorizedSkillScope> resolve_team_scope(pg::Executor db, models::User actor, std::string_view team_slug) {
    auto team = co_await models::team::find_by_slug(db, team_slug);
    if (!team) co_return std::unexpected(lookup_error(std::move(team.error())));
    co_return co_await authorize_team_scope(db, std::move(actor), std::move(*team));
}

SkillTask<AuthorizedSkillScope> resolve_user_repo_scope(pg::Executor db, models::User actor, std::string_view username,
                                                        std::string_view repo_slug) {
    auto repo = co_await models::repo::find_by_username(db, username, repo_slug);
    if (!repo) co_return std::unexpected(lookup_error(std::move(repo.error())));
    co_return co_await authorize_scope(db, std::move(actor), std::move(*repo));
}

SkillTask<AuthorizedSkillScope> resolve_team_repo_scope(pg::Executor db, models::User actor, std::string_view team_slug,
                                                        std::string_view repo_slug) {
    auto repo = co_await models::repo::find_by_team_slug(db, team_slug, repo_slug);
    if (!repo) co_return std::unexpected(lookup_error(std::move(repo.error())));
    co_return co_await authorize_scope(db, std::move(actor), std::move(*repo));
}

SkillTask<models::Skill> find_by_slug(pg::Executor db, const SkillScopeTarget& target, std::string_view slug) {
    auto skill = co_await models::skill::find_by_slug(db, target.owner(), slug);
    if (!skill) co_return std::unexpected(map_slug_conflict(std::move(skill.error())));
    co_return std::move(*skill);
}

SkillTask<models::Skill> find_by_uuid(pg::Executor db, const SkillScopeTarget& target, const pg::Uuid& uuid) {
    auto skill = co_await models::skill::find_by_uuid(db, uuid);
    if (!skill) co_return std::unexpected(map_slug_conflict(std::move(skill.error())));
    if (!(skill->scope() == target.owner())) co_return std::unexpected(SkillError(Kind::NotFound));
    co_return std::move(*skill);
}

SkillTask<std::vector<models::Skill>> list(pg::Executor db, const SkillScopeTarget& target, std::int64_t limit, std::int64_t offset) {
    auto rows = co_await models::skill::list(db, target.owner(), limit, offset);
    if (!rows) co_return std::unexpected(SkillError(std::move(rows.error())));
    co_return std::move(*rows);
}

SkillTask<models::Skill> create(const core::state::AppState& state, const AuthorizedSkillScope& scope,
                                const models::SkillDocument& document) {
    if (auto refused = write_check(scope)) co_return std::unexpected(std::move(*refused));
    models::skill::NewSkill values{
        scope.target.owner(), document.name, document.description, document.content, models::skill::content_sha256(document.content),
        scope.actor.id};
    auto statement = [&values](pg::Executor db) { return models::skill::insert(db, values); };
    co_return co_await write_frame(state, scope, "skill-created", statement);
}

SkillTask<models::Skill> replace(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::Skill& current,
                                 const models::SkillDocument& document) {
    if (auto refused = write_check(scope)) co_return std::unexpected(std::move(*refused));
    if (!(current.scope() == scope.target.owner())) co_return std::unexpected(SkillError(Kind::NotFound));
    models::SkillUpdate change{document.name, document.description, document.content, models::skill::content_sha256(document.content)};
    std::int64_t id = current.id;
    auto statement = [&change, id](pg::Executor db) { return models::skill::update(db, id, change); };
    co_return co_await write_frame(state, scope, "skill-updated", statement);
}

SkillTask<models::Skill> remove(const core::state::AppState& state, const AuthorizedSkillScope& scope, const models::Skill& current) {
    if (auto refused = write_check(scope)) co_return std::unexpected(std::move(*refused));
    if (!(current.scope() == scope.target.owner())) co_return std::unexpected(SkillError(Kind::NotFound));
    std::int64_t id = current.id;
    auto statement = [id](pg::Executor db) { return models::skill::remove(db, id); };
    co_return co_await write_frame(state, scope, "skill-deleted", statement);
}

std::vector<models::EventScope> skill_event_scopes(const models::Skill& skill, models::UserId actor, const SkillScopeTarget& target) {
    using models::EventScope;
    std::vector<EventScope> scopes;
    models::SkillScope owner = skill.scope();
    switch (owner.kind) {
        case models::SkillScopeKind::User: scopes.push_back(EventScope::user(models::UserId{owner.id})); break;
        case models::SkillScopeKind::Team: scopes.push_back(EventScope::team(models::TeamId{owner.id})); break;
        case models::SkillScopeKind::Repo: scopes.push_back(EventScope::repo(models::RepoId{owner.id})); break;
    }
    if (const auto* r = std::get_if<SkillScopeTarget::Repo>(&target.value)) {
        if (r->repo.team_id) scopes.push_back(EventScope::team(*r->repo.team_id));
    }
    if (!(scopes.front() == EventScope::user(actor))) scopes.push_back(EventScope::user(actor));
    return scopes;
}

boost::json::object skill_event_summary(const models::Skill& skill, std::string_view actor_username, const SkillScopeTarget& target) {
    boost::json::object s;
    s["skill_uuid"] = skill.uuid.to_string();
    s["skill_slug"] = skill.slug;
    s["actor_username"] = actor_username;
    s["scope_kind"] = scope_kind_word(target);
    if (const auto* u = std::get_if<SkillScopeTarget::User>(&target.value)) {
        s["user_uuid"] = u->user.uuid.to_string();
        s["owner_username"] = u->user.username.value;
    } else if (const auto* t = std::get_if<SkillScopeTarget::Team>(&target.value)) {
        s["team_uuid"] = t->team.uuid.to_string();
        s["team_slug"] = t->team.slug.value;
    } else {
        const auto& r = std::get<SkillScopeTarget::Repo>(target.value);
        s["repo_uuid"] = r.repo.uuid.to_string();
        s["repo_slug"] = r.repo.slug;
        s["owner_username"] = r.repo.team_id ? boost::json::value(nullptr) : boost::json::value(r.repo.created_by_username.value);
        s["team_uuid"] = r.team ? boost::json::value(r.team->uuid.to_string()) : boost::json::value(nullptr);
        s["team_slug"] = r.team ? boost::json::value(r.team->slug.value) : boost::json::value(nullptr);
    }
    return s;
}

boost::asio::awaitable<models::DbResult<models::Event>> record_skill_event(pg::Executor tx, std::string_view kind,
                                                                           const AuthorizedSkillScope& scope, const models::Skill& skill) {
    models::NewEvent event;
    event.kind = std::string(kind);
    event.actor_user_id = scope.actor.id;
    event.scopes = skill_event_scopes(skill, scope.actor.id, scope.target);
    event.summary = skill_event_summary(skill, scope.actor.username.value, scope.target);
    auto stored = co_await models::event::insert_event(tx, event);
    co_return stored;
}

}  // namespace skills
