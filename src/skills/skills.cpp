/*
 * Builds the event that tells of an action on a skill. skill_event takes the actor and the target
 * from one authorized scope and fills in the event's scopes and its summary from them. The scopes
 * start from the owner stored in the skill, while the summary describes the target, so both have
 * to name the same owner. Nothing here keeps state or touches the database.
 */
#include "skills/skills.hpp"

#include "db/event_scope.hpp"

namespace skills {

namespace {

// Whatever is neither User nor Team is called "repo", so a new alternative needs its own test
// here.
std::string scope_kind_word(const SkillScopeTarget& target) {
    if (std::holds_alternative<SkillScopeTarget::User>(target.value)) return "user";
    if (std::holds_alternative<SkillScopeTarget::Team>(target.value)) return "team";
    return "repo";
}

}  // namespace

// The last std::get throws std::bad_variant_access if the target holds none of the three.
models::SkillScope SkillScopeTarget::owner() const {
    if (const auto* u = std::get_if<User>(&value)) return {models::SkillScopeKind::User, u->user.id.value};
    if (const auto* t = std::get_if<Team>(&value)) return {models::SkillScopeKind::Team, t->team.id.value};
    return {models::SkillScopeKind::Repo, std::get<Repo>(value).repo.id.value};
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
    // A team's repo also reports to that team: repo 7 of team 3, changed by user 5, gives repo 7,
    // team 3, user 5.
    if (const auto* r = std::get_if<SkillScopeTarget::Repo>(&target.value)) {
        if (r->repo.team_id) scopes.push_back(EventScope::team(*r->repo.team_id));
    }
    // front() needs the switch to have pushed a scope, so a new kind needs a case there. Comparing
    // the first alone is enough, as a second can only be a team; user 5 changing their own skill
    // gives one scope.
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
        // Ownership is read from team_id but the team fields from r.team, so the two have to be
        // filled together. The keys stay present, null where they do not apply.
        s["owner_username"] = r.repo.team_id ? boost::json::value(nullptr) : boost::json::value(r.repo.created_by_username.value);
        s["team_uuid"] = r.team ? boost::json::value(r.team->uuid.to_string()) : boost::json::value(nullptr);
        s["team_slug"] = r.team ? boost::json::value(r.team->slug.value) : boost::json::value(nullptr);
    }
    return s;
}

models::NewEvent skill_event(std::string_view kind, const AuthorizedSkillScope& scope, const models::Skill& skill) {
    models::NewEvent event;
    event.kind = std::string(kind);
    event.actor_user_id = scope.actor.id;
    event.scopes = skill_event_scopes(skill, scope.actor.id, scope.target);
    event.summary = skill_event_summary(skill, scope.actor.username.value, scope.target);
    return event;
}

}  // namespace skills
