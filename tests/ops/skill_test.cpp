// The skill operations called directly against the real database: each refusal with the code and text every
// face answers, and each write's event, stored and published with its commit and gone with its rollback.
#include <gtest/gtest.h>

#include <functional>

#include "vtest/world.hpp"
#include "core/tail_event.hpp"
#include "ops/skill.hpp"

namespace {

namespace op = ::ops::skill;
using Kind = ::ops::OpError::Kind;
using skills::AuthorizedSkillScope;

// Exercises the skill operations in their two steps: a resolver decides whether a user may reach a
// set of skills and yields an AuthorizedSkillScope, and create, replace and remove then take that
// scope instead of a user. Outcomes are checked in the skill table, in the event table and on a
// subscription to state().events. The subscription has to be opened before the writes it observes,
// and it is read with try_recv as soon as they have returned.
class SkillOps : public vtest::WorldTest {
protected:
    // Documents differ only in their name. The rendered result is dereferenced directly, so the
    // name must be one that render_canonical accepts, such as "mine-now".
    models::SkillDocument document(const std::string& name) { return *models::skill::render_canonical(name, "does things", "# Steps\n"); }
    // A fatal gtest assertion returns void and cannot stand in a helper that returns a value, so a
    // refused scope is thrown instead and fails the test with the refusal's text.
    AuthorizedSkillScope scope_of(::ops::Result<AuthorizedSkillScope> r) {
        if (!r) throw std::runtime_error("scope refused: " + r.error().debug());
        return std::move(*r);
    }
    std::int64_t events() { return count("select count(*)::bigint as n from event where kind like 'skill-%'"); }
    // There is no filter on status, so rows count whatever state the skill is in.
    std::int64_t skills_stored() { return count("select count(*)::bigint as n from skill"); }
    std::int64_t stored_event_id(const std::string& kind) {
        auto rows = wait(db().query("-- $1 - kind\nselect id from event where kind = $1 order by id desc limit 1", kind));
        // A failed query and a missing row both give 0, which the caller then compares with the
        // envelope's id.
        if (!rows || rows->empty()) return 0;
        return (*rows)[0].get<std::int64_t>("id");
    }
};

TEST_F(SkillOps, EachRefusalCarriesItsCodeAndTextAndStoresNothing) {
    auto oona = user("oona");
    auto plain = user("plain");
    auto outsider = user("olga");
    auto gone = user("gone");
    auto crew = team("crew");
    member(crew, oona, models::TeamMemberRole::Owner);
    member(crew, plain, models::TeamMemberRole::Member);
    auto shared = repo(oona, "shared", {.team = crew.id});
    auto shelved = repo(oona, "shelved");

    // The word "self" in place of a username resolves to the caller's own skills.
    auto own = scope_of(wait(op::resolve_user_scope(db(), oona, "self")));
    auto taken = must(wait(op::create(state(), own, document("taken"))));
    auto second = must(wait(op::create(state(), own, document("second"))));
    auto elsewhere = must(wait(op::create(state(), scope_of(wait(op::resolve_team_scope(db(), oona, "crew"))), document("elsewhere"))));
    auto removed = must(wait(op::create(state(), own, document("removed"))));
    must(wait(op::remove(state(), own, removed)));
    // The repository is archived and the user deactivated by direct changes, once the fixtures
    // that need them exist and before any case runs.
    world().alter_repo(shelved, "status = 'archived'");
    exec("update user_ set is_active = false where username = 'gone'");
    // Counts and subscription come after the setup, whose four creations and one removal store
    // events of their own. Taken earlier, they would mix those with whatever a refused call might
    // leave.
    const std::int64_t events_before = events();
    const std::int64_t skills_before = skills_stored();
    auto rx = state().events.subscribe();

    const std::string forbidden = "You do not have permission to access this skill scope.";
    const std::string missing = "Skill not found.";
    struct Case {
        const char* what;
        // The call is kept as a function so that it runs inside the loop, after the counts were
        // taken; a stored result would already have run while the table was being built.
        std::function<::ops::Result<models::Skill>()> call;
        Kind kind;
        const char* code;
        std::string message;
    };
    // A scope that is let in goes on to a write, which must then be refused too.
    auto create_fresh = [this](const AuthorizedSkillScope& s) { return wait(op::create(state(), s, document("fresh"))); };
    // Passes the resolver's refusal on unchanged, or else runs the write, so a case holds
    // whichever of the two steps refuses. The return type is spelled out because the branches
    // return different types.
    auto scope_then = [](::ops::Result<AuthorizedSkillScope> scope, auto write) -> ::ops::Result<models::Skill> {
        if (!scope) return std::unexpected(std::move(scope.error()));
        return write(*scope);
    };
    // The first seven cases go through a resolver, the last four use the scope resolved above. A
    // scope that exists but is closed to the caller answers Forbidden, while an absent team or an
    // inactive user answers NotFound, with the same words as a missing skill.
    const Case cases[] = {
        {"another user's own skills", [&] { return scope_then(wait(op::resolve_user_scope(db(), outsider, "oona")), create_fresh); },
         Kind::Forbidden, "skill_access", forbidden},
        {"an inactive user's skills", [&] { return scope_then(wait(op::resolve_user_scope(db(), oona, "gone")), create_fresh); },
         Kind::NotFound, "skill", missing},
        {"a team the caller is not in", [&] { return scope_then(wait(op::resolve_team_scope(db(), outsider, "crew")), create_fresh); },
         Kind::Forbidden, "skill_access", forbidden},
        {"a team that is not there", [&] { return scope_then(wait(op::resolve_team_scope(db(), oona, "nobody")), create_fresh); },
         Kind::NotFound, "skill", missing},
        {"a repository the caller has no standing in",
         [&] { return scope_then(wait(op::resolve_team_repo_scope(db(), outsider, "crew", "shared")), create_fresh); }, Kind::Forbidden,
         "skill_access", forbidden},
        {"a plain member writing a team repository's skills",
         [&] { return scope_then(wait(op::resolve_team_repo_scope(db(), plain, "crew", "shared")), create_fresh); }, Kind::Forbidden,
         "skill_access", forbidden},
        {"its owner writing an archived repository's skills",
         [&] { return scope_then(wait(op::resolve_user_repo_scope(db(), oona, "oona", "shelved")), create_fresh); }, Kind::Archived,
         "repo_archived", "Archived repos are read-only."},
        {"a name the scope holds already", [&] { return wait(op::create(state(), own, document("taken"))); }, Kind::Conflict, "skill_slug",
         "A skill with this name already exists in this scope."},
        {"a rename onto a name the scope holds", [&] { return wait(op::replace(state(), own, second, document("taken"))); }, Kind::Conflict,
         "skill_slug", "A skill with this name already exists in this scope."},
        {"a skill of another owner replaced", [&] { return wait(op::replace(state(), own, elsewhere, document("mine-now"))); },
         Kind::NotFound, "skill", missing},
        {"a skill removed already", [&] { return wait(op::remove(state(), own, removed)); }, Kind::NotFound, "skill", missing},
    };
    for (const auto& c : cases) {
        auto refused = c.call();
        // Fatal, because reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().kind(), c.kind) << c.what << ": " << refused.error().debug();
        EXPECT_EQ(refused.error().code(), c.code) << c.what;
        EXPECT_EQ(refused.error().message(), c.message) << c.what;
        // For the archived case this holds whatever access_refusal() returns; for the others it
        // must be false.
        EXPECT_FALSE(refused.error().access_refusal() && c.kind != Kind::Archived) << c.what << ": worded as a repository refusal";
    }
    EXPECT_EQ(events(), events_before);
    EXPECT_EQ(skills_stored(), skills_before);
    EXPECT_FALSE(rx.try_recv()) << "a refusal publishes nothing";

    // Reading a document needs neither scope nor database. "Not Kebab" breaks the name rule with
    // its capitals and its blank, and the reason follows a fixed prefix in the message.
    auto bad = op::read_document("---\nname: Not Kebab\ndescription: b\n---\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Kind::Invalid);
    EXPECT_EQ(bad.error().code(), "skill_document");
    EXPECT_EQ(bad.error().message(), "Invalid skill document: Skill name must be 1-64 lowercase kebab-case characters");
    (void)taken;
    (void)shared;
}

TEST_F(SkillOps, EachWriteStoresOneEventAndPublishesItAfterTheCommit) {
    auto oona = user("oona");
    auto scope = scope_of(wait(op::resolve_user_scope(db(), oona, "self")));
    auto rx = state().events.subscribe();
    // Each step works on the skill the previous one returned: "deploy" is created, replaced by
    // "ship", and that one is removed.
    auto created = must(wait(op::create(state(), scope, document("deploy"))));
    auto replaced = must(wait(op::replace(state(), scope, created, document("ship"))));
    auto removed = must(wait(op::remove(state(), scope, replaced)));
    EXPECT_EQ(removed.status, models::SkillStatus::Deleted);
    // The kinds stand in the order of the writes, since each round takes the next event from the
    // subscription.
    for (const char* kind : {"skill-created", "skill-updated", "skill-deleted"}) {
        EXPECT_EQ(count(std::string("select count(*)::bigint as n from event where kind = '") + kind + "'"), 1) << kind;
        auto live = rx.try_recv();
        ASSERT_TRUE(live) << kind;
        // get_if takes a pointer to the variant and gives null when another alternative is held,
        // so an event of a different type fails the assertion below.
        auto envelope = std::get_if<std::shared_ptr<const core::TailEventEnvelope>>(&*live);
        ASSERT_TRUE(envelope) << kind;
        EXPECT_EQ((*envelope)->kind, kind);
        EXPECT_EQ((*envelope)->event_id, stored_event_id(kind)) << "the envelope carries the stored row";
    }
    // Three writes gave three events, so a fourth receive must find nothing.
    EXPECT_FALSE(rx.try_recv());
}

TEST_F(SkillOps, AWriteWhoseCommitFailsLeavesNeitherSkillNorEventAndPublishesNothing) {
    auto oona = user("oona");
    auto scope = scope_of(wait(op::resolve_user_scope(db(), oona, "self")));
    // Refused only at COMMIT, after the skill and its event were both written.
    exec(R"sql(
        create function test_refuse_at_commit() returns trigger language plpgsql as $$
        begin raise exception 'not this time'; end $$;
        create constraint trigger test_refuse_at_commit after insert on skill deferrable initially deferred
            for each row execute function test_refuse_at_commit())sql");
    auto rx = state().events.subscribe();
    auto failed = wait(op::create(state(), scope, document("lost")));
    // Dropped before the first fatal assertion, which could otherwise leave the function early
    // with the trigger in place; the repeated write below needs it gone as well.
    exec("drop trigger test_refuse_at_commit on skill; drop function test_refuse_at_commit()");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), Kind::Store);
    // The stage shows that the insert itself went through and that the deferred trigger refused at
    // the commit, which is the situation this test is about.
    EXPECT_EQ(failed.error().stage(), ::ops::OpError::Stage::Commit);
    EXPECT_EQ(skills_stored(), 0);
    EXPECT_EQ(events(), 0);
    EXPECT_FALSE(rx.try_recv()) << "nothing is published of a write that did not commit";

    // The same write once the store takes it: one skill, one event.
    must(wait(op::create(state(), scope, document("lost"))));
    // The repeat uses the same name, so it also shows that the failed attempt does not hold "lost"
    // and cause a conflict.
    EXPECT_EQ(skills_stored(), 1);
    EXPECT_EQ(events(), 1);
}

}  // namespace
