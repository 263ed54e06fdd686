// The skill operations against the real database: who may read and write each scope, lookups, the writes with
// their events, and the slug conflicts.
#include <gtest/gtest.h>

#include "vtest/world.hpp"
#include "base/json.hpp"
#include "ops/skill.hpp"

namespace {

namespace op = ops::skill;
using Kind = ops::OpError::Kind;

class SkillsTest : public vtest::WorldTest {
protected:
    // Goes through the real renderer, so content and hash belong together as in a stored skill.
    // The result is taken without a check, so callers must pass a name and description that the
    // renderer accepts.
    models::SkillDocument document(const std::string& name, const std::string& description = "does things") {
        return *models::skill::render_canonical(name, description, "# Steps\n");
    }
    // Throws because the ASSERT macros return from the enclosing function without a value and
    // cannot be used in one that returns something. The exception ends the test with the refusal's
    // message.
    skills::AuthorizedSkillScope scope_of(ops::Result<skills::AuthorizedSkillScope> r) {
        if (!r) throw std::runtime_error("scope refused: " + r.error().message());
        return std::move(*r);
    }
    // Counts over the whole event table and not per scope, so an expected number includes the
    // earlier writes of the same test.
    std::int64_t events(const std::string& kind) { return count("select count(*)::bigint as n from event where kind = '" + kind + "'"); }
};

TEST_F(SkillsTest, CreateFindReplaceDeleteWithEvents) {
    auto alice = user("alice");
    // "self" stands for the acting user, here alice.
    auto scope = scope_of(wait(op::resolve_user_scope(db(), alice, "self")));
    auto created = wait(op::create(state(), scope, document("deploy")));
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->slug, "deploy");
    EXPECT_EQ(created->content_sha256, models::skill::content_sha256(created->content));
    EXPECT_EQ(events("skill-created"), 1);

    // The description differs from the first document's, so the conflict comes from the name
    // alone.
    auto dup = wait(op::create(state(), scope, document("deploy", "another")));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), Kind::Conflict);
    EXPECT_EQ(dup.error().message(), "A skill with this name already exists in this scope.");
    EXPECT_EQ(events("skill-created"), 1) << "nothing of the refused create is stored";

    // This row is kept for the removal further down, where it is used twice.
    auto found = wait(op::find_by_slug(db(), scope.target, "deploy"));
    ASSERT_TRUE(found);
    // Slugs match by exact case, unlike user names.
    EXPECT_EQ(wait(op::find_by_slug(db(), scope.target, "Deploy")).error().kind(), Kind::NotFound);
    EXPECT_TRUE(wait(op::find_by_uuid(db(), scope.target, created->uuid)));

    // Renaming onto another active skill's name is a conflict; the change is not stored.
    auto other = wait(op::create(state(), scope, document("other")));
    ASSERT_TRUE(other);
    auto clash = wait(op::replace(state(), scope, *other, document("deploy")));
    EXPECT_EQ(clash.error().kind(), Kind::Conflict);
    auto replaced = wait(op::replace(state(), scope, *other, document("renamed", "new words")));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->slug, "renamed");
    // The document's name becomes the new slug while the uuid stays, so references by uuid survive
    // a rename.
    EXPECT_EQ(replaced->uuid, other->uuid);
    // Two replacements were tried, but the refused one left no event.
    EXPECT_EQ(events("skill-updated"), 1);

    auto deleted = wait(op::remove(state(), scope, *found));
    ASSERT_TRUE(deleted);
    // The row is marked as deleted and handed back, not erased.
    EXPECT_EQ(deleted->status, models::SkillStatus::Deleted);
    // `found` is now out of date, since it was read before the first removal. The operation must
    // look at the stored state and not at the row it is given; otherwise a second removal would
    // succeed and write another event.
    EXPECT_EQ(wait(op::remove(state(), scope, *found)).error().kind(), Kind::NotFound);
    EXPECT_EQ(wait(op::find_by_uuid(db(), scope.target, created->uuid)).error().kind(), Kind::NotFound);
    // A deleted skill frees its name.
    EXPECT_TRUE(wait(op::create(state(), scope, document("deploy"))));
    auto listed = wait(op::list(db(), scope.target, 10, 0));
    ASSERT_TRUE(listed);
    // The new "deploy" and "renamed" remain; the deleted "deploy" is not listed beside its
    // successor.
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].slug, "deploy");
    EXPECT_EQ((*listed)[1].slug, "renamed");
    EXPECT_TRUE((*listed)[0].content.empty()) << "list rows carry no content";
}

TEST_F(SkillsTest, StoreRowsAndTheirJson) {
    auto alice = user("alice");
    auto scope = scope_of(wait(op::resolve_user_scope(db(), alice, "self")));
    auto made = must(wait(op::create(state(), scope, document("json-keys"))));

    const std::string detail = base::json::write(models::skill::detail_json(made));
    // The expected text stops before the first timestamp, whose value differs from run to run.
    // Comparing text rather than parsed values also fixes the order of the keys.
    const std::string expected_detail =
        "{\"uuid\":\"" + made.uuid.to_string() + "\",\"slug\":\"json-keys\"," +
        "\"description\":\"does things\",\"content\":" + base::json::write(boost::json::value(made.content)) + ",\"content_sha256\":\"" +
        made.content_sha256 + "\",\"created_at\":";
    EXPECT_EQ(detail.substr(0, expected_detail.size()), expected_detail) << detail;
    auto summary = models::skill::summary_json(made);
    std::vector<std::string> keys;
    for (const auto& kv : summary) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "slug", "description", "content_sha256", "created_at", "updated_at"}));
    // The six keys of the summary and the content.
    EXPECT_EQ(models::skill::detail_json(made).size(), 7u);

    // An update that names nothing moves only updated_at.
    auto touched = must(wait(models::skill::update(db(), made.id, {})));
    EXPECT_EQ(touched.slug, made.slug);
    EXPECT_EQ(touched.description, made.description);
    EXPECT_EQ(touched.content, made.content);
    EXPECT_EQ(touched.content_sha256, made.content_sha256);
    EXPECT_EQ(touched.created_at, made.created_at);
    // The stamp is set even when no field changes, so it must be strictly later than the one from
    // the insert.
    EXPECT_GT(touched.updated_at, made.updated_at);

    // Lists order by slug, then id, and page with limit and offset.
    for (const char* name : {"c-three", "a-one", "b-two"}) must(wait(op::create(state(), scope, document(name))));
    auto page = must(wait(op::list(db(), scope.target, 2, 1)));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].slug, "b-two");
    EXPECT_EQ(page[1].slug, "c-three");
}

TEST_F(SkillsTest, OwnersAreSeparateScopes) {
    auto alice = user("alice");
    auto bob = user("bob");
    auto crew = team("crew");
    member(crew, alice, models::TeamMemberRole::Owner);
    auto r = repo(alice, "tools");
    auto mine = scope_of(wait(op::resolve_user_scope(db(), alice, "self")));
    auto team_scope = scope_of(wait(op::resolve_team_scope(db(), alice, "crew")));
    auto repo_scope = scope_of(wait(op::resolve_user_repo_scope(db(), alice, "alice", "tools")));
    // The uniqueness of a name is per owner: a user, a team and a repository each hold their own
    // "same-name", even with alice behind all three.
    for (const auto* s : {&mine, &team_scope, &repo_scope}) {
        EXPECT_TRUE(wait(op::create(state(), *s, document("same-name")))) << "one name in three scopes";
    }
    auto in_repo = must(wait(op::find_by_slug(db(), repo_scope.target, "same-name")));
    // The uuid exists, but in the repository's scope. Lookups are bound to the target, so a uuid
    // from elsewhere reads as absent.
    EXPECT_EQ(wait(op::find_by_uuid(db(), mine.target, in_repo.uuid)).error().kind(), Kind::NotFound);
    // A row that was read through another scope cannot be written through this one, although alice
    // may write in both.
    EXPECT_EQ(wait(op::replace(state(), mine, in_repo, document("x"))).error().kind(), Kind::NotFound);

    // Forbidden rather than NotFound shows that "ALICE" was matched to alice without regard to
    // case, and bob was then refused.
    EXPECT_EQ(wait(op::resolve_user_scope(db(), bob, "ALICE")).error().kind(), Kind::Forbidden);
    EXPECT_EQ(wait(op::resolve_user_repo_scope(db(), bob, "alice", "tools")).error().kind(), Kind::Forbidden);
    EXPECT_EQ(wait(op::resolve_team_scope(db(), bob, "CREW")).error().kind(), Kind::NotFound) << "team slugs match exactly";
}

TEST_F(SkillsTest, AccessRulesOfTeamsAndRepositories) {
    auto owner = user("oona");
    auto plain = user("plain");
    auto staff = user("sven", {.staff = true});
    auto crew = team("crew");
    member(crew, owner, models::TeamMemberRole::Owner);
    member(crew, plain, models::TeamMemberRole::Member);
    auto r = repo(owner, "shared", {.team = crew.id});

    auto as_member = scope_of(wait(op::resolve_team_repo_scope(db(), plain, "crew", "shared")));
    // A plain member still gets a scope, because reading is allowed. The refusal comes at the
    // write, which checks can_write, so callers must not take a resolved scope as leave to write.
    EXPECT_FALSE(as_member.can_write);
    EXPECT_EQ(wait(op::create(state(), as_member, document("x"))).error().message(),
              "You do not have permission to access this skill scope.");
    EXPECT_TRUE(scope_of(wait(op::resolve_team_repo_scope(db(), owner, "crew", "shared"))).can_write);
    // Staff may write without being a member of the team.
    EXPECT_TRUE(scope_of(wait(op::resolve_team_scope(db(), staff, "crew"))).can_write);

    world().alter_repo(r, "status = 'archived'");
    auto archived = scope_of(wait(op::resolve_team_repo_scope(db(), plain, "crew", "shared")));
    EXPECT_TRUE(archived.repo_archived);
    // The member lacks write permission as well, yet hears about the archive: that check comes
    // before the one for permission.
    EXPECT_EQ(wait(op::create(state(), archived, document("x"))).error().message(), "Archived repos are read-only.");
    auto archived_owner = scope_of(wait(op::resolve_team_repo_scope(db(), owner, "crew", "shared")));
    // Archiving takes write access even from the team's owner, while the list below still answers.
    EXPECT_FALSE(archived_owner.can_write);
    EXPECT_TRUE(wait(op::list(db(), archived_owner.target, 10, 0)));

    // Each row names a table and the change that hides the scope. The second one keeps the status
    // active, so is_active must count by itself.
    const std::pair<const char*, const char*> hidden[] = {
        {"repo", "status = 'deleted'"}, {"repo", "status = 'active', is_active = false"}, {"team", "is_active = false"}};
    for (const auto& [table, change] : hidden) {
        // Both records are reset before each row, so a single change is in force at a time and a
        // NotFound can be traced to it.
        world().alter_repo(r, "status = 'active', is_active = true");
        exec("update team set is_active = true");
        if (std::string(table) == "team") exec(std::string("update team set ") + change);
        else world().alter_repo(r, change);
        // Asked as staff, who could write here a moment ago, so the refusal comes from the hidden
        // record and not from missing rights.
        EXPECT_EQ(wait(op::resolve_team_repo_scope(db(), staff, "crew", "shared")).error().kind(), Kind::NotFound) << change;
    }
    // Relies on the last row of the table having left the team inactive; a row added after it
    // would reset that.
    EXPECT_EQ(wait(op::resolve_team_scope(db(), staff, "crew")).error().kind(), Kind::NotFound);
    exec("update user_ set is_active = false where username = 'plain'");
    EXPECT_EQ(wait(op::resolve_user_scope(db(), staff, "plain")).error().kind(), Kind::NotFound);
    // A driver failure is not a clash of names, so it must stay a store error and not be told to
    // the user as a conflict.
    EXPECT_TRUE(op::map_slug_conflict(models::DbError(models::DbError::Kind::Driver)).is(Kind::Store));
    EXPECT_EQ(op::read_document("---\nname: My-Skill\ndescription: b\n---\n").error().message(),
              "Invalid skill document: Skill name must be 1-64 lowercase kebab-case characters");
}

TEST_F(SkillsTest, EventScopesAndSummaries) {
    auto alice = user("alice");
    auto staff = user("sven", {.staff = true});
    auto crew = team("crew");
    member(crew, alice, models::TeamMemberRole::Owner);
    auto personal = repo(alice, "mine");
    auto shared = repo(alice, "ours", {.team = crew.id});

    auto in_personal = scope_of(wait(op::resolve_user_repo_scope(db(), alice, "alice", "mine")));
    auto s1 = must(wait(op::create(state(), in_personal, document("one"))));
    auto summary = skills::skill_event_summary(s1, "alice", in_personal.target);
    // A repository scope gives nine keys; the personal scope at the end of this test gives six.
    EXPECT_EQ(summary.size(), 9u);
    EXPECT_EQ(summary.at("scope_kind").as_string(), "repo");
    EXPECT_EQ(summary.at("owner_username").as_string(), "alice");
    // at() throws for an absent key, so these checks show that the team keys are present and hold
    // null, not that they are left out.
    EXPECT_TRUE(summary.at("team_uuid").is_null());
    EXPECT_TRUE(summary.at("team_slug").is_null());

    auto in_shared = scope_of(wait(op::resolve_team_repo_scope(db(), alice, "crew", "ours")));
    auto s2 = must(wait(op::create(state(), in_shared, document("two"))));
    auto shared_summary = skills::skill_event_summary(s2, "alice", in_shared.target);
    // Alice owns this repository record too, but inside a team the summary names the team and
    // leaves the owner null.
    EXPECT_TRUE(shared_summary.at("owner_username").is_null());
    EXPECT_EQ(shared_summary.at("team_slug").as_string(), "crew");
    auto scope_texts = [](const std::vector<models::EventScope>& v) {
        std::vector<std::string> out;
        for (const auto& s : v) out.push_back(s.text());
        return out;
    };
    // Takes repository, team and user ids alike, which is why its parameter is auto.
    auto id = [](auto v) { return std::to_string(v.value); };
    // The order is part of the expectation: the repository, its team, then the acting user.
    EXPECT_EQ(scope_texts(skills::skill_event_scopes(s2, alice.id, in_shared.target)),
              (std::vector<std::string>{"repo:" + id(shared.id), "team:" + id(crew.id), "user:" + id(alice.id)}));

    auto own = scope_of(wait(op::resolve_user_scope(db(), alice, "self")));
    auto s3 = must(wait(op::create(state(), own, document("three"))));
    // Owner and actor are the same person here, and the scope appears once. With staff acting
    // below, the owner comes first and the actor second.
    EXPECT_EQ(scope_texts(skills::skill_event_scopes(s3, alice.id, own.target)), (std::vector<std::string>{"user:" + id(alice.id)}));
    EXPECT_EQ(scope_texts(skills::skill_event_scopes(s3, staff.id, own.target)),
              (std::vector<std::string>{"user:" + id(alice.id), "user:" + id(staff.id)}));
    EXPECT_EQ(skills::skill_event_summary(s3, "alice", own.target).size(), 6u);
    (void)personal;
}

TEST_F(SkillsTest, AFailedEventInsertLeavesNoSkill) {
    auto alice = user("alice");
    auto scope = scope_of(wait(op::resolve_user_scope(db(), alice, "self")));
    // The trigger makes each insert into event fail, so the operation breaks at its event. The
    // skill and its event must share one transaction, or the skill would remain without one.
    exec(R"sql(
        create function test_refuse_event() returns trigger language plpgsql as $$
        begin raise exception 'no events today'; end $$;
        create trigger test_refuse_event before insert on event for each row execute function test_refuse_event())sql");
    auto failed = wait(op::create(state(), scope, document("lost")));
    // Dropped before the first assertion: a failing ASSERT leaves the test at once and would leave
    // the trigger behind in the database.
    exec("drop trigger test_refuse_event on event; drop function test_refuse_event()");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::Store);
    // Counts rows of any status, so a skill left behind and marked as deleted would show up as
    // well.
    EXPECT_EQ(count("select count(*)::bigint as n from skill"), 0);
}

}  // namespace
