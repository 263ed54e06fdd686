/*
 * Checks the team store against a real database: creating, updating, looking up, listing and
 * serializing teams, and the rules on slugs. Tests seed rows through the fixture's builders, call
 * a `team::` function through `ok` when it must succeed or through `run` when the failure itself
 * is examined, and then read the row back with a second call. Where the claim is that no statement
 * is sent, the call goes to `dead_pool()`, on which only a call that sends nothing can succeed.
 * Each test starts from a fresh database, so exact row counts and whole-list comparisons hold
 * without clean-up.
 */
#include "db/team.hpp"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "db/team_member.hpp"
#include "teamrepo_fixture.hpp"

namespace {

using namespace models;
using teamrepo_test::constraint_of;
using teamrepo_test::is_not_found;

class TeamStoreTest : public teamrepo_test::StoreTest {
protected:
    // Keeps the order of the rows, so comparing its result also checks the order a list call
    // returned.
    std::vector<std::string> slugs(const std::vector<Team>& teams) {
        std::vector<std::string> out;
        for (const auto& t : teams) out.push_back(t.slug.value);
        return out;
    }
    // For calls whose row order is not part of what is checked: both sides are compared in sorted
    // order.
    template <class T>
    std::vector<std::string> sorted_slugs(const std::vector<T>& teams) {
        std::vector<std::string> out;
        for (const auto& t : teams) {
            // `TeamWithOptionalRole` holds its team in a nested member, so the branch has to be
            // chosen at compile time; with a plain `if`, the line for the other type would not
            // compile.
            if constexpr (std::is_same_v<T, TeamWithOptionalRole>) out.push_back(t.team.slug.value);
            else out.push_back(t.slug.value);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(TeamStoreTest, CreateReadsBackANewTeamAndLookupsFindIt) {
    auto core = ok(team::create(pool, "Core people", "Core"));
    EXPECT_EQ(core.name, "Core people");
    EXPECT_EQ(core.slug.value, "Core");
    EXPECT_TRUE(core.is_active);
    // One sum stands for five checks: counts cannot be negative, so a total of 0 means each of
    // them is 0.
    EXPECT_EQ(core.member_count + core.owner_count + core.active_member_count + core.repo_count + core.active_repo_count, 0);

    EXPECT_EQ(ok(team::find_by_id(pool, core.id)).uuid, core.uuid);
    EXPECT_EQ(ok(team::find_by_uuid(pool, core.uuid)).id, core.id);
    EXPECT_EQ(ok(team::find_by_slug(pool, "Core")).id, core.id);
    // Slugs are unique without regard to case, but the lookup compares exactly.
    EXPECT_TRUE(is_not_found(run(team::find_by_slug(pool, "core"))));
    // The database is new, so an id 1000 above the one just created belongs to no row.
    EXPECT_TRUE(is_not_found(run(team::find_by_id(pool, TeamId{core.id.value + 1000}))));
    auto other = base::uuid::new_v4();
    EXPECT_TRUE(is_not_found(run(team::find_by_uuid(pool, TeamUuid{*other}))));

    // Deactivating is an ordinary update, and the id lookup after it still finds the team:
    // inactive rows are not hidden from lookups.
    auto retired = ok(team::update(pool, core, TeamChanges{.is_active = false}));
    EXPECT_FALSE(ok(team::find_by_id(pool, core.id)).is_active);
    EXPECT_EQ(retired.name, "Core people");
}

TEST_F(TeamStoreTest, SlugRulesOnCreateAndUpdate) {
    // Gives the "CORE" case below something to collide with, and is the one row that the count
    // after the loop expects.
    team("core");
    // Pairs a slug with the name of the constraint that must refuse it.
    struct Case {
        std::string slug;
        std::string constraint;
    };
    // Three kinds of refusal. Reserved words match in any letter case, and so does a ".git" ending
    // ("tools.GIT"). "CORE" is well formed and not reserved, so it fails only against the stored
    // "core". The rest break the form of a slug: too short, a space, a slash, only dots, or 41
    // characters, one over the longest accepted.
    const Case cases[] = {
        {"Admin", "reserved_team_slug"}, {"TEAMS", "reserved_team_slug"}, {"tools.GIT", "reserved_team_slug"},
        {"CORE", "unique_team_slug"},    {"x", "valid_team_slug"},        {"has space", "valid_team_slug"},
        {"a/b", "valid_team_slug"},      {"..", "valid_team_slug"},       {std::string(41, 'a'), "valid_team_slug"},
    };
    // `constraint_of` gives "<success>" for an accepted slug and the error's debug text for any
    // other kind of failure, so both show up as a mismatch instead of passing unnoticed.
    for (const auto& c : cases) { EXPECT_EQ(constraint_of(run(team::create(pool, "n", c.slug))), c.constraint) << c.slug; }
    // Only the seeded "core" is there: none of the nine refused creates left a row behind.
    EXPECT_EQ(count("select count(*) as n from team"), 1);
    // A reserved word is matched whole, not as a prefix: "administrators" begins with "admin" and
    // is still accepted.
    EXPECT_EQ(ok(team::create(pool, "admins", "administrators")).slug.value, "administrators");
    // The upper edge of the length rule: 40 characters pass, while 41 were refused in the table.
    EXPECT_EQ(ok(team::create(pool, "forty", std::string(40, 'a'))).slug.value, std::string(40, 'a'));

    // The same table goes through `update` on a second team, so "CORE" collides with another row
    // and not with the team's own slug.
    auto ops = team("ops");
    for (const auto& c : cases) {
        // The name sent along is valid, which leaves the slug as the only possible cause of the
        // refusal.
        EXPECT_EQ(constraint_of(run(team::update(pool, ops, TeamChanges{.name = "Valid name", .slug = c.slug}))), c.constraint) << c.slug;
    }
    EXPECT_EQ(ok(team::find_by_id(pool, ops.id)).slug.value, "ops");

    // The reserved test runs before any statement.
    auto dead = dead_pool();
    // Had a statement been tried on this pool, the error would be of another kind and
    // `constraint_of` would return its debug text, not the constraint's name.
    EXPECT_EQ(constraint_of(run(team::create(dead, "n", "admin"))), "reserved_team_slug");
}

TEST_F(TeamStoreTest, UpdateKeepsAbsentFieldsAndReportsAMissingTeam) {
    auto core = team("core");
    // An update with nothing set still succeeds and answers with the row, the creation time
    // included.
    auto same = ok(team::update(pool, core, TeamChanges{}));
    EXPECT_EQ(same.name, core.name);
    EXPECT_EQ(same.slug.value, core.slug.value);
    EXPECT_EQ(same.created_at, core.created_at);

    // `is_active` is left out here, so it must keep its stored value: an absent field means "leave
    // as is", not "reset to a default".
    auto renamed = ok(team::update(pool, core, TeamChanges{.name = "Renamed", .slug = "Core2"}));
    EXPECT_EQ(renamed.name, "Renamed");
    EXPECT_EQ(renamed.slug.value, "Core2");
    EXPECT_TRUE(renamed.is_active);

    // A copy with real values in everything but the id, so the id alone decides that no row is
    // found.
    Team missing = core;
    missing.id = TeamId{core.id.value + 1000};
    EXPECT_TRUE(is_not_found(run(team::update(pool, missing, TeamChanges{.name = "x"}))));
    // A reserved slug is refused before the statement that would find no such team.
    EXPECT_EQ(constraint_of(run(team::update(pool, missing, TeamChanges{.slug = "Admin"}))), "reserved_team_slug");
}

// A change sent with the COMMIT on the strength of a team as read: written, and answered with its counts,
// while the row is as read in its name, slug and activity; otherwise NotFound, nothing written, and nothing
// sent after it in the round (a team made there) stored. A refused slug is refused as by `update`; a reserved
// one before any statement, so the round goes on without the change.
TEST_F(TeamStoreTest, AChangeSentWithTheCommitIsWrittenOnlyOnTheRowAsRead) {
    // Holds the slug that the "TAKEN" case asks for; the differing case also exercises uniqueness
    // without regard to case.
    team("taken");
    // `refused` and `committed` are separate because they don't follow from each other: the
    // reserved slug is refused and yet its round commits, while the other refusals take the whole
    // round down.
    struct Case {
        const char* what;
        std::string meanwhile;  // SQL over the row, after it was read; empty: none
        TeamChanges changes;
        std::string refused;  // "": written; "not_found"; or the constraint named
        bool committed;
    } cases[] = {
        {"as read", "", {.name = "Changed", .slug = "Moved", .is_active = false}, "", true},
        {"nothing asked", "", {}, "", true},
        {"touched elsewhere since", "created_at = created_at - interval '1 day'", {.name = "Changed"}, "", true},
        {"renamed since", "slug = slug || '-x'", {.name = "Changed"}, "not_found", false},
        {"its name changed since", "name = 'Other'", {.name = "Changed"}, "not_found", false},
        {"deactivated since", "is_active = false", {.is_active = true}, "not_found", false},
        {"a slug taken", "", {.name = "Changed", .slug = "TAKEN"}, "unique_team_slug", false},
        {"a slug off the rule", "", {.slug = "x"}, "valid_team_slug", false},
        {"a reserved slug", "", {.slug = "Admin"}, "reserved_team_slug", true},
    };
    // The cases share one database, so the number keeps their rows apart: the first uses "core1",
    // "owner1" and "after1".
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string slug = "core" + std::to_string(++n);
        // `seen` is taken before the owner is added and before the edit in `meanwhile`, so it is
        // out of date on purpose. That the first cases still succeed shows that a changed member
        // count does not make the team count as altered.
        const auto seen = team(slug);
        ok(team::add_member(pool, seen, user("owner" + std::to_string(n)), TeamMemberRole::Owner));
        // `meanwhile` is a bare SET fragment; the id condition confines it to this case's team.
        if (!c.meanwhile.empty()) exec("update team set " + c.meanwhile + " where id = " + std::to_string(seen.id.value));
        // The row once the outside edit is in. It is the baseline for both outcomes: the change is
        // applied to it when written, and it must be found untouched when refused.
        const auto stored = ok(team::find_by_id(pool, seen.id));
        const std::string after = "after" + std::to_string(n);
        // Carries the outcome of the change and that of the COMMIT out of the coroutine
        // separately, so that each can be checked by itself.
        struct Sent {
            DbResult<Team> change;
            bool committed;
        };
        // The lambda captures by reference and is called on the spot. Its closure lives until the
        // end of this full expression, and `run` returns only with the coroutine's result, so the
        // captures stay valid while it runs.
        auto sent = run([&]() -> boost::asio::awaitable<Sent> {
            auto tx = co_await pg::Executor(pool).begin();
            if (!tx) co_return Sent{std::unexpected(db_error(std::move(tx.error()))), false};
            // `pending` may already hold an error here, as for a reserved slug. It is not looked
            // at until after the commit, so that the rest of the round is sent in either case.
            auto pending = team::update_later(*tx, seen, c.changes);
            // A marker queued behind the change in the same transaction; whether its row exists
            // afterwards tells if the rest of the round was stored.
            auto made = pg::Executor(*tx).later("-- $1 - slug\ninsert into team (name, slug) values ('After', $1::text)", after);
            if (!made) co_return Sent{std::unexpected(db_error(std::move(made.error()))), false};
            auto committed = co_await tx->commit();
            if (!pending) co_return Sent{std::unexpected(std::move(pending.error())), committed.has_value()};
            // The answer to the change travels with the COMMIT, so it can be taken only once the
            // commit has been awaited.
            co_return Sent{pending->take(), committed.has_value()};
        }());
        EXPECT_EQ(sent.committed, c.committed);
        EXPECT_EQ(count("select count(*) as n from team where slug = '" + after + "'"), c.committed ? 1 : 0);
        const auto now = ok(team::find_by_id(pool, seen.id));
        if (c.refused.empty()) {
            ASSERT_TRUE(sent.change) << sent.change.error().debug();
            // Comparing the serialized forms covers the name, slug, activity, creation time and
            // all five counts at once, so the answer must equal a fresh read of the row.
            EXPECT_EQ(team::serialize_team(*sent.change), team::serialize_team(now));
            // The owner joined after `seen` was read, so a 1 here shows that the counts were
            // computed with the write and not copied from the team passed in.
            EXPECT_EQ(sent.change->member_count, 1);
            EXPECT_EQ(sent.change->owner_count, 1);
            // The expected values come from laying the changes over the stored row. For "nothing
            // asked" that is the row itself; for "as read" it is "Changed", "Moved" and inactive.
            const auto as_written = team::with_changes(stored, c.changes);
            EXPECT_EQ(now.name, as_written.name);
            EXPECT_EQ(now.slug.value, as_written.slug.value);
            EXPECT_EQ(now.is_active, as_written.is_active);
            continue;
        }
        ASSERT_FALSE(sent.change);
        if (c.refused == "not_found") {
            EXPECT_TRUE(is_not_found(sent.change));
        } else {
            EXPECT_EQ(constraint_of(sent.change), c.refused);
        }
        // The outside edit must survive the refusal: after "renamed since" the slug is still
        // "core4-x" and the name has not become "Changed".
        EXPECT_EQ(team::serialize_team(now), team::serialize_team(stored));
    }
}

TEST_F(TeamStoreTest, CountsOfMembersAndRepositories) {
    auto core = team("core");
    auto owner = user("owner1");
    // An inactive user who joins the team, to set `member_count` and `active_member_count` apart.
    auto sleeper = user("sleeper", false);
    auto member = user("member1");
    ok(team::add_member(pool, core, owner, TeamMemberRole::Owner));
    ok(team::add_member(pool, core, sleeper, TeamMemberRole::Member));
    ok(team::add_member(pool, core, member, TeamMemberRole::Member));
    // Two team repositories that differ in one respect each: "off" loses its active flag,
    // "archived" only changes its status. Archiving alone does not take a repository out of the
    // active count, so the totals are 2 and 1.
    auto off = repo(owner, "off", core.id);
    ok(repo::update(pool, off, RepoChanges{.is_active = false}));
    auto archived = repo(owner, "archived", core.id);
    ok(repo::update(pool, archived, RepoChanges{.status = RepoStatus::Archived}));
    repo(owner, "personal");  // not the team's

    auto t = ok(team::find_by_id(pool, core.id));
    // Owner, sleeper and member make 3; the inactive sleeper is left out of the active count,
    // which gives 2.
    EXPECT_EQ(t.member_count, 3);
    EXPECT_EQ(t.owner_count, 1);
    EXPECT_EQ(t.active_member_count, 2);
    EXPECT_EQ(t.repo_count, 2);
    EXPECT_EQ(t.active_repo_count, 1);

    // Every team read computes the same counts.
    auto listed = ok(team::list(pool, TeamListFilter{}, ListPage{}));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].active_member_count, 2);
    auto by_ids = ok(team::find_by_ids(pool, {core.id}));
    ASSERT_EQ(by_ids.size(), 1u);
    EXPECT_EQ(by_ids[0].active_repo_count, 1);
}

// The slug and uuid lookups find what the id lookup finds, inactive teams too, counts included: every lookup of a
// `Team` computes them.
TEST_F(TeamStoreTest, SlugAndUuidLookupsFindTheTeamWithItsCountsAndTheRowLookupsItsRow) {
    auto core = ok(team::create(pool, "Core people", "Core"));
    ok(team::add_member(pool, core, user("owner1"), TeamMemberRole::Owner));
    ok(team::add_member(pool, core, user("sleeper", false), TeamMemberRole::Member));
    // The creator of the repository is not a member of the team, and creating it there does not
    // make them one: the member count stays at 2.
    repo(user("maker"), "tool", core.id);
    ok(team::update(pool, core, TeamChanges{.is_active = false}));
    // The id lookup is the yardstick for the others, and the check on its count below makes sure
    // that there is something other than zero to compare.
    const auto counted = ok(team::find_by_id(pool, core.id));
    ASSERT_EQ(counted.member_count, 2);
    for (const auto& found : {ok(team::find_by_slug(pool, "Core")), ok(team::find_by_uuid(pool, core.uuid))}) {
        EXPECT_EQ(found.id, core.id);
        EXPECT_EQ(found.uuid, core.uuid);
        EXPECT_EQ(found.name, "Core people");
        EXPECT_EQ(found.slug.value, "Core");
        EXPECT_FALSE(found.is_active);
        EXPECT_EQ(found.created_at, counted.created_at);
        // In order: two members, one owner, one active member because the sleeper is inactive, one
        // repository, and that one active. Deactivating the team changes none of these.
        EXPECT_EQ(std::vector<std::int64_t>(
                      {found.member_count, found.owner_count, found.active_member_count, found.repo_count, found.active_repo_count}),
                  std::vector<std::int64_t>({2, 1, 1, 1, 1}));
    }
    EXPECT_TRUE(is_not_found(run(team::find_by_slug(pool, "core"))));
    EXPECT_TRUE(is_not_found(run(team::find_by_uuid(pool, TeamUuid{*base::uuid::new_v4()}))));
    // The row lookups of the member writes find the same row by the same rules, and carry no count at all.
    for (const models::TeamRow& row : {ok(team::find_row_by_slug(pool, "Core")), ok(team::find_row_by_uuid(pool, core.uuid))}) {
        EXPECT_EQ(row.id, core.id);
        EXPECT_EQ(row.uuid, core.uuid);
        EXPECT_EQ(row.name, "Core people");
        EXPECT_EQ(row.slug.value, "Core");
        EXPECT_FALSE(row.is_active);
        EXPECT_EQ(row.created_at, counted.created_at);
    }
    EXPECT_TRUE(is_not_found(run(team::find_row_by_slug(pool, "core"))));
    EXPECT_TRUE(is_not_found(run(team::find_row_by_uuid(pool, TeamUuid{*base::uuid::new_v4()}))));
}

TEST_F(TeamStoreTest, FindByIdsSkipsMissingIdsAndSendsNothingForAnEmptyList) {
    auto core = team("core");
    // The result is a set of rows, not one answer per id: the repeated id gives one team and the
    // unknown id gives none, so callers can't match results to ids by position.
    auto found = ok(team::find_by_ids(pool, {core.id, TeamId{core.id.value + 1000}, core.id}));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, core.id);

    auto dead = dead_pool();
    EXPECT_TRUE(ok(team::find_by_ids(dead, {})).empty());
    EXPECT_TRUE(ok(team::find_member_teams_by_slugs(dead, UserId{1}, {})).empty());
    // The counterpart to the two empty calls: with an id to look for, a statement is sent and the
    // dead pool makes it fail.
    EXPECT_FALSE(run(team::find_by_ids(dead, {core.id})));
}

TEST_F(TeamStoreTest, SlugAvailability) {
    team("core");
    team("retired", false);
    auto dead = dead_pool();
    // These succeed on the dead pool, so the answer "not available" for a reserved slug is reached
    // without a statement.
    for (const char* reserved : {"admin", "Admin", "site.git", ".git"}) {
        EXPECT_FALSE(ok(team::slug_is_available(dead, reserved))) << reserved;
    }
    EXPECT_FALSE(ok(team::slug_is_available(pool, "core")));
    // A deactivated team keeps its slug occupied.
    EXPECT_FALSE(ok(team::slug_is_available(pool, "retired")));
    EXPECT_TRUE(ok(team::slug_is_available(pool, "fresh")));
    // Callers lower-case; a capital letter never equals a lower-cased stored slug.
    EXPECT_TRUE(ok(team::slug_is_available(pool, "Core")));
    // "git" is not reserved, so the statement runs (and fails on the dead pool).
    EXPECT_FALSE(run(team::slug_is_available(dead, "git")));
}

TEST_F(TeamStoreTest, MemberTeamsBySlugs) {
    auto actor = user("actor");
    auto core = team("core");
    auto ops = team("ops");
    auto gone = team("gone", false);
    team("other");
    ok(team::add_member(pool, core, actor, TeamMemberRole::Member));
    ok(team::add_member(pool, gone, actor, TeamMemberRole::Owner));

    // Only "core" qualifies, and it comes once although asked for as both "Core" and "core". The
    // actor is in neither "ops" nor "other", and "gone" is left out because it is inactive, even
    // though the actor owns it.
    auto found = ok(team::find_member_teams_by_slugs(pool, actor, {"Core", "ops", "GONE", "other", "core"}));
    EXPECT_EQ(slugs(found), std::vector<std::string>{"core"});

    ok(team::add_member(pool, ops, actor, TeamMemberRole::Owner));
    // Once the actor has joined "ops", the same lookup returns it, again without regard to the
    // case of the slug asked for.
    found = ok(team::find_member_teams_by_slugs(pool, actor, {"Core", "OPS"}));
    EXPECT_EQ(sorted_slugs(found), (std::vector<std::string>{"core", "ops"}));
}

TEST_F(TeamStoreTest, ListFiltersSearchAndOrder) {
    auto a = team("abc");
    auto b = team("a_c");
    auto c = team("corefans");
    // Makes this team's name and slug differ, so that the searches below can tell which of the two
    // matched.
    ok(team::update(pool, c, TeamChanges{.name = "Fans"}));
    auto d = team("zzz", false);
    auto u1 = user("u1");
    auto u2 = user("u2", false);
    auto u3 = user("u3");
    // Sets the member counts to 3 for "a_c", 2 for "corefans", 1 for "zzz" and 0 for "abc", all
    // different, so that sorting by them has a single right answer.
    ok(team::add_member(pool, b, u1, TeamMemberRole::Owner));
    ok(team::add_member(pool, b, u2, TeamMemberRole::Member));
    ok(team::add_member(pool, b, u3, TeamMemberRole::Member));
    ok(team::add_member(pool, c, u1, TeamMemberRole::Member));
    ok(team::add_member(pool, c, u2, TeamMemberRole::Member));
    ok(team::add_member(pool, d, u2, TeamMemberRole::Member));
    repo(u1, "r1", a.id);

    auto list = [&](TeamListFilter f, ListPage p = {}) { return slugs(ok(team::list(pool, f, p))); };
    using V = std::vector<std::string>;
    EXPECT_EQ(list({}), (V{"abc", "a_c", "corefans", "zzz"}));
    // "_" and "%" keep their pattern meaning; the search is case-insensitive.
    EXPECT_EQ(list({.name = "A_C", .slug = "A_C"}), (V{"abc", "a_c"}));
    EXPECT_EQ(list({.name = "%"}), (V{"abc", "a_c", "corefans", "zzz"}));
    // A name search does not look at slugs.
    EXPECT_EQ(list({.name = "core"}), V{});
    // With both fields given, one match is enough: the name is "Fans", but the slug contains
    // "core".
    EXPECT_EQ(list({.name = "core", .slug = "core"}), V{"corefans"});
    EXPECT_EQ(list({.is_active = false}), V{"zzz"});
    EXPECT_EQ(list({.uuid = c.uuid}), V{"corefans"});
    // Memberships of a deactivated user count for the member filter.
    auto u2_uuid = run(pg::Executor(pool).query_one("select uuid from user_ where id = $1", u2))->get<UserUuid>("uuid");
    EXPECT_EQ(list({.member_uuid = u2_uuid}), (V{"a_c", "corefans", "zzz"}));

    EXPECT_EQ(list({.order = ListOrder{"member_count", SortDirection::Desc}}), (V{"a_c", "corefans", "zzz", "abc"}));
    EXPECT_EQ(list({.order = ListOrder{"member_count", SortDirection::Asc}}), (V{"abc", "zzz", "corefans", "a_c"}));
    // Only "abc" has a repository; the other three tie at 0 and fall back to the order of
    // creation.
    EXPECT_EQ(list({.order = ListOrder{"repo_count", SortDirection::Desc}}), (V{"abc", "a_c", "corefans", "zzz"}));
    EXPECT_EQ(list({.order = ListOrder{"created_at", SortDirection::Desc}}), (V{"zzz", "corefans", "a_c", "abc"}));
    // Asking for "name" gives the same list as no order at all, even when descending.
    EXPECT_EQ(list({.order = ListOrder{"name", SortDirection::Desc}}), (V{"abc", "a_c", "corefans", "zzz"}));

    // One row beyond the page; page 0 reads as page 1.
    EXPECT_EQ(list({}, ListPage{.page_num = 0, .per_page = 2}), (V{"abc", "a_c", "corefans"}));
    EXPECT_EQ(list({}, ListPage{.page_num = 1, .per_page = 2}), (V{"abc", "a_c", "corefans"}));
    // The offset moves by `per_page`, not by the number of rows returned: "corefans" was the extra
    // row of page 1 and is the first row here. With nothing left after "zzz", the page has no
    // extra row.
    EXPECT_EQ(list({}, ListPage{.page_num = 2, .per_page = 2}), (V{"corefans", "zzz"}));
}

TEST_F(TeamStoreTest, ListsWithTheUsersRole) {
    auto me = user("myself");
    auto other = user("other");
    auto a = team("alpha");
    auto b = team("beta");
    auto c = team("gamma");
    ok(team::add_member(pool, a, me, TeamMemberRole::Owner));
    ok(team::add_member(pool, b, me, TeamMemberRole::Member));
    ok(team::add_member(pool, c, other, TeamMemberRole::Owner));

    // "gamma" is missing because the user is not in it; membership decides which teams this list
    // contains.
    auto mine = ok(team::list_for_user(pool, me, TeamForUserFilter{}, ListPage{}));
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].slug.value, "alpha");
    EXPECT_EQ(mine[0].member_role, TeamMemberRole::Owner);
    EXPECT_EQ(mine[1].member_role, TeamMemberRole::Member);
    auto owned = ok(team::list_for_user(pool, me, TeamForUserFilter{.member_role = TeamMemberRole::Owner}, ListPage{}));
    ASSERT_EQ(owned.size(), 1u);
    EXPECT_EQ(owned[0].slug.value, "alpha");

    auto as_member = ok(team::list_for_member(pool, me, TeamForUserFilter{}, ListPage{}));
    ASSERT_EQ(as_member.size(), 2u);
    EXPECT_EQ(as_member[0].team.owner_count, 1);
    EXPECT_EQ(as_member[0].member_role, std::optional<std::string>("owner"));
    EXPECT_EQ(as_member[1].member_role, std::optional<std::string>("member"));

    // Lists every team, not just the user's own; the role tells them apart.
    auto all = ok(team::list_with_caller_role(pool, me, TeamListFilter{}, ListPage{}));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].member_role, std::optional<std::string>("owner"));
    EXPECT_EQ(all[1].member_role, std::optional<std::string>("member"));
    // "gamma" does have an owner, but the role belongs to the user asked about, who is not a
    // member, so it is empty.
    EXPECT_EQ(all[2].member_role, std::nullopt);
    EXPECT_EQ(all[2].team.slug.value, "gamma");
}

// A user's team list cuts its page before it counts: every order, read a page at a time, gives the teams and
// counts the whole list (read by another statement) gives.
TEST_F(TeamStoreTest, UserListsPageThroughEveryOrder) {
    auto me = user("pager");
    std::vector<UserId> others{user("po1"), user("po2"), user("po3")};
    std::vector<Team> teams;
    for (int i = 0; i < 5; ++i) {
        teams.push_back(team("paged" + std::to_string(i)));
        ok(team::add_member(pool, teams.back(), me, i % 2 ? TeamMemberRole::Member : TeamMemberRole::Owner));
        // Adds 0, 2, 0, 2, 0 extra members for i from 0 to 4, so with the pager the teams have 1,
        // 3, 1, 3, 1.
        for (int k = 0; k < (i * 2) % 4; ++k) ok(team::add_member(pool, teams.back(), others[k], TeamMemberRole::Member));
        // Gives 2, 1, 0, 2, 1 repositories. The ties are the hard part: teams with equal counts
        // must fall in the same order on each page, or one would be repeated and another lost.
        for (int k = 0; k < (5 - i) % 3; ++k) repo(me, "pr" + std::to_string(i) + "x" + std::to_string(k), teams.back().id);
    }
    // A team the pager is not in; if either list let it through, the comparison or the size check
    // would fail.
    ok(team::add_member(pool, team("notmine"), others[0], TeamMemberRole::Owner));
    const auto my_uuid = ok(user::find_by_id(pool, me)).uuid;

    const std::optional<ListOrder> orders[] = {
        std::nullopt,
        ListOrder{"created_at", SortDirection::Desc},
        ListOrder{"member_count", SortDirection::Asc},
        ListOrder{"member_count", SortDirection::Desc},
        ListOrder{"repo_count", SortDirection::Asc},
        ListOrder{"repo_count", SortDirection::Desc},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order ? order->field + (order->direction == SortDirection::Asc ? " asc" : " desc") : "no order");
        std::vector<std::string> whole;
        // The whole list takes the user's uuid as a filter, while the paged one takes the id as an
        // argument. The page size of 100 holds all five teams in one read.
        for (const auto& row : ok(team::list_with_caller_role(pool, me, TeamListFilter{.member_uuid = my_uuid, .order = order},
                                                              ListPage{.page_num = 1, .per_page = 100})))
            whole.push_back(row.team.slug.value + ":" + std::to_string(row.team.member_count) + ":" + std::to_string(row.team.repo_count));
        ASSERT_EQ(whole.size(), 5u);
        std::vector<std::string> paged;
        // Three pages of two cover the five teams as 2, 2 and 1.
        for (std::uint32_t page = 1; page <= 3; ++page) {
            auto rows = ok(team::list_for_user(pool, me, TeamForUserFilter{.order = order}, ListPage{.page_num = page, .per_page = 2}));
            // Drops the extra row that a page returns beyond its size; it comes again as the first
            // row of the next page and would be counted twice.
            for (std::size_t i = 0; i < rows.size() && i < 2; ++i)
                paged.push_back(rows[i].slug.value + ":" + std::to_string(rows[i].member_count) + ":" + std::to_string(rows[i].repo_count));
        }
        EXPECT_EQ(paged, whole);
    }
}

TEST_F(TeamStoreTest, SerializedForm) {
    auto core = team("core");
    // No condition is needed, as this is the only team in the database.
    exec("update team set created_at = '2024-05-01 10:00:00+00'");
    auto t = ok(team::find_by_id(pool, core.id));
    auto json = team::serialize_team(t);
    std::vector<std::string> keys;
    for (const auto& kv : json) keys.emplace_back(kv.key());
    // Compared as a list, so the order of the keys is fixed too, not just which ones are present.
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "name", "slug", "is_active", "created_at", "member_count", "owner_count",
                                              "active_member_count", "repo_count", "active_repo_count"}));
    // A whole second is written without a fraction; the 120 milliseconds set further down appear
    // as ".120".
    EXPECT_EQ(json.at("created_at").as_string(), "2024-05-01T10:00:00Z");
    EXPECT_EQ(json.at("uuid").as_string(), t.uuid.to_string());
    EXPECT_EQ(json.at("uuid").as_string().size(), 36u);

    exec("update team set created_at = '2024-05-01 10:00:00.120+00'");
    t = ok(team::find_by_id(pool, core.id));
    EXPECT_EQ(team::serialize_team(t).at("created_at").as_string(), "2024-05-01T10:00:00.120Z");

    auto me = user("myself");
    ok(team::add_member(pool, core, me, TeamMemberRole::Owner));
    auto with_role = ok(team::list_for_user(pool, me, TeamForUserFilter{}, ListPage{}));
    auto rj = team::serialize_team_with_role(with_role.at(0));
    keys.clear();
    for (const auto& kv : rj) keys.emplace_back(kv.key());
    // The form with a role is not the plain one plus a key: `owner_count` is left out and
    // `member_role` comes last.
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "name", "slug", "is_active", "created_at", "member_count", "active_member_count",
                                              "repo_count", "active_repo_count", "member_role"}));
    EXPECT_EQ(rj.at("member_role").as_string(), "owner");
}

}  // namespace
