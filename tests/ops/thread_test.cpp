// The thread operations called directly, as every face calls them: who may open, change and delete a thread of
// a team's repository, what each refusal is, and that each accepted change stores its one event.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/repo_thread.hpp"
#include "ops/thread.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;

// A team "crew" (owner boss, member mate) with the public repository "plans" and the private "vault"; alice
// and olga are readers from outside the team, chief is staff.
class ThreadOpsTest : public ops_test::CastTest {
protected:
    // The base fixture goes first because boss_, crew_ and the database used below come from it.
    // vault_ names its visibility, while plans_ takes the default.
    void SetUp() override {
        CastTest::SetUp();
        // A fatal assertion inside the base SetUp only returns from that function, so without this
        // check the lines below would run on a half-built cast.
        if (HasFatalFailure()) return;
        make_crew();
        plans_ = repo(boss_, "plans", {.team = crew_.id});
        vault_ = repo(boss_, "vault", {.team = crew_.id, .visibility = models::RepoVisibility::Private});
    }

    static ops::RepoLocator at(const std::string& slug) { return {ops::RepoLocator::Team{"crew", slug}}; }

    // Hands back the whole result, refusal included, so that each test can look at the error's
    // kind and code. The body is fixed at "Details", which the search test relies on as the stored
    // text.
    ops::Result<models::RepoThread> create(const models::User& actor, const std::string& slug, std::string title = "A plan") {
        ops::thread::CreateInput input;
        input.title = std::move(title);
        input.body = "Details";
        return wait(ops::thread::create(state(), actor, at(slug), input));
    }
    // Addresses "plans" whatever the test, so `number` has to be a number in that repository.
    ops::Result<models::RepoThread> update(const models::User& actor, std::int64_t number, const models::RepoThreadUpdate& change) {
        return wait(ops::thread::update(state(), actor, at("plans"), number, change));
    }
    ops::Result<void> remove(const models::User& actor, std::int64_t number) {
        return wait(ops::thread::remove(state(), actor, at("plans"), number));
    }

    models::Repo plans_, vault_;
};

// Accepted creates number the threads 1 and 2 within the repository. The three refused ones must
// leave neither a row nor an event, which the two counts at the end check together.
TEST_F(ThreadOpsTest, AnyReaderOpensAThreadWhileTheRepositoryIsWritable) {
    auto made = create(olga_, "plans");
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_EQ(made->number, 1);
    EXPECT_EQ(made->created_by_id, olga_.id);
    EXPECT_EQ(events("thread-created"), 1);
    EXPECT_EQ(create(alice_, "plans")->number, 2);

    // Not a reader of the team's private repository.
    auto hidden = create(olga_, "vault");
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error().kind(), Kind::Forbidden) << hidden.error().debug();
    EXPECT_EQ(hidden.error().code(), "staff_or_member");
    // olga has just opened a thread here, so this refusal concerns the input and not her access:
    // 301 characters are too many for a title.
    auto too_long = create(olga_, "plans", std::string(301, 'x'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind(), Kind::Invalid);

    // The row is changed behind the operation's back. The operation gets a locator and not plans_,
    // so it has to find the new status in the store; the owner asks, which rules out a refusal for
    // lack of access.
    world().alter_repo(plans_, "status = 'archived'");
    auto archived = create(boss_, "plans");
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error().kind(), Kind::Archived) << archived.error().debug();
    EXPECT_EQ(events("thread-created"), 2);
    EXPECT_EQ(count("select count(*)::bigint as n from repo_thread"), 2);
}

// The cases run in order against one thread and build on each other: mate closes it, then alice
// and chief rename it. A text change leaves the status unset, so the thread must end both renamed
// and closed.
TEST_F(ThreadOpsTest, TextIsTheAuthorsAndStaffsClassificationAlsoTheTeams) {
    auto made = create(alice_, "plans");
    ASSERT_TRUE(made) << made.error().debug();
    // A field left out of the change means "leave as stored". Each of the two changes sets a
    // single field, so each case tests one permission.
    const models::RepoThreadUpdate text{.title = std::string("Renamed")};
    const models::RepoThreadUpdate status{.status = models::RepoThreadStatus::Closed};
    struct Case {
        const models::User* actor;
        const models::RepoThreadUpdate* change;
        bool allowed;
    } cases[] = {
        {&olga_, &text, false},  {&olga_, &status, false}, {&mate_, &text, false}, {&boss_, &text, false},
        {&mate_, &status, true}, {&alice_, &text, true},   {&chief_, &text, true},
    };
    // Counted from the table, so that the event check follows when a case is added. As it stands
    // three cases are accepted: mate's status and the texts of alice and chief.
    std::int64_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.actor->username.value);
        auto r = update(*c.actor, made->number, *c.change);
        if (c.allowed) {
            ASSERT_TRUE(r) << r.error().debug();
            ++accepted;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), Kind::Forbidden);
            EXPECT_EQ(r.error().code(), "repo_thread_write_access");
        }
    }
    EXPECT_EQ(events("thread-updated"), accepted);
    auto stored = wait(models::repo_thread::find_by_number(db(), plans_.id, 1));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, "Renamed");
    EXPECT_EQ(stored->status, models::RepoThreadStatus::Closed);
    // One thread exists, so number 7 has no row. alice could edit her own thread, and the answer
    // must be a missing row and not a refusal of access.
    auto missing = update(alice_, 7, text);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_missing_row()) << missing.error().debug();
}

// A form sends the text with every change; text given as stored is still judged as text, and is stored as no
// change of it, while a text that differs is stored and searched by.
TEST_F(ThreadOpsTest, TextSentAsStoredIsJudgedAsTextAndKeepsTheThreadFoundByIt) {
    auto made = create(alice_, "plans", "Harbour crane");
    ASSERT_TRUE(made) << made.error().debug();
    // True when exactly one thread of the first page of 20 matches the words. A list that fails
    // also gives false.
    const auto found = [&](const char* words) {
        models::ThreadListFilter f{.search = std::string(words)};
        auto rows = wait(models::repo_thread::list(db(), plans_.id, f, models::ThreadListSort::Number, 1, 20));
        return rows && rows->size() == 1;
    };
    // Title and body equal what create stored; the status alone differs. A team member may set the
    // status by itself, so mate's refusal below comes from the text being present at all.
    const models::RepoThreadUpdate same{
        .title = std::string("Harbour crane"), .body = std::string("Details"), .status = models::RepoThreadStatus::Closed};
    auto refused = update(mate_, made->number, same);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "repo_thread_write_access");

    auto closed = update(alice_, made->number, same);
    ASSERT_TRUE(closed) << closed.error().debug();
    EXPECT_EQ(closed->status, models::RepoThreadStatus::Closed);
    EXPECT_EQ(closed->title, "Harbour crane");
    EXPECT_TRUE(found("harbour crane"));

    // The new title must replace the old one in the search, while the unchanged body stays
    // searchable: "dock crane" and "details" find the thread and "harbour crane" no longer does.
    const models::RepoThreadUpdate renamed{.title = std::string("Dock crane"), .body = std::string("Details")};
    auto after = update(alice_, made->number, renamed);
    ASSERT_TRUE(after) << after.error().debug();
    EXPECT_EQ(after->title, "Dock crane");
    EXPECT_EQ(after->body, "Details");
    EXPECT_TRUE(found("dock crane"));
    EXPECT_FALSE(found("harbour crane"));
    EXPECT_TRUE(found("details"));
    // One event for closing and one for renaming; mate's refused update adds none.
    EXPECT_EQ(events("thread-updated"), 2);
}

// Three threads, numbered 1 to 3, give each permitted role one of its own to delete. olga tries
// number 1 first, and her refusal must leave it there for its author.
TEST_F(ThreadOpsTest, DeletionIsTheAuthorsStaffsOrTheTeamsAndHappensOnce) {
    ASSERT_TRUE(create(alice_, "plans"));
    ASSERT_TRUE(create(alice_, "plans"));
    ASSERT_TRUE(create(alice_, "plans"));
    auto refused = remove(olga_, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "repo_thread_write_access");
    EXPECT_TRUE(remove(alice_, 1)) << "author";
    EXPECT_TRUE(remove(mate_, 2)) << "team member";
    EXPECT_TRUE(remove(chief_, 3)) << "staff";
    // alice is still the author, so the second attempt fails because a deleted thread no longer
    // counts as a row, not because of her rights. The event count stays at three.
    auto again = remove(alice_, 1);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_missing_row()) << again.error().debug();
    EXPECT_EQ(events("thread-deleted"), 3);
    EXPECT_EQ(count("select count(*)::bigint as n from repo_thread where not is_deleted"), 0);
}

// A new thread's event is confined as the store judges its repository as the numbering's lock left it, and as
// the lock holds it until the commit: one that was made private, or public, while the create waited for the
// lock is judged as it then stood, not as the create first read it.
TEST_F(ThreadOpsTest, ANewThreadsEventIsConfinedAsItsRepositoryStandsUnderTheLock) {
    // Describes the latest thread-created event that carries the repository's scope. A stored
    // confinement that differs from the store's present judgement adds a suffix, so one string
    // comparison checks both facts.
    const auto newest = [&](const models::Repo& r) {
        const auto last =
            "(select confined_by, scopes from event where kind = 'thread-created' and scopes @> array['repo:" + std::to_string(r.id.value) +
            "'] order by id desc limit 1) e";
        // "is not distinct from" lets null equal null, which is the case of an open event. With no
        // event at all both counts are 0, and the suffix makes the expectation fail.
        const bool judged = count("select count(*)::bigint as n from " + last +
                                  " where e.confined_by is not distinct from event_confining_repo(e.scopes)") == 1;
        const bool confined = count("select count(*)::bigint as n from " + last + " where e.confined_by is not null") == 1;
        return std::string(confined ? "confined" : "open") + (judged ? "" : ", not as the store judges");
    };
    ASSERT_TRUE(create(boss_, "plans"));
    EXPECT_EQ(newest(plans_), "open");
    ASSERT_TRUE(create(boss_, "vault"));
    EXPECT_EQ(newest(vault_), "confined");
    // `meanwhile` is the SET clause that the competing transaction runs. The two cases turn each
    // repository to the opposite of the baseline checked just above.
    struct Case {
        const char* what;
        const models::Repo* repo;
        const char* slug;
        const char* meanwhile;
        const char* want;
    } cases[] = {
        {"made private while the create waited", &plans_, "plans", "visibility = 'private'", "confined"},
        {"made public while the create waited", &vault_, "vault", "visibility = 'public'", "open"},
    };
    for (const auto& c : cases) {
        // This transaction plays the other writer. Its uncommitted update locks the repository's
        // row, yet other connections still read the old visibility.
        auto tx = wait(db().begin());
        ASSERT_TRUE(tx) << tx.error().message;
        auto held = wait(pg::Executor(*tx).execute("-- no parameters\nupdate repo set " + std::string(c.meanwhile) +
                                                   " where id = " + std::to_string(c.repo->id.value)));
        ASSERT_TRUE(held) << held.error().message;
        ops::thread::CreateInput input;
        input.title = "Waited";
        input.body = "";
        const auto where = at(c.slug);
        // Started without being awaited, since it cannot finish before the commit below. `where`
        // and `input` are named locals so that they stay alive until settle.
        auto made = spawn(ops::thread::create(state(), boss_, where, input));
        // The commit must not come before the create is blocked on the lock. Otherwise the create
        // could read the new visibility from the start, and the wait would go untested.
        until_lock_waiters(1);
        auto committed = wait(tx->commit());
        ASSERT_TRUE(committed) << committed.error().message;
        auto done = settle(made);
        ASSERT_TRUE(done) << c.what << ": " << done.error().debug();
        EXPECT_EQ(newest(*c.repo), c.want) << c.what;
    }
}

}  // namespace
