// Who may follow an event scope, as the API's scope check and every live stream ask it: a repository's
// scopes (its threads and pulls with it) while the reader may see the repository, a team's for its members
// and staff, a user's for that user and staff, each refused in the words that hide what the reader may not
// see; a repository, team or user that is not stored is the store's missing row.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cast_fixture.hpp"
#include "ops/event_scope.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;

// Asks require_followable, against a real world, who may follow a repository, thread, pull, team
// or user scope. Both tests go through follow(), which turns a viewer pointer into the optional
// user the operation takes and waits for the answer. The first test walks a table of scope and
// viewer pairs and lets judged() compare the outcome; the second takes scopes whose ids are not
// stored and expects the store's own error, not a refusal.
class EventScopeOpsTest : public ops_test::CastTest {
protected:
    ops::Result<void> follow(const models::EventScope& scope, const models::User* viewer) {
        // A null viewer leaves this empty, which is how a signed-out reader is passed on;
        // otherwise the user is copied in.
        std::optional<models::User> who;
        if (viewer) who = *viewer;
        return wait(ops::event_scope::require_followable(db(), scope, who));
    }
};

TEST_F(EventScopeOpsTest, EachScopeIsFollowedByWhoMaySeeItAndHiddenFromTheRest) {
    // Must come first: mate_ and crew_ are still empty after SetUp, and the rows below use both.
    make_crew();
    using V = models::RepoVisibility;
    const auto open = repo(boss_, "open");
    // This one has no team, so boss is its only insider, while crews below is reached through
    // membership: mate did not create it but may follow it.
    const auto own = repo(boss_, "own", {.visibility = V::Private});
    const auto crews = repo(boss_, "crews", {.team = crew_.id, .visibility = V::Private});
    const auto thread = world().thread(own, boss_);
    const auto pull = world().pull(crews, mate_);
    using S = models::EventScope;
    // An empty kind tells judged() to expect acceptance; the code column is then not compared.
    const std::optional<Kind> ok;
    struct Case {
        const char* what;
        S scope;
        const models::User* viewer;
        std::optional<Kind> kind;
        const char* code;
    } cases[] = {
        {"a public repository, signed out", S::repo(open.id), nullptr, ok, ""},
        {"a public repository, anyone", S::repo(open.id), &alice_, ok, ""},
        {"a private repository, its owner", S::repo(own.id), &boss_, ok, ""},
        {"a private repository, staff", S::repo(own.id), &chief_, ok, ""},
        {"a private repository, anyone else", S::repo(own.id), &alice_, Kind::NotFound, "repo_access"},
        {"a private repository, signed out", S::repo(own.id), nullptr, Kind::NotFound, "repo_access"},
        {"a thread of it, its owner", S::thread(own.id, thread.id), &boss_, ok, ""},
        {"a thread of it, anyone else", S::thread(own.id, thread.id), &olga_, Kind::NotFound, "repo_access"},
        {"a team's private repository, a member", S::repo(crews.id), &mate_, ok, ""},
        {"a pull of it, a member", S::pull(crews.id, pull.id), &mate_, ok, ""},
        {"a pull of it, no member", S::pull(crews.id, pull.id), &alice_, Kind::NotFound, "repo_access"},
        {"a team, a member", S::team(crew_.id), &mate_, ok, ""},
        {"a team, staff", S::team(crew_.id), &chief_, ok, ""},
        {"a team, no member", S::team(crew_.id), &alice_, Kind::NotFound, "team_access"},
        {"a team, signed out", S::team(crew_.id), nullptr, Kind::NotFound, "team_access"},
        {"a user, themself", S::user(alice_.id), &alice_, ok, ""},
        {"a user, staff", S::user(alice_.id), &chief_, ok, ""},
        {"a user, someone else", S::user(alice_.id), &olga_, Kind::Forbidden, "staff_or_self"},
        {"a user, signed out", S::user(alice_.id), nullptr, Kind::NotFound, "user_access"},
    };
    // refused() stops at its own ASSERT and returns here, so one wrong row does not keep the later
    // ones from being judged; the trace names the row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        judged(follow(c.scope, c.viewer), c.kind, c.code);
    }
}

TEST_F(EventScopeOpsTest, WhatIsNotStoredIsTheStoresMissingRowForAnyone) {
    make_crew();
    const auto open = repo(boss_, "open");
    // Each id lies 100 above the last row this test made in that table, far past the handful it
    // creates, so nothing is stored there.
    const models::EventScope missing[] = {models::EventScope::repo(models::RepoId{open.id.value + 100}),
                                          models::EventScope::team(models::TeamId{crew_.id.value + 100}),
                                          models::EventScope::user(models::UserId{mate_.id.value + 100})};
    for (const auto& scope : missing) {
        // Staff, a plain user and a signed-out reader must all get the same answer. For a team or
        // user scope this differs from the table above, where a signed-out reader of a stored row
        // gets NotFound.
        const models::User* viewers[] = {&chief_, &alice_, nullptr};
        for (const models::User* viewer : viewers) {
            SCOPED_TRACE(scope.text() + (viewer ? " as " + viewer->username.value : " signed out"));
            auto r = follow(scope, viewer);
            // The error is read below, so an accepted scope has to end the test here.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), Kind::Store) << r.error().debug();
            EXPECT_TRUE(r.error().is_missing_row()) << r.error().debug();
        }
    }
}

}  // namespace
