// The team operations called directly, as every face calls them: who creates a team and changes it, which
// fields only staff change, who adds, re-roles and removes members, the one owner a team always keeps (also
// against two owners leaving at once), and the one event of each accepted write.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/team.hpp"
#include "ops/team.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;
using Role = models::TeamMemberRole;

// The team "crew" made through the operation by boss, its first owner, with mate as a member; alice and olga
// belong to no team, chief is staff.
class TeamOpsTest : public ops_test::CastTest {
protected:
    void SetUp() override {
        CastTest::SetUp();
        if (HasFatalFailure()) return;
        mate_ = user("mate");
        crew_ = must(create(boss_, "crew"));
        must(wait(ops::team::add_member(state(), boss_, "crew", "mate", Role::Member)));
    }

    ops::Result<models::Team> create(const models::User& actor, const std::string& slug, bool creator_owns = true) {
        ops::team::CreateInput input;
        input.name = "The " + slug;
        input.slug = slug;
        input.creator_owns = creator_owns;
        return wait(ops::team::create(state(), actor, input));
    }
    ops::Result<models::TeamMemberDetail> add(const models::User& actor, const std::string& username, Role role = Role::Member) {
        return wait(ops::team::add_member(state(), actor, "crew", username, role));
    }
    ops::Result<models::TeamMemberDetail> set_role(const models::User& actor, const std::string& username, Role role) {
        return wait(ops::team::set_member_role(state(), actor, "crew", username, role));
    }
    ops::Result<void> remove(const models::User& actor, const std::string& username) {
        return wait(ops::team::remove_member(state(), actor, "crew", username));
    }
    std::int64_t owners() {
        return count("select count(*)::bigint as n from team_member where team_id = " + std::to_string(crew_.id.value) +
                     " and role = 'owner'");
    }
};

TEST_F(TeamOpsTest, AnyoneCreatesATeamTheyOwnAndOnlyStaffOneWithoutOwners) {
    auto made = create(alice_, "band");
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_TRUE(wait(models::team::is_owner(db(), *made, alice_.id)).value_or(false));
    auto ownerless = create(chief_, "hall", false);
    ASSERT_TRUE(ownerless) << ownerless.error().debug();
    EXPECT_EQ(count("select count(*)::bigint as n from team_member m join team t on t.id = m.team_id where t.slug = 'hall'"), 0);

    ops::team::CreateInput long_name{.name = std::string(201, 'n'), .slug = "wordy"};
    struct Case {
        const char* what;
        ops::Result<models::Team> result;
        Kind kind;
        const char* code;
    } cases[] = {
        {"a team without owners by anyone but staff", create(olga_, "empty", false), Kind::Forbidden, "staff_only_fields"},
        {"a slug off the rule", create(olga_, "No Slug"), Kind::Invalid, "slug"},
        {"a slug taken", create(olga_, "crew"), Kind::Conflict, "constraint_violation"},
        {"a name over its limit", wait(ops::team::create(state(), olga_, long_name)), Kind::Invalid, "validation_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refused(c.result, c.kind, c.code);
    }
    EXPECT_EQ(count("select count(*)::bigint as n from team"), 3);
    EXPECT_EQ(events("team-created"), 3);
}

// One update of a case table: who changes which team how, and how it is answered.
struct UpdateCase {
    const char* what;
    const models::User* actor;
    std::string slug;
    models::TeamChanges changes;
    std::optional<Kind> kind;  // none: accepted
    const char* code;
    std::string message = {};      // the refusal's words, where a case judges them
    std::string stored_slug = {};  // the team's slug once the case ran, where a case judges it
};

TEST_F(TeamOpsTest, OwnersChangeATeamAndOnlyStaffItsSlug) {
    const models::TeamChanges rename{.name = std::string("Crew of the Shop")};
    const UpdateCase cases[] = {
        {"a member", &mate_, "crew", rename, Kind::Forbidden, "staff_or_owner"},
        {"an outsider", &olga_, "crew", rename, Kind::Forbidden, "staff_or_owner"},
        {"the owner, the slug", &boss_, "crew", {.slug = std::string("band")}, Kind::Forbidden, "staff_only_fields"},
        {"staff, a slug off the rule", &chief_, "crew", {.slug = std::string("No Slug")}, Kind::Invalid, "slug"},
        {"no such team", &chief_, "ghosts", rename, Kind::NotFound, "not_found"},
        {"the owner, the name", &boss_, "crew", rename, std::nullopt, ""},
        {"staff, the slug", &chief_, "crew", {.slug = std::string("shop-crew")}, std::nullopt, ""},
    };
    std::int64_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        accepted += judged(wait(ops::team::update(state(), *c.actor, c.slug, c.changes)), c.kind, c.code);
    }
    EXPECT_EQ(events("team-updated"), accepted);
    EXPECT_EQ(count("select count(*)::bigint as n from team where slug = 'shop-crew' and name = 'Crew of the Shop'"), 1);
}

// Each answer of an update as the store gives it: the team answered is the row a read after the write finds,
// counts included; an accepted change stores one event naming the team as stored; a refusal keeps its status
// and words, stores no event and leaves the row as it was.
TEST_F(TeamOpsTest, AnUpdateAnswersTheStoredTeamAndRefusesInItsOwnWords) {
    must(create(chief_, "band"));
    repo(boss_, "kit", {.team = crew_.id});
    const UpdateCase cases[] = {
        {"an outsider",
         &olga_,
         "crew",
         {.name = std::string("Olga's")},
         Kind::Forbidden,
         "staff_or_owner",
         "Only available to team owners.",
         "crew"},
        {"no such team",
         &chief_,
         "ghosts",
         {.name = std::string("Ghosts")},
         Kind::NotFound,
         "not_found",
         "team with slug 'ghosts' not found.",
         "crew"},
        {"staff, a reserved slug",
         &chief_,
         "crew",
         {.slug = std::string("Admin")},
         Kind::Conflict,
         "constraint_violation",
         "team slug 'Admin' is reserved",
         "crew"},
        {"staff, another team's slug in other letters",
         &chief_,
         "crew",
         {.name = std::string("Taken"), .slug = std::string("BAND")},
         Kind::Conflict,
         "constraint_violation",
         "team with slug 'BAND' already exists",
         "crew"},
        {"the owner, nothing", &boss_, "crew", {}, std::nullopt, "", "", "crew"},
        {"the owner, the name", &boss_, "crew", {.name = std::string("Crew of the Shop")}, std::nullopt, "", "", "crew"},
        {"staff, the slug and activity",
         &chief_,
         "crew",
         {.slug = std::string("Shop-Crew"), .is_active = false},
         std::nullopt,
         "",
         "",
         "Shop-Crew"},
        {"staff, the name of the renamed team",
         &chief_,
         "Shop-Crew",
         {.name = std::string("Crew again"), .is_active = true},
         std::nullopt,
         "",
         "",
         "Shop-Crew"},
    };
    const auto by_id = [&] { return must(wait(models::team::find_by_id(db(), crew_.id))); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = by_id();
        const auto events_before = events("team-updated");
        auto done = wait(ops::team::update(state(), *c.actor, c.slug, c.changes));
        const auto after = by_id();
        EXPECT_EQ(after.slug.value, c.stored_slug);
        if (c.kind) {
            refused(done, *c.kind, c.code);
            if (!done) { EXPECT_EQ(done.error().message(), c.message); }
            EXPECT_EQ(events("team-updated"), events_before);
            EXPECT_EQ(after.name, before.name);
            EXPECT_EQ(after.is_active, before.is_active);
            continue;
        }
        ASSERT_TRUE(done) << done.error().debug();
        EXPECT_EQ(models::team::serialize_team(*done), models::team::serialize_team(after));
        EXPECT_EQ(done->id, crew_.id);
        EXPECT_EQ(after.name, c.changes.name.value_or(before.name));
        EXPECT_EQ(after.is_active, c.changes.is_active.value_or(before.is_active));
        EXPECT_EQ(done->member_count, 2);
        EXPECT_EQ(done->owner_count, 1);
        EXPECT_EQ(done->repo_count, 1);
        EXPECT_EQ(events("team-updated"), events_before + 1);
        EXPECT_EQ(count("select count(*)::bigint as n from (select scopes, summary from event where kind = 'team-updated'\n"
                        "  order by id desc limit 1) last where scopes @> array['team:" +
                        std::to_string(crew_.id.value) + "'] and summary->>'team_slug' = '" + c.stored_slug + "'"),
                  1);
    }
}

// An update whose team another transaction holds waits for it; when that one renames the team, changes its
// name or its activity and commits, the update is made on the row as it then is, leaves the other's change
// standing, and its one event names the team as both changes left it. A change of a column nothing names
// leaves the update as it was sent.
TEST_F(TeamOpsTest, AnUpdateThatWaitedForItsTeamNamesTheTeamAsTheWaitLeftIt) {
    struct Case {
        const char* what;
        std::string slug;
        std::string meanwhile;  // SQL over the row `id`
        std::string want_slug;
        std::string want_name;
        bool want_active;
    } cases[] = {
        {"renamed meanwhile", "bench1", "slug = 'bench1-moved'", "bench1-moved", "Waited", true},
        {"its name changed meanwhile", "bench2", "name = 'Other'", "bench2", "Waited", true},
        {"deactivated meanwhile", "bench3", "is_active = false", "bench3", "Waited", false},
        {"touched elsewhere meanwhile", "bench4", "created_at = created_at - interval '1 day'", "bench4", "Waited", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto t = must(create(boss_, c.slug));
        const auto id = std::to_string(t.id.value);
        auto tx = wait(db().begin());
        ASSERT_TRUE(tx) << tx.error().message;
        auto held = wait(pg::Executor(*tx).execute("-- no parameters\nupdate team set " + c.meanwhile + " where id = " + id));
        ASSERT_TRUE(held) << held.error().message;
        // The coroutine reads what it is given by reference: both live past it.
        const models::TeamChanges changes{.name = std::string("Waited")};
        auto change = spawn(ops::team::update(state(), boss_, c.slug, changes));
        until_lock_waiters(1);
        auto committed = wait(tx->commit());
        ASSERT_TRUE(committed) << committed.error().message;
        auto done = settle(change);
        ASSERT_TRUE(done) << done.error().debug();
        EXPECT_EQ(done->slug.value, c.want_slug);
        EXPECT_EQ(done->name, c.want_name);
        EXPECT_EQ(done->is_active, c.want_active);
        EXPECT_EQ(done->owner_count, 1);
        const auto now = must(wait(models::team::find_by_id(db(), t.id)));
        EXPECT_EQ(models::team::serialize_team(*done), models::team::serialize_team(now));
        EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'team-updated' and scopes @> array['team:" + id +
                        "'] and summary->>'team_slug' = '" + c.want_slug + "'"),
                  1);
        EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'team-updated' and scopes @> array['team:" + id + "']"), 1);
    }
}

TEST_F(TeamOpsTest, OwnersManageMembersAndTheLastOwnerStays) {
    struct Case {
        const char* what;
        ops::Result<models::TeamMemberDetail> result;
        Kind kind;
        const char* code;
    } cases[] = {
        {"a member adds", add(mate_, "olga"), Kind::Forbidden, "staff_or_owner"},
        {"a member already there", add(boss_, "mate"), Kind::Conflict, "constraint_violation"},
        {"no such user", add(boss_, "ghost"), Kind::NotFound, "not_found"},
        {"a role for someone outside", set_role(boss_, "olga", Role::Owner), Kind::NotFound, "not_found"},
        {"the last owner made a member", set_role(boss_, "boss", Role::Member), Kind::Conflict, "last_owner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refused(c.result, c.kind, c.code);
    }
    EXPECT_EQ(add(boss_, "mate").error().constraint(), ops::Constraint::TeamMemberExists);
    refused(remove(boss_, "boss"), Kind::Conflict, "last_owner");
    refused(remove(mate_, "boss"), Kind::Forbidden, "staff_or_owner");
    refused(remove(boss_, "olga"), Kind::NotFound, "not_found");
    EXPECT_EQ(events("member-added"), 1);

    auto added = add(chief_, "alice", Role::Owner);
    ASSERT_TRUE(added) << added.error().debug();
    EXPECT_EQ(added->user_username.value, "alice");
    // With a second owner the first may step down and leave.
    ASSERT_TRUE(set_role(boss_, "boss", Role::Member));
    ASSERT_TRUE(remove(alice_, "boss"));
    refused(remove(alice_, "alice"), Kind::Conflict, "last_owner");
    EXPECT_EQ(owners(), 1);
    EXPECT_EQ(events("member-added"), 2);
    EXPECT_EQ(events("member-role-updated"), 1);
    EXPECT_EQ(events("member-removed"), 1);
    EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'member-removed' and summary->>'target_username' = 'boss'"), 1);
}

TEST_F(TeamOpsTest, TwoOwnersRemovingEachOtherAtOnceLeaveOneOwner) {
    ASSERT_TRUE(set_role(boss_, "mate", Role::Owner));
    // Both writes start while the team row is held, so each must wait for it; let go, they run one after the
    // other and the second finds the team with a single owner.
    auto [a, b] =
        both_while_held("select id from team where slug = 'crew' for update", ops::team::remove_member(state(), boss_, "crew", "mate"),
                        ops::team::remove_member(state(), mate_, "crew", "boss"));
    EXPECT_NE(a.has_value(), b.has_value()) << (a ? std::string("both removed") : a.error().debug());
    const auto& lost = a ? b : a;
    if (!lost) { EXPECT_EQ(lost.error().code(), "last_owner") << lost.error().debug(); }
    EXPECT_EQ(owners(), 1);
    EXPECT_EQ(events("member-removed"), 1);
}

}  // namespace
