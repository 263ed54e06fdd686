// The repository operations called directly, as every face calls them: who may create a repository for a
// user or a team and change it, which fields only staff change, what managing and an archived repository
// allow, HEAD following the default branch, and that a refused or undone write leaves no row, directory,
// HEAD move or event behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "db/repo.hpp"
#include "ops/repo.hpp"
#include "ops/repo_head.hpp"
#include "cast_fixture.hpp"
#include "vtest/captured_log.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;
using Owner = ops::repo::Owner;
using Gate = ops::repo::Gate;

// A team "crew" (owner boss, member mate) with the repository "kit"; boss's personal "tools" and private
// "diary". alice and olga stand outside the team, chief is staff.
class RepoOpsTest : public ops_test::CastTest {
protected:
    void SetUp() override {
        CastTest::SetUp();
        // An ASSERT that fails in the base SetUp returns only from that function, so without this
        // check the lines below would go on building repositories with a cast that was never
        // finished.
        if (HasFatalFailure()) return;
        // The team comes before kit, whose row takes crew_.id as its team.
        make_crew();
        kit_ = repo(boss_, "kit", {.team = crew_.id, .on_disk = true});
        tools_ = repo(boss_, "tools", {.on_disk = true});
        diary_ = repo(boss_, "diary", {.visibility = models::RepoVisibility::Private});
    }

    // Owner names whom a new repository is for, while RepoLocator finds an existing one; mine and
    // crews are fixed to boss and crew, so a test gives only the slug.
    static Owner of_user(const std::string& name) { return {Owner::User{name}}; }
    static Owner of_team(const std::string& slug) { return {Owner::Team{slug}}; }
    static ops::RepoLocator mine(const std::string& slug) { return {ops::RepoLocator::User{"boss", slug}}; }
    static ops::RepoLocator crews(const std::string& slug) { return {ops::RepoLocator::Team{"crew", slug}}; }

    // The slug serves as the name too, and other fields keep the defaults of NewRepo, so a case
    // that sets one more field is judged for that field alone.
    static models::NewRepo values(const std::string& slug) {
        models::NewRepo v;
        v.slug = slug;
        v.name = slug;
        return v;
    }

    // The wait runs the operation to its end before returning, so the references handed to it stay
    // valid throughout; the values are taken by copy and moved on, which lets a table of const
    // cases be reused.
    ops::Result<models::Repo> create(const models::User& actor, const Owner& owner, models::NewRepo v) {
        return wait(ops::repo::create(state(), actor, owner, std::move(v)));
    }
    // The defaults ask for the owner's side and no read check; a test about managing or about
    // hidden repositories must pass its gate or read check explicitly.
    ops::Result<models::Repo> update(const models::User& actor, const ops::RepoLocator& at, const models::RepoChanges& changes,
                                     Gate gate = Gate::OwnerSide, ops::repo::ReadCheck read = ops::repo::ReadCheck::None) {
        return wait(ops::repo::update(state(), actor, at, changes, gate, read));
    }
    // The row is read by id, so it is still found after a change has given it another slug. The
    // fixture's own copies are never refreshed and keep the values from SetUp.
    models::Repo stored(const models::Repo& r) { return must(wait(models::repo::find_by_id(db(), r.id))); }
    // Counts files rather than looking for one path, so a test compares it with a count taken
    // beforehand and notices a leftover under a name it does not know.
    std::size_t files_in_repos() { return vtest::World::files_under(state().repos_dir); }

    models::Repo kit_, tools_, diary_;
};

TEST_F(RepoOpsTest, CreationMakesTheRowItsBareRepositoryAndOneEvent) {
    auto v = values("gear");
    // The branch is named here so that the HEAD read below proves the value reached the disk as
    // well as the row.
    v.default_branch = "trunk";
    auto own = create(boss_, of_user("boss"), v);
    ASSERT_TRUE(own) << own.error().debug();
    EXPECT_EQ(own->created_by_id, boss_.id);
    EXPECT_FALSE(own->team_id);
    EXPECT_EQ(head_branch(world().repo_dir(*own)), "trunk");

    // A team member creates for the team; staff create for someone else, who then owns it.
    auto team_made = create(mate_, of_team("crew"), values("parts"));
    ASSERT_TRUE(team_made) << team_made.error().debug();
    EXPECT_EQ(team_made->team_id, crew_.id);
    EXPECT_EQ(team_made->created_by_id, mate_.id);
    // For a personal repository created_by_id holds the owner, here alice and not the acting
    // chief. For a team it holds the acting member, as mate above, and team_id names the owner.
    auto given = create(chief_, of_user("alice"), values("gift"));
    ASSERT_TRUE(given) << given.error().debug();
    EXPECT_EQ(given->created_by_id, alice_.id);
    EXPECT_TRUE(std::filesystem::exists(world().repo_dir(*given) + "/HEAD"));

    // Gear, parts and gift make three; the fixture's kit, tools and diary were set up without this
    // event.
    EXPECT_EQ(events("repo-created"), 3);
    EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'repo-created' and summary->>'team_slug' = 'crew'"
                    " and summary->>'repo_slug' = 'parts'"),
              1);
}

TEST_F(RepoOpsTest, RefusedCreationsLeaveNoRowDirectoryOrEvent) {
    // The fixture has already stored three rows and put kit and tools on disk, so both checks at
    // the end are against these counts and not against zero.
    const auto files_before = files_in_repos();
    const auto rows_before = count("select count(*)::bigint as n from repo");
    auto team_policy = values("open");
    team_policy.public_repo_pull_policy = models::PublicRepoPullPolicy::Team;
    auto bad_branch = values("branchy");
    // Git allows no two consecutive dots in a ref name, so this one is refused as a branch while
    // its slug and name are fine.
    bad_branch.default_branch = "two..dots";
    auto long_name = values("wordy");
    long_name.name = std::string(201, 'n');
    // The slugs x1 to x4 are used once each, so a taken slug cannot be the reason for those
    // refusals. A slug off the rule is Invalid, but one that is well formed and reserved or taken
    // is a Conflict: "Not A Slug" against "pulls", "tools" and "kit".
    struct Case {
        const char* what;
        const models::User* actor;
        Owner owner;
        models::NewRepo values;
        Kind kind;
        const char* code;
    } cases[] = {
        {"for another user", &alice_, of_user("boss"), values("x1"), Kind::Forbidden, "staff_or_self"},
        {"for a team not one's own", &olga_, of_team("crew"), values("x2"), Kind::Forbidden, "staff_or_member"},
        {"for no such team", &chief_, of_team("ghosts"), values("x3"), Kind::NotFound, "not_found"},
        {"for no such user", &chief_, of_user("ghost"), values("x4"), Kind::NotFound, "not_found"},
        {"the team policy on a personal repository", &boss_, of_user("boss"), team_policy, Kind::Conflict, "public_repo_pull_policy"},
        {"a default branch git refuses", &boss_, of_user("boss"), bad_branch, Kind::Invalid, "default_branch"},
        {"a slug off the rule", &boss_, of_user("boss"), values("Not A Slug"), Kind::Invalid, "slug"},
        {"a reserved slug", &boss_, of_user("boss"), values("pulls"), Kind::Conflict, "constraint_violation"},
        {"a personal slug taken", &boss_, of_user("boss"), values("tools"), Kind::Conflict, "constraint_violation"},
        {"a team slug taken", &mate_, of_team("crew"), values("kit"), Kind::Conflict, "constraint_violation"},
        {"a name over its limit", &boss_, of_user("boss"), long_name, Kind::Invalid, "validation_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refused(create(*c.actor, c.owner, c.values), c.kind, c.code);
    }
    // Checked once after the loop, so a row, file or event left by any of the cases shows up here,
    // though not which case left it.
    EXPECT_EQ(count("select count(*)::bigint as n from repo"), rows_before);
    EXPECT_EQ(files_in_repos(), files_before);
    EXPECT_EQ(events("repo-created"), 0);
}

TEST_F(RepoOpsTest, ACreationWhoseCommitFailsRemovesItsDirectory) {
    // The condition matches the slug doomed alone, which lets the creation of fine further down
    // commit while the refusal is still in place.
    refuse_commit_of("repo", "new.slug = 'doomed'");
    const auto files_before = files_in_repos();
    auto doomed = create(boss_, of_user("boss"), values("doomed"));
    ASSERT_FALSE(doomed);
    EXPECT_EQ(doomed.error().kind(), Kind::Store) << doomed.error().debug();
    // The stage matters as much as the kind: a creation that failed at an earlier statement would
    // also leave nothing behind, but would not show that a failed commit is cleaned up after.
    EXPECT_EQ(doomed.error().stage(), OpError::Stage::Commit) << doomed.error().debug();
    EXPECT_EQ(files_in_repos(), files_before);
    EXPECT_EQ(count("select count(*)::bigint as n from repo where slug = 'doomed'"), 0);
    EXPECT_EQ(events("repo-created"), 0);

    auto fine = create(boss_, of_user("boss"), values("fine"));
    ASSERT_TRUE(fine) << fine.error().debug();
    // The counterpart of the equality above: a creation that goes through does raise the file
    // count, so an unchanged count means the directory was removed and not that it was never
    // counted.
    EXPECT_GT(files_in_repos(), files_before);
    EXPECT_EQ(events("repo-created"), 1);
}

TEST_F(RepoOpsTest, TheOwnersSideChangesARepositoryAndOnlyStaffItsSlugOrQuota) {
    // A name is open to the owner's side, so where this change is refused the cause is the actor
    // or the repository and not the field.
    const models::RepoChanges rename{.name = std::string("Renamed")};
    // The refusals come first and the three accepted changes last, all on the same two rows.
    // Sending the slug "tools" to the repository already called tools is refused too: for
    // staff-only fields the presence of the value decides, not whether it differs.
    struct Case {
        const char* what;
        const models::User* actor;
        ops::RepoLocator at;
        models::RepoChanges changes;
        std::optional<Kind> kind;  // none: accepted
        const char* code;
    } cases[] = {
        {"another user's repository", &alice_, mine("tools"), rename, Kind::Forbidden, "staff_or_self"},
        {"a team not one's own", &olga_, crews("kit"), rename, Kind::Forbidden, "staff_or_member"},
        {"the owner sends the slug, even unchanged",
         &boss_,
         mine("tools"),
         {.slug = std::string("tools")},
         Kind::Forbidden,
         "staff_only_fields"},
        {"a member sends a quota", &mate_, crews("kit"), {.max_disk_bytes = 1 << 20}, Kind::Forbidden, "staff_only_fields"},
        {"the team policy on a personal repository",
         &boss_,
         mine("tools"),
         {.public_repo_pull_policy = models::PublicRepoPullPolicy::Team},
         Kind::Conflict,
         "public_repo_pull_policy"},
        {"a default branch git refuses", &boss_, mine("tools"), {.default_branch = std::string("-lead")}, Kind::Invalid, "default_branch"},
        {"staff send a slug off the rule", &chief_, mine("tools"), {.slug = std::string("No Good")}, Kind::Invalid, "slug"},
        {"staff send a reserved slug", &chief_, mine("tools"), {.slug = std::string("pulls")}, Kind::Conflict, "constraint_violation"},
        {"no such repository", &boss_, mine("ghost"), rename, Kind::NotFound, "not_found"},
        {"the owner", &boss_, mine("tools"), {.description = std::string("Hand tools")}, std::nullopt, ""},
        {"a team member", &mate_, crews("kit"), {.public_repo_pull_policy = models::PublicRepoPullPolicy::Team}, std::nullopt, ""},
        {"staff, a quota", &chief_, mine("tools"), {.max_disk_bytes = 1 << 20}, std::nullopt, ""},
    };
    std::int64_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each accepted case adds one, so the total is 3 after the loop, and the event count must
        // equal it: one event per accepted change and none for a refusal.
        accepted += judged(update(*c.actor, c.at, c.changes), c.kind, c.code);
    }
    EXPECT_EQ(events("repo-updated"), accepted);
    auto tools = stored(tools_);
    // The slugs "No Good" and "pulls" and the name "Renamed" were all tried on this row and
    // refused, so slug and name must still be the first ones, beside the description and quota
    // that were accepted.
    EXPECT_EQ(tools.slug, "tools");
    EXPECT_EQ(tools.name, "tools");
    EXPECT_EQ(tools.description, "Hand tools");
    EXPECT_EQ(tools.max_disk_bytes, 1 << 20);
    EXPECT_EQ(stored(kit_).public_repo_pull_policy, models::PublicRepoPullPolicy::Team);
}

// A change whose row another transaction holds waits for it; when that one renames or hides the repository
// and commits, the change is made on the row as it then is, leaves the other's change standing, and its event
// names the repository as both changes left it.
TEST_F(RepoOpsTest, AChangeThatWaitedForItsRowNamesTheRowAsTheWaitLeftIt) {
    struct Case {
        const char* what;
        std::string slug;
        std::string meanwhile;  // SQL over the row `id`
        std::string want_slug;
        models::RepoVisibility want_visibility;
        bool confined;
    } cases[] = {
        {"renamed meanwhile", "bench1", "slug = 'bench1-renamed'", "bench1-renamed", models::RepoVisibility::Public, false},
        {"hidden meanwhile", "bench2", "visibility = 'private'", "bench2", models::RepoVisibility::Private, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own repository, so the event counts filtered by its id start from
        // zero.
        const auto r = repo(boss_, c.slug);
        const auto id = std::to_string(r.id.value);
        // The update in this transaction stays uncommitted and keeps the row locked until the
        // commit below.
        auto tx = wait(db().begin());
        ASSERT_TRUE(tx) << tx.error().message;
        auto held = wait(pg::Executor(*tx).execute("-- no parameters\nupdate repo set " + c.meanwhile + " where id = " + id));
        ASSERT_TRUE(held) << held.error().message;
        // The coroutine reads what it is given by reference: both live past it.
        const auto at = mine(c.slug);
        const models::RepoChanges changes{.about = std::string("Waited")};
        // The change is started without being waited for. A plain wait would never end here,
        // because the lock it needs is released by the commit that follows in this same function.
        auto change = spawn(ops::repo::update(state(), boss_, at, changes));
        // The commit may come only once the change is blocked on the row. Committed earlier, the
        // rename would already be visible when the change looks for bench1, and it would find no
        // such repository instead of waiting for one.
        until_lock_waiters(1);
        auto committed = wait(tx->commit());
        ASSERT_TRUE(committed) << committed.error().message;
        auto done = settle(change);
        ASSERT_TRUE(done) << done.error().debug();
        // The change was addressed to the old slug, yet answers with the new one: asked for at
        // bench1, it returns bench1-renamed, with its own about text added.
        EXPECT_EQ(done->slug, c.want_slug);
        EXPECT_EQ(done->about, "Waited");
        EXPECT_EQ(done->visibility, c.want_visibility);
        const auto now = stored(r);
        EXPECT_EQ(now.slug, c.want_slug);
        EXPECT_EQ(now.visibility, c.want_visibility);
        EXPECT_EQ(now.about, "Waited");
        // Slug and confinement are matched within one event: the renamed row must give
        // bench1-renamed with no confining repository, the hidden one bench2 with one.
        EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'repo-updated' and scopes @> array['repo:" + id +
                        "'] and summary->>'repo_slug' = '" + c.want_slug +
                        "' and (confined_by is not null) = " + (c.confined ? "true" : "false")),
                  1);
        // Counted again without the slug and confinement, so a second event written with the
        // values from before the wait would be noticed.
        EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'repo-updated' and scopes @> array['repo:" + id + "']"), 1);
    }
}

// A repository's own events are confined as the store judges the row their writer wrote, whichever way it
// was written: a create, a change of settings sent in the commit's round, a change of who may see it made on
// the locked row, a staff status change and a deletion.
TEST_F(RepoOpsTest, ARepositorysOwnEventsAreConfinedAsTheStoreJudgesTheRowWritten) {
    using V = models::RepoVisibility;
    using S = models::RepoStatus;
    // Private from its first write, so the confinement of a creation is tested apart from that of
    // a later change of visibility.
    auto private_values = values("vault");
    private_values.visibility = V::Private;
    auto shelf = create(boss_, of_user("boss"), values("shelf"));
    ASSERT_TRUE(shelf) << shelf.error().debug();
    auto vault = create(boss_, of_user("boss"), private_values);
    ASSERT_TRUE(vault) << vault.error().debug();
    // The newest event naming the repository: its confinement, and whether it is the store's judgement of its scopes.
    const auto newest = [&](const models::Repo& r) {
        const auto id = std::to_string(r.id.value);
        // A public repository's event has a null confined_by, and a plain equality with null is
        // not true and would drop the row. "Is not distinct from" counts two nulls as equal, so
        // the open case is compared as well.
        const auto judged =
            count("select count(*)::bigint as n from (select confined_by, scopes from event where scopes @> array['repo:" + id +
                  "'] order by id desc limit 1) e where e.confined_by is not distinct from event_confining_repo(e.scopes)");
        // Here the plain equality is wanted: a null confined_by matches nothing and gives 0, which
        // reads as open.
        const auto confined = count("select count(*)::bigint as n from (select confined_by from event where scopes @> array['repo:" + id +
                                    "'] order by id desc limit 1) e where e.confined_by = " + id);
        // Both findings go into one string, so a single comparison covers them. An event confined
        // to the repository against the store's own judgement reads "confined, not as the store
        // judges" and equals neither expected word.
        return std::string(confined ? "confined" : "open") + (judged ? "" : ", not as the store judges");
    };
    EXPECT_EQ(newest(*shelf), "open") << "created public";
    EXPECT_EQ(newest(*vault), "confined") << "created private";
    const auto staff = [&](const models::Repo& r, const models::RepoChanges& c, ops::repo::StaffChange asked) {
        return wait(ops::repo::update_by_uuid(state(), chief_, r.uuid, c, asked));
    };
    // The change is held as a function so that it runs in its turn inside the loop and not while
    // the table is built.
    struct Step {
        const char* what;
        const models::Repo* repo;
        std::function<ops::Result<models::Repo>()> change;
        const char* want;
    };
    // The steps build on each other and cannot be reordered freely. Shelf turns private in the
    // third, which is why the last expects confined; vault turns public in the fourth, stays open
    // when archived and is confined again once deleted.
    const Step steps[] = {
        {"settings of a public repository", &*shelf, [&] { return update(boss_, mine("shelf"), {.about = std::string("a")}); }, "open"},
        {"settings of a private one", &*vault, [&] { return update(boss_, mine("vault"), {.about = std::string("a")}); }, "confined"},
        {"made private", &*shelf, [&] { return update(boss_, mine("shelf"), {.visibility = V::Private}); }, "confined"},
        {"made public", &*vault, [&] { return update(boss_, mine("vault"), {.visibility = V::Public}); }, "open"},
        {"archived by staff", &*vault, [&] { return staff(*vault, {.status = S::Archived}, ops::repo::StaffChange::Status); }, "open"},
        {"deleted by staff", &*vault, [&] { return staff(*vault, {.status = S::Deleted}, ops::repo::StaffChange::Delete); }, "confined"},
        {"settings of a private one by staff", &*shelf,
         [&] { return staff(*shelf, {.description = std::string("d")}, ops::repo::StaffChange::Settings); }, "confined"},
    };
    for (const auto& step : steps) {
        auto done = step.change();
        ASSERT_TRUE(done) << step.what << ": " << done.error().debug();
        // Read straight after each step, since the next step on the same repository would put its
        // own event on top. Only the id of the created copy is used, so it does not matter that
        // its other fields are out of date.
        EXPECT_EQ(newest(*step.repo), step.want) << step.what;
    }
}

TEST_F(RepoOpsTest, HeadFollowsTheDefaultBranchAndGoesBackWhenTheCommitFails) {
    const auto bare = world().repo_dir(tools_);
    // Both branches exist in git before a change names them, each started from main, so neither
    // move is about a missing branch.
    world().commit(tools_, "dev", "dev.txt", "dev\n", "main");
    world().commit(tools_, "stable", "stable.txt", "stable\n", "main");
    auto moved = update(boss_, mine("tools"), {.default_branch = std::string("dev")});
    ASSERT_TRUE(moved) << moved.error().debug();
    EXPECT_EQ(moved->default_branch, "dev");
    EXPECT_EQ(head_branch(bare), "dev");

    // Only a row whose default branch becomes stable is refused at commit; the earlier move to dev
    // is already stored.
    refuse_commit_of("repo", "new.default_branch = 'stable'");
    auto undone = update(boss_, mine("tools"), {.default_branch = std::string("stable")});
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error().stage(), OpError::Stage::Commit) << undone.error().debug();
    // HEAD must return to the branch it had just before this change, dev, and not to the main it
    // started with.
    EXPECT_EQ(head_branch(bare), "dev");
    EXPECT_EQ(stored(tools_).default_branch, "dev");
    EXPECT_EQ(events("repo-updated"), 1);

    // A change that names no default branch leaves HEAD alone, whatever git holds.
    vtest::git_cli::sh("git -C " + vtest::git_cli::quote(bare) + " symbolic-ref HEAD refs/heads/stable");
    // HEAD says stable and the row says dev at this point. Were HEAD written on every update, this
    // rename would pull it back to dev.
    ASSERT_TRUE(update(boss_, mine("tools"), {.name = std::string("Tools")}));
    EXPECT_EQ(head_branch(bare), "stable");
    // The row is read afresh because tools_ still carries the default branch from SetUp; passing
    // that copy would sync HEAD to main.
    auto synced = wait(ops::repo_head::sync_head(state(), stored(tools_)));
    ASSERT_TRUE(synced);
    EXPECT_EQ(head_branch(bare), "dev");
}

// A HEAD that cannot be put back after a failed commit is the one line logged, with its cause as the library
// gave it; a HEAD that cannot be moved is answered, and logged nowhere here.
TEST_F(RepoOpsTest, AHeadThatCannotBePutBackIsLoggedWithItsCause) {
    const auto bare = world().repo_dir(tools_);
    world().commit(tools_, "stable", "stable.txt", "stable\n", "main");
    // HEAD names the new branch already, so the move writes nothing; putting HEAD back on main must write, and
    // the lock file another writer holds on HEAD refuses it.
    vtest::git_cli::sh("git -C " + vtest::git_cli::quote(bare) + " symbolic-ref HEAD refs/heads/stable");
    // The temporary stream is closed at the end of this statement, so the lock file is on disk
    // before the change starts. Git's convention is that an existing HEAD.lock means another
    // writer is at work.
    std::ofstream(bare + "/HEAD.lock") << "ref: refs/heads/other\n";
    refuse_commit_of("repo", "new.default_branch = 'stable'");
    // Other levels are left out, so the tests below count errors alone and an informational line
    // cannot break them.
    auto errors = [](const vtest::CapturedLog& log) {
        std::vector<std::string> out;
        for (const auto& line : log.lines())
            if (line.starts_with("error ")) out.push_back(line);
        return out;
    };
    {
        vtest::CapturedLog log;
        auto undone = update(boss_, mine("tools"), {.default_branch = std::string("stable")});
        ASSERT_FALSE(undone);
        EXPECT_EQ(undone.error().stage(), OpError::Stage::Commit) << undone.error().debug();
        const auto lines = errors(log);
        // This must be an ASSERT, since front() on an empty vector is undefined. On failure it
        // prints the whole captured log, not just the errors.
        ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines());
        const std::string& line = lines.front();
        // HEAD is written under a lock of the server's own, which the other writer's file refuses.
        EXPECT_EQ(line,
                  "error failed to restore repository HEAD after database commit failure error=UpdateHead { source: "
                  "\"failed to lock HEAD: File exists\" } repo_uuid=" +
                      tools_.uuid.to_string());
    }
    // The two now disagree: the move found HEAD on stable and the restore could not write main,
    // while the undone transaction left main in the row.
    EXPECT_EQ(head_branch(bare), "stable");
    EXPECT_EQ(stored(tools_).default_branch, "main");
    {
        // Moving HEAD onto another branch fails at the same lock: the change is refused and nothing is logged.
        vtest::CapturedLog log;
        // HEAD is on stable, so going to dev has to write and meets the lock. The commit refusal
        // set up above matches only stable and plays no part, which is why the kind is Internal
        // and not Store.
        auto refused = update(boss_, mine("tools"), {.default_branch = std::string("dev")});
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is(Kind::Internal)) << refused.error().debug();
        EXPECT_EQ(errors(log), std::vector<std::string>{});
    }
    std::filesystem::remove(bare + "/HEAD.lock");
}

TEST_F(RepoOpsTest, ManagingIsForTeamOwnersCreatorsAndStaffAndArchivedTakesOnlyAStatus) {
    const models::RepoChanges rename{.name = std::string("Renamed")};
    // Mate is a member of crew but not its owner. The same change by the same actor passes on the
    // next line with the default gate, so it is the gate that refuses here.
    refused(update(mate_, crews("kit"), rename, Gate::Manage), Kind::Forbidden, "repo_owner");
    ASSERT_TRUE(update(mate_, crews("kit"), rename)) << "the owner's side is enough without the manage gate";
    ASSERT_TRUE(update(boss_, crews("kit"), rename, Gate::Manage)) << "team owner";
    ASSERT_TRUE(update(chief_, mine("tools"), rename, Gate::Manage)) << "staff";

    auto archived = update(boss_, crews("kit"), {.status = models::RepoStatus::Archived}, Gate::Manage);
    ASSERT_TRUE(archived) << archived.error().debug();
    // Boss passes the manage gate, so this refusal comes from the archived status alone; the
    // change back to active, which carries only a status, is accepted next.
    refused(update(boss_, crews("kit"), {.description = std::string("late")}, Gate::Manage), Kind::Archived, "repo_archived");
    auto back = update(boss_, crews("kit"), {.status = models::RepoStatus::Active}, Gate::Manage);
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(back->status, models::RepoStatus::Active);
    // kit_ is the copy taken at SetUp, so equality means the description "late" was never written.
    EXPECT_EQ(stored(kit_).description, kit_.description);
    // Three renames, the archiving and the return to active make five. Mate and boss both set
    // kit's name to "Renamed", so an accepted change has its event even when the value was already
    // there.
    EXPECT_EQ(events("repo-updated"), 5);
}

TEST_F(RepoOpsTest, ReadingFirstHidesAPrivateRepositoryFromWhoeverMayNotReadIt) {
    const models::RepoChanges rename{.name = std::string("Renamed")};
    // Without the read check the owner's gate answers, which tells that the repository exists.
    refused(update(alice_, mine("diary"), rename), Kind::Forbidden, "staff_or_self");
    // With the read check first, alice is answered as if the diary were missing, before the
    // owner's gate can reply staff_or_self.
    auto hidden = update(alice_, mine("diary"), rename, Gate::OwnerSide, ops::repo::ReadCheck::First);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().code(), "repo_not_found") << hidden.error().debug();
    // The code reads like a missing repository, but the error still records that access was the
    // cause, so calling code can tell this refusal from a slug with no row.
    EXPECT_TRUE(hidden.error().access_refusal()) << hidden.error().debug();
    refused(update(alice_, mine("nothing"), rename, Gate::OwnerSide, ops::repo::ReadCheck::First), Kind::NotFound, "not_found");
    // Boss may read the diary, so the same check lets the owner through to the gate and the change
    // is made.
    ASSERT_TRUE(update(boss_, mine("diary"), rename, Gate::OwnerSide, ops::repo::ReadCheck::First));
    EXPECT_EQ(events("repo-updated"), 1);
}

TEST_F(RepoOpsTest, StaffChangesByUuidAreAdmittedOnTheLockedRow) {
    using ops::repo::StaffChange;
    const models::RepoChanges restore{.status = models::RepoStatus::Active};
    // Boss owns tools and is still refused: on this path ownership counts for nothing and only
    // staff are admitted.
    refused(wait(ops::repo::update_by_uuid(state(), boss_, tools_.uuid, restore, StaffChange::Status)), Kind::Forbidden, "staff_only");
    // The uuid is well formed but belongs to no row. It must parse, because the optional result is
    // dereferenced at once.
    refused(wait(ops::repo::update_by_uuid(state(), chief_, *base::uuid::parse("00000000-0000-4000-8000-000000000000"), restore,
                                           StaffChange::Status)),
            Kind::NotFound, "not_found");

    // The row is read again under its lock: a status set after the caller's own reading is what the change is
    // judged by, each change by the statuses it may start from.
    world().alter_repo(kit_, "status = 'deleted'");
    const models::RepoChanges deleting{.status = models::RepoStatus::Deleted};
    const models::RepoChanges renaming{.name = std::string("Renamed")};
    // Kind and reason are checked separately because neither follows from the other: a deleted
    // repository gives Conflict for a status change or deletion but Forbidden for settings, and
    // Conflict stands for both RepoDeleted and RepoStatusUnchanged.
    struct Case {
        StaffChange asked;
        const models::RepoChanges* changes;
        const char* status;
        Kind kind;
        ops::Reason reason;
    };
    const Case cases[] = {
        {StaffChange::Status, &restore, "deleted", Kind::Conflict, ops::Reason::RepoDeleted},
        {StaffChange::Delete, &deleting, "deleted", Kind::Conflict, ops::Reason::RepoDeleted},
        {StaffChange::Settings, &renaming, "deleted", Kind::Forbidden, ops::Reason::RepoDeleted},
        {StaffChange::Settings, &renaming, "archived", Kind::Forbidden, ops::Reason::Archived},
        {StaffChange::Status, &restore, "active", Kind::Conflict, ops::Reason::RepoStatusUnchanged},
    };
    for (const auto& c : cases) {
        // The starting status is written for each case, so none depends on the one before. It goes
        // straight to the row, past the operations, and the kit_ passed on below still holds the
        // status it had at SetUp.
        world().alter_repo(kit_, std::string("status = '") + c.status + "'");
        auto done = wait(ops::repo::update_by_uuid(state(), chief_, kit_.uuid, *c.changes, c.asked));
        ASSERT_FALSE(done) << c.status;
        EXPECT_EQ(done.error().kind(), c.kind) << done.error().debug();
        EXPECT_EQ(done.error().reason(), c.reason) << done.error().debug();
        // The status word is turned into its enum value and compared with the row read again, so a
        // refusal that had already written its change would fail here.
        EXPECT_EQ(stored(kit_).status, *models::from_word<models::RepoStatus>(c.status)) << "nothing written";
    }
    EXPECT_EQ(events("repo-updated"), 0);

    // Archived is the status a restore may start from: the same change was refused above from
    // deleted and from active.
    world().alter_repo(kit_, "status = 'archived'");
    auto restored = wait(ops::repo::update_by_uuid(state(), chief_, kit_.uuid, restore, StaffChange::Status));
    ASSERT_TRUE(restored) << restored.error().debug();
    EXPECT_EQ(restored->status, models::RepoStatus::Active);
    // The repository was found by uuid alone, yet its event must carry the team's slug. No such
    // event existed before this change, so the one counted is the restore's.
    EXPECT_EQ(count("select count(*)::bigint as n from event where kind = 'repo-updated' and summary->>'team_slug' = 'crew'"), 1);
}

}  // namespace
