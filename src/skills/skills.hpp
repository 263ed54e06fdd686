#pragma once
// What a skill's owner scope is once a face has named it and the caller's rights on it are decided, and the
// events a skill write stores. Values only: resolving and authorising a scope and the writes themselves are
// operations (ops/skill.hpp), which build on these.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "db/event.hpp"
#include "db/repo.hpp"
#include "db/skill.hpp"
#include "db/team.hpp"
#include "db/user.hpp"

namespace skills {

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

std::vector<models::EventScope> skill_event_scopes(const models::Skill& skill, models::UserId actor, const SkillScopeTarget& target);
boost::json::object skill_event_summary(const models::Skill& skill, std::string_view actor_username, const SkillScopeTarget& target);
// The event of a skill write ("skill-created", "skill-updated", "skill-deleted") by the scope's actor.
models::NewEvent skill_event(std::string_view kind, const AuthorizedSkillScope& scope, const models::Skill& skill);

}  // namespace skills
