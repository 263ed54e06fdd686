/*
 * Exercises team membership against the database: roles, adding and removing members, the filtered
 * and paged lists, recent activity, and the text and JSON forms. Tests set up teams and users
 * through the fixture, then call the store through its pool. ok() unwraps a result that has to
 * succeed, while run() hands back the result itself so that constraint_of or is_not_found can
 * examine a failure. Plain SQL through exec() sets flags, addresses and times to the values a case
 * needs.
 */
#include "db/team_member.hpp"

#include <gtest/gtest.h>

#include "teamrepo_fixture.hpp"

namespace {

using namespace models;
using teamrepo_test::constraint_of;
using teamrepo_test::is_not_found;

class TeamMemberStoreTest : public teamrepo_test::StoreTest {
protected:
    // Keeps the order of the rows, so one comparison checks both which members were found and how
    // they were sorted.
    std::vector<std::string> usernames(const std::vector<TeamMemberDetail>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.user_username.value);
        return out;
    }
};

TEST_F(TeamMemberStoreTest, MembershipTestsFollowTheRoleOnly) {
    auto core = team("core");
    auto owner = user("owner1");
    auto member = user("member1");
    auto outsider = user("outsider");
    ok(team::add_member(pool, core, owner, TeamMemberRole::Owner));
    ok(team::add_member(pool, core, member, TeamMemberRole::Member));
    Team missing = core;
    // Only the id is changed, to one no team has here, while the slug is still "core". The false
    // answers below therefore show that membership is looked up by id.
    missing.id = TeamId{core.id.value + 1000};

    struct Case {
        const Team* team;
        UserId user;
        // An owner is also a member, so is_owner never holds without is_member in these cases.
        bool is_member, is_owner;
    };
    const Case cases[] = {
        {&core, owner, true, true},
        {&core, member, true, false},
        {&core, outsider, false, false},
        {&missing, owner, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ok(team::is_member(pool, *c.team, c.user)), c.is_member) << c.user.value;
        EXPECT_EQ(ok(team::is_owner(pool, *c.team, c.user)), c.is_owner) << c.user.value;
    }
    // Where is_member simply answers false, the detail lookup reports NotFound, for an outsider
    // and for an unknown team alike.
    EXPECT_TRUE(is_not_found(run(team::find_member_detail(pool, core, outsider))));
    EXPECT_TRUE(is_not_found(run(team::find_member_detail(pool, missing, owner))));

    // Neither the team's nor the user's is_active takes part; the detail shows both flags.
    ok(team::update(pool, core, TeamChanges{.is_active = false}));
    exec("update user_ set is_active = false where username = 'member1'");
    EXPECT_TRUE(ok(team::is_member(pool, core, member)));
    EXPECT_TRUE(ok(team::is_owner(pool, core, owner)));
    auto detail = ok(team::find_member_detail(pool, core, member));
    EXPECT_FALSE(detail.team_is_active.value);
    EXPECT_FALSE(detail.user_is_active.value);
    EXPECT_EQ(detail.role, TeamMemberRole::Member);
    EXPECT_EQ(detail.team_slug.value, "core");
    EXPECT_EQ(detail.user_email.value, "member1@example.com");
}

TEST_F(TeamMemberStoreTest, AddChangeAndRemove) {
    auto core = team("core");
    auto ann = user("ann");
    auto added = ok(team::add_member(pool, core, ann, TeamMemberRole::Owner));
    EXPECT_EQ(added.team_id, core.id);
    EXPECT_EQ(added.user_id, ann);
    EXPECT_EQ(added.role, TeamMemberRole::Owner);

    // Adding a member again fails and does not change the role. The lookup that follows still
    // finds Owner with the first created_at.
    EXPECT_EQ(constraint_of(run(team::add_member(pool, core, ann, TeamMemberRole::Member))), "unique_team_member");
    auto found = ok(team::find_member(pool, core.id, ann));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->role, TeamMemberRole::Owner);
    EXPECT_EQ(found->created_at, added.created_at);
    // No user has this id, and the failure arrives under the name of the foreign key.
    EXPECT_EQ(constraint_of(run(team::add_member(pool, core, UserId{ann.value + 1000}, TeamMemberRole::Member))),
              "team_member_user_id_fkey");

    auto bob = user("bob");
    // find_member treats absence as a success with an empty value, whereas changing or removing
    // the same absent member is NotFound.
    EXPECT_FALSE(ok(team::find_member(pool, core.id, bob)));
    EXPECT_TRUE(is_not_found(run(team::update_member_role(pool, core.id, bob, TeamMemberRole::Owner))));
    EXPECT_TRUE(is_not_found(run(team::remove_member(pool, core.id, bob))));

    // Setting the role the member already has succeeds, so NotFound means only that there is no
    // such membership.
    EXPECT_EQ(ok(team::update_member_role(pool, core.id, ann, TeamMemberRole::Owner)).role, TeamMemberRole::Owner);
    EXPECT_EQ(ok(team::update_member_role(pool, core.id, ann, TeamMemberRole::Member)).role, TeamMemberRole::Member);
    // Makes ann the owner again, so that the removal below really takes away the last one.
    ok(team::update_member_role(pool, core.id, ann, TeamMemberRole::Owner));

    // Removing the only owner is allowed; the team is left without one.
    ok(team::remove_member(pool, core.id, ann));
    EXPECT_EQ(ok(team::find_by_id(pool, core.id)).owner_count, 0);
    EXPECT_TRUE(is_not_found(run(team::remove_member(pool, core.id, ann))));
}

TEST_F(TeamMemberStoreTest, MemberListFiltersAndOrder) {
    auto core = team("core");
    auto other = team("other");
    // "Joanne" contains "ann", so zed can match that search by name though not by username.
    auto zed = user("zed", true, "Joanne");
    auto ann = user("ann", true, "Ann Smith");
    auto carl = user("carl", false, "Carl");
    auto dora = user("dora", true, "Dora");
    // Gives dora a match for "ann" in the e-mail alone, and in capitals, to test that column and
    // its case handling.
    exec("update user_ set email = 'dora@ANNEX.org' where username = 'dora'");
    ok(team::add_member(pool, core, zed, TeamMemberRole::Owner));
    ok(team::add_member(pool, core, ann, TeamMemberRole::Member));
    ok(team::add_member(pool, core, carl, TeamMemberRole::Owner));
    ok(team::add_member(pool, core, dora, TeamMemberRole::Member));
    // ann's second membership must not add a row to, or change her role in, the lists for core.
    ok(team::add_member(pool, other, ann, TeamMemberRole::Owner));
    // zed and ann joined at the same instant, dora last.
    exec("update team_member set created_at = '2024-01-01 00:00:00+00'");
    // The statement before sets every membership to one date, so these two exceptions have to run
    // after it.
    exec("update team_member set created_at = '2024-02-01 00:00:00+00' where user_id = " + std::to_string(dora.value));
    exec("update team_member set created_at = '2023-01-01 00:00:00+00' where user_id = " + std::to_string(carl.value));

    auto list = [&](TeamMemberListFilter f) { return usernames(ok(team::list_members(pool, core, f, ListPage{}))); };
    using V = std::vector<std::string>;
    EXPECT_EQ(list({}), (V{"zed", "ann", "carl", "dora"}));  // by user id
    // Different kinds of filter must all hold: zed and carl are both owners, but carl is inactive.
    EXPECT_EQ(list({.role = TeamMemberRole::Owner, .user_is_active = true}), V{"zed"});
    // One search text in every column: username, name or e-mail, any letter case.
    EXPECT_EQ(list({.user_email = "ANN", .user_username = "ANN", .user_name = "ANN"}), (V{"zed", "ann", "dora"}));
    EXPECT_EQ(list({.user_username = "ann"}), V{"ann"});
    auto dora_uuid = ok(team::find_member_detail(pool, core, dora)).user_uuid;
    EXPECT_EQ(list({.user_uuid = dora_uuid}), V{"dora"});
    // zed and ann tie on the join time and stay in user id order in both directions, so only the
    // time is reversed, not the tie-break.
    EXPECT_EQ(list({.order = ListOrder{"created_at", SortDirection::Desc}}), (V{"dora", "zed", "ann", "carl"}));
    EXPECT_EQ(list({.order = ListOrder{"created_at", SortDirection::Asc}}), (V{"carl", "zed", "ann", "dora"}));

    // Page 0 is treated as the first page, and one row more than per_page is returned, which lets
    // a caller see that another page follows. Page 2 skips two rows and finds only the two that
    // remain.
    EXPECT_EQ(usernames(ok(team::list_members_unfiltered(pool, core, ListPage{.page_num = 0, .per_page = 2}))), (V{"zed", "ann", "carl"}));
    EXPECT_EQ(usernames(ok(team::list_members_unfiltered(pool, core, ListPage{.page_num = 2, .per_page = 2}))), (V{"carl", "dora"}));
}

TEST_F(TeamMemberStoreTest, MemberActivityListsActiveMembersWithoutTimesLast) {
    auto core = team("core");
    auto early = user("early");
    auto none = user("none");
    auto late = user("late");
    auto asleep = user("asleep", false);
    auto blank = user("blank");
    // The five cover different cases: none gets no activity row, blank gets one with empty text
    // and no time, and asleep is an inactive user who must be missing from each list despite
    // having a time.
    for (auto u : {early, none, late, asleep, blank}) ok(team::add_member(pool, core, u, TeamMemberRole::Member));
    // The time is pasted in as SQL, so a date must bring its own quotes while null is passed bare.
    auto activity = [&](UserId u, const std::string& text, const std::string& at) {
        exec("insert into user_activity (user_id, activity, updated_at) values (" + std::to_string(u.value) + ", '" + text + "', " + at +
             ")");
    };
    activity(early, "reviewing", "'2024-01-01 00:00:00+00'");
    activity(late, "coding", "'2024-03-01 00:00:00+00'");
    activity(asleep, "sleeping", "'2024-02-01 00:00:00+00'");
    activity(blank, "", "null");

    auto names = [&](std::string_view dir) {
        std::vector<std::string> out;
        for (const auto& m : ok(team::list_member_activity(pool, core.id, dir, ListPage{}))) out.push_back(m.user_username.value);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names("asc"), (V{"early", "late", "none", "blank"}));
    // Members without a time stay last here too, although PostgreSQL would put nulls first in a
    // descending sort by default.
    EXPECT_EQ(names("desc"), (V{"late", "early", "none", "blank"}));
    // An unknown direction is not an error. The times are then ignored and the members come in
    // user id order.
    EXPECT_EQ(names("sideways"), (V{"early", "none", "late", "blank"}));

    auto rows = ok(team::list_member_activity(pool, core.id, "desc", ListPage{}));
    EXPECT_EQ(rows[0].activity, "coding");
    EXPECT_TRUE(rows[0].activity_updated_at);
    // Row 2 is none, who has no activity row: the text comes back as "" while the time stays
    // empty.
    EXPECT_EQ(rows[2].activity, "");
    EXPECT_FALSE(rows[2].activity_updated_at);
}

// Needs no fixture, since parsing does not touch the database. Case and surrounding spaces count,
// and the error is the message text itself.
TEST(TeamMemberRoleText, ParsesOnlyTheExactWords) {
    EXPECT_EQ(team::parse_member_role("owner"), TeamMemberRole::Owner);
    EXPECT_EQ(team::parse_member_role("member"), TeamMemberRole::Member);
    for (const char* bad : {"Owner", "MEMBER", "member ", " owner", ""}) {
        auto r = team::parse_member_role(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Role must be owner or member.");
    }
}

TEST_F(TeamMemberStoreTest, DetailSerializedForm) {
    auto core = team("core");
    auto ann = user("ann");
    ok(team::add_member(pool, core, ann, TeamMemberRole::Owner));
    auto json = team::serialize_member_detail(ok(team::find_member_detail(pool, core, ann)));
    std::vector<std::string> keys;
    // Boost.JSON keeps keys in the order they were inserted, so the comparison below fixes their
    // order as well as their names.
    for (const auto& kv : json) {
        keys.emplace_back(kv.key());
        EXPECT_FALSE(kv.value().is_null()) << kv.key();
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"team_slug", "team_name", "team_is_active", "team_created_at", "user_uuid", "user_username",
                                              "user_email", "user_name", "user_is_staff", "user_is_active", "user_created_at", "role",
                                              "created_at"}));
    // The role is written as the same lower-case word that parse_member_role accepts.
    EXPECT_EQ(json.at("role").as_string(), "owner");
    EXPECT_TRUE(json.at("user_is_staff").is_bool());
}

}  // namespace
