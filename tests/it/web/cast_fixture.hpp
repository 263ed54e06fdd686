#pragma once
// The people the repository page suites share, seeded alike into each suite's world: ann (named
// "  Ann Owner  ", who owns the personal repositories), bob (a signed-in stranger), boss (staff), and the team
// core of olga (owner) and mia (member). The users are new objects the suite owns and deletes.
#include "vtest/world.hpp"

namespace webtest {

struct CastPointers {
    models::User*& ann;
    models::User*& bob;
    models::User*& boss;
    models::User*& mia;
    models::User*& olga;
};

// The team core.
inline models::Team seed_cast(vtest::World& world, CastPointers cast) {
    cast.ann = new models::User(world.user("ann", {.name = "  Ann Owner  "}));
    cast.bob = new models::User(world.user("bob"));
    cast.boss = new models::User(world.user("boss", {.staff = true}));
    cast.mia = new models::User(world.user("mia"));
    cast.olga = new models::User(world.user("olga"));
    return world.team("core", {{*cast.olga, models::TeamMemberRole::Owner}, {*cast.mia, models::TeamMemberRole::Member}});
}

}  // namespace webtest
