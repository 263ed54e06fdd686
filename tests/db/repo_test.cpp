/*
 * Checks how repositories are created, looked up, changed and turned into JSON, against a real
 * database. Tests create their owners first, then compare the returned records with what was given
 * or with a later read. Where a call must fail, its result is kept and matched against a
 * constraint name or a not-found error. A dead pool shows which answers are reached without
 * running a statement. Tests reuse names such as alice and count whole tables, so each needs to
 * start with no rows left by another.
 */
#include "db/repo.hpp"

#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "teamrepo_fixture.hpp"

namespace {

using namespace models;
using teamrepo_test::constraint_of;
using teamrepo_test::is_not_found;

class RepoStoreTest : public teamrepo_test::StoreTest {};

// Covers a personal repository with its settings given explicitly and a team repository made
// through the helper, because the owner columns are filled differently for the two.
TEST_F(RepoStoreTest, CreateReadsBackDefaultsAndOwnerColumns) {
    auto alice = user("alice");
    auto r = ok(repo::create(pool, NewRepo{.created_by_id = alice,
                                           .name = "Notes",
                                           .slug = "notes",
                                           .visibility = RepoVisibility::Private,
                                           .default_branch = "trunk",
                                           .public_repo_pull_policy = PublicRepoPullPolicy::Team,
                                           .require_fastforward = false,
                                           .require_private_pulls = true}));
    EXPECT_EQ(r.status, RepoStatus::Active);
    EXPECT_TRUE(r.is_active);
    // With no limit given, a repository gets 1024 * 1024 * 1024 bytes, which is 1 GiB.
    EXPECT_EQ(r.max_disk_bytes, 1073741824);
    EXPECT_EQ(r.disk_bytes, 0);
    EXPECT_EQ(r.created_by_id, alice);
    EXPECT_EQ(r.created_by_username.value, "alice");
    // A personal repository has no team id, uuid or name. The three are either all present or all
    // absent in the records checked here.
    EXPECT_FALSE(r.team_id || r.team_uuid || r.team_name);
    EXPECT_EQ(r.visibility, RepoVisibility::Private);
    EXPECT_EQ(r.default_branch, "trunk");
    EXPECT_EQ(r.public_repo_pull_policy, PublicRepoPullPolicy::Team);
    EXPECT_FALSE(r.require_fastforward);
    EXPECT_TRUE(r.require_private_pulls);
    EXPECT_EQ(r.description, "");
    EXPECT_EQ(r.about, "");

    auto core = team("core");
    auto t = repo(alice, "tools", core.id);
    EXPECT_EQ(t.team_id, core.id);
    EXPECT_EQ(t.team_uuid, core.uuid);
    // The team's name is a separate text from the word core by which lookups find it.
    EXPECT_EQ(t.team_name, std::optional<std::string>("core team"));
    EXPECT_EQ(t.created_by_username.value, "alice");
    EXPECT_NE(t.uuid, r.uuid);

    // Every lookup by key returns the same record.
    auto by_id = ok(repo::find_by_id(pool, t.id));
    EXPECT_EQ(by_id.uuid, t.uuid);
    EXPECT_EQ(by_id.team_name, t.team_name);
    EXPECT_EQ(ok(repo::find_by_uuid(pool, t.uuid)).id, t.id);
    // Ids this far beyond the one just created are unused in such a small table, so the lookup has
    // to report that nothing was found.
    EXPECT_TRUE(is_not_found(run(repo::find_by_id(pool, RepoId{t.id.value + 1000}))));
    EXPECT_TRUE(is_not_found(run(repo::find_by_uuid(pool, *base::uuid::new_v4()))));
}

// Each refused slug is matched to the rule that refuses it, since callers can tell the reasons
// apart only by constraint name.
TEST_F(RepoStoreTest, SlugRulesOnCreate) {
    auto alice = user("alice");
    auto core = team("core");
    repo(alice, "tools");
    repo(alice, "shared", core.id);
    struct Case {
        std::string slug;
        std::optional<TeamId> team;
        std::string constraint;
    };
    // Reserved words and the .git ending are refused in any letter case, for users and teams
    // alike. Uniqueness ignores case too, within one owner: Tools collides with alice's tools, and
    // SHARED with the team's shared. The remaining slugs break the format: empty, one character,
    // dots only, a forbidden character, or 41 characters.
    const Case cases[] = {
        {"pulls", {}, "reserved_repo_slug"},
        {"PULLS", core.id, "reserved_repo_slug"},
        {"thing.git", {}, "reserved_repo_slug"},
        {"X.GIT", {}, "reserved_repo_slug"},
        {"Tools", {}, "unique_created_by_repo_slug"},
        {"SHARED", core.id, "unique_team_repo_slug"},
        {"", {}, "valid_repo_slug"},
        {"a", {}, "valid_repo_slug"},
        {"..", {}, "valid_repo_slug"},
        {"a/b", {}, "valid_repo_slug"},
        {"what?", {}, "valid_repo_slug"},
        {"x#y", core.id, "valid_repo_slug"},
        {std::string(41, 'r'), {}, "valid_repo_slug"},
    };
    for (const auto& c : cases) {
        auto r = run(repo::create(pool, NewRepo{.created_by_id = alice, .team_id = c.team, .name = "n", .slug = c.slug}));
        EXPECT_EQ(constraint_of(r), c.constraint) << "'" << c.slug << "'";
    }
    // Only the two repositories made at the start exist, so none of the refused creates left a
    // row.
    EXPECT_EQ(count("select count(*) as n from repo"), 2);
    auto dead = dead_pool();
    // The pool cannot run anything, yet the answer is the reserved-slug error: that rule is
    // applied before the database is asked.
    EXPECT_EQ(constraint_of(run(repo::create(dead, NewRepo{.created_by_id = alice, .slug = "Settings"}))), "reserved_repo_slug");

    // A team repository does not take its creator's personal slug, and the slug keeps its letter case.
    auto team_tools = repo(alice, "Tools", core.id);
    EXPECT_EQ(team_tools.slug, "Tools");
    EXPECT_EQ(repo(alice, "shared").slug, "shared");
    // A creator who does not exist is caught by the table's foreign key, not by a check made
    // beforehand.
    EXPECT_EQ(constraint_of(run(repo::create(pool, NewRepo{.created_by_id = UserId{alice.value + 1000}, .name = "n", .slug = "orphan"}))),
              "repo_created_by_id_fkey");
}

// Slugs are unique regardless of letter case, but a path finds a repository only when both its
// owner and its slug are spelled exactly as stored.
TEST_F(RepoStoreTest, LookupsByOwnerPathCompareExactly) {
    auto alice = user("alice");
    auto core = team("core");
    auto tools = repo(alice, "Tools", core.id);
    auto notes = repo(alice, "notes");
    // Alice now has created two repositories with the slug notes, one personal and one for the
    // team. Each lookup below must pick the right one by owner, not by creator.
    auto team_notes = repo(alice, "notes", core.id);

    EXPECT_EQ(ok(repo::find_by_team_slug(pool, "core", "Tools")).id, tools.id);
    EXPECT_TRUE(is_not_found(run(repo::find_by_team_slug(pool, "core", "tools"))));
    EXPECT_TRUE(is_not_found(run(repo::find_by_team_slug(pool, "Core", "Tools"))));

    auto personal = ok(repo::find_by_username(pool, "alice", "notes"));
    EXPECT_EQ(personal.id, notes.id);
    EXPECT_FALSE(personal.team_id);
    EXPECT_TRUE(is_not_found(run(repo::find_by_username(pool, "Alice", "notes"))));
    // A team repository the user created is not reachable under the user's name.
    EXPECT_TRUE(is_not_found(run(repo::find_by_username(pool, "alice", "Tools"))));
    EXPECT_EQ(ok(repo::find_by_team_slug(pool, "core", "notes")).id, team_notes.id);

    EXPECT_EQ(ok(repo::find_by_user_id_and_slug(pool, alice, "notes")).id, notes.id);
    EXPECT_TRUE(is_not_found(run(repo::find_by_user_id_and_slug(pool, alice, "Notes"))));

    // Deleted and inactive repositories are still found.
    ok(repo::update(pool, notes, RepoChanges{.status = RepoStatus::Deleted, .is_active = false}));
    auto gone = ok(repo::find_by_username(pool, "alice", "notes"));
    EXPECT_EQ(gone.status, RepoStatus::Deleted);
    EXPECT_FALSE(gone.is_active);

    // Four ids go in, with one repeated and one unknown, and two repositories come out. A caller
    // cannot pair results with its ids by position.
    auto found = ok(repo::find_by_ids(pool, {notes.id, RepoId{notes.id.value + 1000}, notes.id, tools.id}));
    EXPECT_EQ(found.size(), 2u);
    auto dead = dead_pool();
    // An empty id list gives an empty result without a statement, so even the dead pool succeeds.
    EXPECT_TRUE(ok(repo::find_by_ids(dead, {})).empty());
}

TEST_F(RepoStoreTest, SlugAvailability) {
    auto alice = user("alice");
    auto core = team("core");
    repo(alice, "notes", core.id);
    auto fresh = repo(alice, "fresh");
    // Marking the repository deleted keeps its row, and with it the slug.
    ok(repo::update(pool, fresh, RepoChanges{.status = RepoStatus::Deleted}));

    struct Case {
        RepoOwner owner;
        std::string slug;
        bool available;
    };
    const Case cases[] = {
        {RepoOwner::user(alice), "notes", true},                                               // only the team has it
        {RepoOwner::team(core.id), "notes", false}, {RepoOwner::user(alice), "fresh", false},  // a deleted repository keeps its slug
        {RepoOwner::team(core.id), "fresh", true},  {RepoOwner::user(alice), "Fresh", true},   // compared unchanged with lower-cased slugs
        {RepoOwner::user(alice), "git", true},
    };
    for (const auto& c : cases) EXPECT_EQ(ok(repo::slug_is_available(pool, c.owner, c.slug)), c.available) << c.slug;

    auto dead = dead_pool();
    // For reserved slugs the call succeeds with the answer false, even on the dead pool, because
    // no query is needed. The ending .git counts as reserved, whereas the plain word git does not.
    for (const char* reserved : {"settings", "SETTINGS", "compare-diff", "Compare-Diff", ".git", "a.GIT"})
        EXPECT_FALSE(ok(repo::slug_is_available(dead, RepoOwner::user(alice), reserved))) << reserved;
    // Not reserved (a three-letter slug): the statement runs.
    EXPECT_FALSE(run(repo::slug_is_available(dead, RepoOwner::user(alice), "git")));
}

// A change of the settings alone sets each one it gives and leaves who may see the repository as it was,
// without naming visibility, status or activity: a trigger on those columns (the one that judges the
// repository's events again) is not even considered. Nor is it for a change that gives them as the row has
// them; one that gives another value names them, and so does one whose caller read the row before another
// change of them.
TEST_F(RepoStoreTest, UpdateNamesVisibilityStatusAndActivityOnlyWhenOneChanges) {
    // PostgreSQL fires an "update of" trigger when a listed column appears in the statement's SET
    // list, whether or not its value changes. Each updated row then adds one row to columns_named,
    // so the table counts the updates that named at least one of the three columns.
    exec(
        "create table columns_named (repo_id bigint);"
        "create function note_columns_named() returns trigger language plpgsql as $$"
        " begin insert into columns_named values (new.id); return null; end $$;"
        "create trigger note_columns_named after update of visibility, status, is_active on repo"
        " for each row execute function note_columns_named()");
    auto alice = user("alice");
    auto r = repo(alice, "tools", {}, RepoVisibility::Private);
    // The count is never reset, so the expected values below accumulate: 0, 1, 2 and finally 4.
    const auto named = [&] { return count("-- no parameters\nselect count(*) as n from columns_named"); };

    // Changes every setting except the three watched columns, so the trigger must stay silent
    // while all the new values are stored.
    auto set = ok(repo::update(pool, r,
                               RepoChanges{.name = "Tools",
                                           .description = "d",
                                           .about = "a",
                                           .slug = "tools-2",
                                           .default_branch = "trunk",
                                           .public_repo_pull_policy = PublicRepoPullPolicy::Team,
                                           .require_fastforward = false,
                                           .require_private_pulls = true,
                                           .max_disk_bytes = 7}));
    EXPECT_EQ(set.name, "Tools");
    EXPECT_EQ(set.description, "d");
    EXPECT_EQ(set.about, "a");
    EXPECT_EQ(set.slug, "tools-2");
    EXPECT_EQ(set.default_branch, "trunk");
    EXPECT_EQ(set.public_repo_pull_policy, PublicRepoPullPolicy::Team);
    EXPECT_FALSE(set.require_fastforward);
    EXPECT_TRUE(set.require_private_pulls);
    EXPECT_EQ(set.max_disk_bytes, 7);
    EXPECT_EQ(set.visibility, RepoVisibility::Private);
    EXPECT_EQ(set.status, RepoStatus::Active);
    EXPECT_TRUE(set.is_active);
    EXPECT_EQ(set.created_by_username.value, "alice");
    EXPECT_EQ(named(), 0);
    // `r` still holds the values from before the last update, yet the result shows the new text:
    // an empty change returns the row as it is now, not the caller's copy.
    EXPECT_EQ(ok(repo::update(pool, r, RepoChanges{})).about, "a");
    EXPECT_EQ(named(), 0);

    // Each change repeats what the row already has, singly and then together with a real change of
    // another column.
    const RepoChanges as_read[] = {
        {.visibility = RepoVisibility::Private},
        {.status = RepoStatus::Active},
        {.is_active = true},
        {.about = "b", .visibility = RepoVisibility::Private, .status = RepoStatus::Active, .is_active = true},
    };
    for (const auto& c : as_read) {
        auto same = ok(repo::update(pool, r, c));
        EXPECT_EQ(same.visibility, RepoVisibility::Private);
        EXPECT_EQ(same.status, RepoStatus::Active);
        EXPECT_TRUE(same.is_active);
        // `r` carries the old slug tools. Finding tools-2 here shows that an update does not write
        // the caller's outdated copy back.
        EXPECT_EQ(same.slug, "tools-2");
    }
    EXPECT_EQ(named(), 0);
    EXPECT_EQ(ok(repo::update(pool, r, RepoChanges{.visibility = RepoVisibility::Public})).visibility, RepoVisibility::Public);
    EXPECT_EQ(named(), 1);

    // `r` was read while private: the row is public now, so the change it asks for is one.
    auto again = ok(repo::update(pool, r, RepoChanges{.about = "c", .visibility = RepoVisibility::Private}));
    EXPECT_EQ(again.visibility, RepoVisibility::Private);
    EXPECT_EQ(again.about, "c");
    EXPECT_EQ(named(), 2);
    // This direct statement names two watched columns and fires the trigger itself, bringing the
    // count to 3. It fires once per row, not once per column.
    exec("update repo set status = 'archived', is_active = false where id = " + std::to_string(r.id.value));
    // `r` was read as active, so both requested values equal the caller's copy, but the row has
    // since been archived. The change must be made all the same, which brings the count to 4.
    auto restored = ok(repo::update(pool, r, RepoChanges{.status = RepoStatus::Active, .is_active = true}));
    EXPECT_EQ(restored.status, RepoStatus::Active);
    EXPECT_TRUE(restored.is_active);
    EXPECT_EQ(named(), 4);

    Repo missing = r;
    missing.id = RepoId{r.id.value + 1000};
    // The requested visibility equals the one in the copy. Having nothing to change must not hide
    // that the row does not exist.
    EXPECT_TRUE(is_not_found(run(repo::update(pool, missing, RepoChanges{.visibility = RepoVisibility::Private}))));
}

TEST_F(RepoStoreTest, UpdateChangesOnlyWhatIsGiven) {
    auto alice = user("alice");
    auto r = repo(alice, "tools");
    auto same = ok(repo::update(pool, r, RepoChanges{}));
    EXPECT_EQ(same.name, r.name);
    EXPECT_EQ(same.slug, r.slug);
    EXPECT_EQ(same.visibility, r.visibility);
    EXPECT_EQ(same.max_disk_bytes, r.max_disk_bytes);

    // The slug differs from the stored tools in letter case only, which is allowed because a
    // repository does not collide with itself.
    auto changed = ok(repo::update(pool, r,
                                   RepoChanges{.description = "d",
                                               .about = "a",
                                               .slug = "TOOLS",
                                               .visibility = RepoVisibility::Private,
                                               .public_repo_pull_policy = PublicRepoPullPolicy::Owner,
                                               .max_disk_bytes = -1,
                                               .status = RepoStatus::Archived}));
    EXPECT_EQ(changed.slug, "TOOLS");
    EXPECT_EQ(changed.name, r.name);
    EXPECT_EQ(changed.description, "d");
    EXPECT_EQ(changed.about, "a");
    EXPECT_EQ(changed.visibility, RepoVisibility::Private);
    EXPECT_EQ(changed.public_repo_pull_policy, PublicRepoPullPolicy::Owner);
    // A limit of -1 is stored as given, and 0 below is also a real value: only a field left out
    // means no change.
    EXPECT_EQ(changed.max_disk_bytes, -1);
    EXPECT_EQ(changed.status, RepoStatus::Archived);
    EXPECT_TRUE(changed.is_active);
    EXPECT_EQ(changed.default_branch, "main");
    EXPECT_EQ(ok(repo::update(pool, r, RepoChanges{.max_disk_bytes = 0})).max_disk_bytes, 0);

    repo(alice, "other");
    // Other collides with the slug other of the same owner, so renaming follows the same
    // case-insensitive rule as creating.
    EXPECT_EQ(constraint_of(run(repo::update(pool, r, RepoChanges{.slug = "Other"}))), "unique_created_by_repo_slug");
    EXPECT_EQ(constraint_of(run(repo::update(pool, r, RepoChanges{.slug = "no/slash"}))), "valid_repo_slug");

    // A stored slug that is reserved blocks only a change that names it again.
    exec("update repo set slug = 'settings' where id = " + std::to_string(r.id.value));
    // The direct statement above could store settings, so the table itself does not enforce the
    // reserved words; the store does, and only when the change includes a slug. That is why a new
    // name alone is accepted here.
    EXPECT_EQ(ok(repo::update(pool, r, RepoChanges{.name = "Renamed"})).name, "Renamed");
    EXPECT_EQ(constraint_of(run(repo::update(pool, r, RepoChanges{.slug = "settings"}))), "reserved_repo_slug");

    Repo missing = r;
    missing.id = RepoId{r.id.value + 1000};
    EXPECT_TRUE(is_not_found(run(repo::update(pool, missing, RepoChanges{.name = "x"}))));
    // A reserved slug is refused before the statement that would find no such repository.
    EXPECT_EQ(constraint_of(run(repo::update(pool, missing, RepoChanges{.slug = "Settings"}))), "reserved_repo_slug");
    // A slug the table's check would refuse, for a repository that is not there: no row, so no check.
    EXPECT_TRUE(is_not_found(run(repo::update(pool, missing, RepoChanges{.slug = "no/slash"}))));
}

// The caller chooses owner, name, slug, visibility and default branch. The pull policy, the two
// pull requirements and the inactive state are set by the call itself.
TEST_F(RepoStoreTest, ForkRepositoryTakesFixedSettings) {
    auto alice = user("alice");
    auto core = team("core");
    auto f = ok(repo::create_fork_repo(pool, alice, core.id, "Fork", "fork-of-x", RepoVisibility::Private, "dev"));
    EXPECT_EQ(f.team_id, core.id);
    EXPECT_EQ(f.description, "");
    EXPECT_EQ(f.about, "");
    EXPECT_EQ(f.default_branch, "dev");
    EXPECT_EQ(f.visibility, RepoVisibility::Private);
    EXPECT_EQ(f.public_repo_pull_policy, PublicRepoPullPolicy::Any);
    EXPECT_TRUE(f.require_fastforward);
    EXPECT_FALSE(f.require_private_pulls);
    // Nothing serves it before its clone is done.
    EXPECT_FALSE(f.is_active);
    // Reads the row again, so the inactive state is proved to be stored and not just present in
    // the returned record.
    EXPECT_FALSE(ok(repo::find_by_id(pool, f.id)).is_active);
    // The word fork is reserved as a whole slug, while fork-of-x above was accepted, so starting
    // with a reserved word is no obstacle.
    EXPECT_EQ(constraint_of(run(repo::create_fork_repo(pool, alice, {}, "F", "fork", RepoVisibility::Public, "main"))),
              "reserved_repo_slug");
}

TEST_F(RepoStoreTest, SerializedForm) {
    auto alice = user("alice");
    auto r = repo(alice, "notes");
    // There is just one repository at this point, so the statement needs no condition. A fixed
    // time makes the exact text of created_at testable.
    exec("update repo set created_at = '2024-05-01 12:00:05.123456+00'");
    auto json = repo::serialize_repo(ok(repo::find_by_id(pool, r.id)));
    std::vector<std::string> keys;
    for (const auto& kv : json) keys.emplace_back(kv.key());
    // Pins both the set of keys and their order. The numeric ids, is_active and
    // require_fastforward are not part of the output, so adding a key or moving one fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "created_by_uuid", "created_by_username", "team_uuid", "team_name", "name",
                                              "description", "about", "slug", "visibility", "default_branch", "public_repo_pull_policy",
                                              "require_private_pulls", "max_disk_bytes", "disk_bytes", "status", "created_at"}));
    // Without a team the keys stay in the object with null values, so a reader can rely on their
    // presence.
    EXPECT_TRUE(json.at("team_uuid").is_null());
    EXPECT_TRUE(json.at("team_name").is_null());
    EXPECT_EQ(json.at("visibility").as_string(), "public");
    EXPECT_EQ(json.at("description").as_string(), "");
    // The time is written in UTC with a T, a closing Z and all six digits of the fraction.
    EXPECT_EQ(json.at("created_at").as_string(), "2024-05-01T12:00:05.123456Z");

    auto core = team("core");
    // Serializes the record straight from the create call, which already carries the team's uuid
    // and name, so no second read is needed.
    auto t = repo::serialize_repo(repo(alice, "tools", core.id));
    EXPECT_EQ(t.at("team_uuid").as_string(), core.uuid.to_string());
    EXPECT_EQ(t.at("team_name").as_string(), "core team");
}

}  // namespace
