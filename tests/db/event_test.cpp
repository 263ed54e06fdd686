// The event store against the real database: single and batch inserts, reads, list filters.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "db/event.hpp"
#include "pg/pool.hpp"
#include "vtest/world.hpp"

namespace {

using boost::asio::awaitable;
using namespace models;
namespace json = boost::json;

// Turns the store's coroutines into plain blocking calls, so that a test can insert, read and
// compare in sequence. Rows of different tests live in one database, so a test that counts or
// lists has to pick kinds, scopes or ids of its own.
class EventStoreTest : public vtest::WorldTest {
protected:
    // Runs `body(pool)` on the test runtime and waits for it.
    template <class Body>
    auto with_pool(Body body) {
        // The coroutine reads its captures through the closure object, not from its own frame.
        // Here the closure is the parameter body, which lives until wait returns, so the helpers
        // below may capture by reference.
        return wait(body(world().pool()));
    }

    UserId make_user(const std::string& name) { return user(name).id; }

    // Counts over the whole table, so the number means something only for a kind that no other
    // test writes. For an unknown kind count(*) still yields a row, holding 0.
    std::int64_t count_kind(const std::string& kind) {
        return with_pool([&](std::shared_ptr<pg::Pool> p) -> awaitable<std::int64_t> {
            auto row = co_await pg::Executor(p).query_one("-- $1 - kind\nSELECT count(*) AS n FROM event WHERE kind = $1", kind);
            co_return row->get<std::int64_t>("n");
        });
    }

    DbResult<Event> insert(const NewEvent& e) {
        return with_pool([&](std::shared_ptr<pg::Pool> p) -> awaitable<DbResult<Event>> { co_return co_await event::insert_event(p, e); });
    }

    DbResult<std::vector<Event>> insert_batch(const std::vector<NewEvent>& es) {
        return with_pool([&](std::shared_ptr<pg::Pool> p) -> awaitable<DbResult<std::vector<Event>>> {
            co_return co_await event::insert_events(p, es);
        });
    }

    DbResult<std::vector<Event>> list(const EventListFilter& f) {
        return with_pool(
            [&](std::shared_ptr<pg::Pool> p) -> awaitable<DbResult<std::vector<Event>>> { co_return co_await event::list_events(p, f); });
    }
};

// Reduces events to their raw ids so that one comparison checks both which rows came back and
// their order.
std::vector<std::int64_t> ids_of(const std::vector<Event>& es) {
    std::vector<std::int64_t> out;
    for (const auto& e : es) out.push_back(e.id.value);
    return out;
}

TEST_F(EventStoreTest, InsertNormalisesScopesAndReadsBackWithActor) {
    auto alice = make_user("alice");
    // The scopes are given out of order and with repo 12 twice, and the summary's keys are out of
    // order too, so a store that kept the input as it came would fail below.
    NewEvent e{"thread-created",
               alice,
               {EventScope::user(alice), EventScope::repo(RepoId{12}), EventScope::repo(RepoId{12})},
               json::object{{"b", 1}, {"a", "x"}}};
    auto stored = insert(e);
    ASSERT_TRUE(stored) << stored.error().debug();
    EXPECT_EQ(stored->kind, "thread-created");
    // The returned event already holds the normalised list: the repeat is gone and "repo:12" sorts
    // before "user:...".
    EXPECT_EQ(stored->scopes, (std::vector<EventScope>{EventScope::repo(RepoId{12}), EventScope::user(alice)}));
    // Boost.JSON compares objects by key, whatever the order of the keys, so this checks the
    // content and not the stored layout.
    EXPECT_EQ(stored->summary, (json::value(json::object{{"a", "x"}, {"b", 1}})));

    // The stored array is the sorted text form, whatever order the caller used.
    auto texts = with_pool([&](std::shared_ptr<pg::Pool> p) -> awaitable<std::string> {
        auto row = co_await pg::Executor(p).query_one("-- $1 - id\nSELECT scopes::text AS s FROM event WHERE id = $1", stored->id);
        co_return row->get<std::string>("s");
    });
    // PostgreSQL's text form of an array. With an id of 5 for alice it would read
    // "{repo:12,user:5}".
    EXPECT_EQ(texts, "{repo:12,user:" + std::to_string(alice.value) + "}");

    // The actor's current name is joined at reading time.
    with_pool([&](std::shared_ptr<pg::Pool> p) -> awaitable<void> {
        // The rename comes after the insert. Finding "alicia" in the read below therefore shows
        // that the event keeps the actor's id and not a copy of the name.
        auto r = co_await pg::Executor(p).execute("-- $1 - id\nUPDATE user_ SET username = 'alicia' WHERE id = $1", alice);
        EXPECT_TRUE(r);
    });
    auto read = with_pool(
        [&](std::shared_ptr<pg::Pool> p) -> awaitable<DbResult<EventWithActor>> { co_return co_await event::get_event(p, stored->id); });
    ASSERT_TRUE(read) << read.error().debug();
    EXPECT_EQ(read->actor_user_id, alice);
    ASSERT_TRUE(read->actor_user_username);
    EXPECT_EQ(read->actor_user_username->value, "alicia");
    EXPECT_TRUE(read->actor_user_uuid);
    EXPECT_EQ(read->scopes, stored->scopes);
    // The time returned by the insert must equal the one read later, so a caller can use the
    // insert's result without reading the row again.
    EXPECT_EQ(read->created_at, stored->created_at);
}

// EventScope's constructors accept ids that parse_scope refuses, such as 0 or -3, so an invalid
// scope can get as far as the insert and has to be refused there. The actor case relies on no user
// having the id 987654321.
TEST_F(EventStoreTest, InsertRefusals) {
    struct Case {
        const char* kind;
        std::optional<UserId> actor;
        std::vector<EventScope> scopes;
        const char* constraint;
    };
    // Each case has its own kind, so the count of 0 at the end of the loop speaks for that case
    // alone and a leftover row points to its cause.
    const Case cases[] = {
        {"refused-empty", std::nullopt, {}, "event_scopes_not_empty"},
        {"refused-zero", std::nullopt, {EventScope::repo(RepoId{0})}, "valid_event_scopes"},
        {"refused-negative", std::nullopt, {EventScope::pull(RepoId{1}, RepoPullId{-3})}, "valid_event_scopes"},
        {"refused-actor", UserId{987654321}, {EventScope::repo(RepoId{1})}, "event_actor_user_id_fkey"},
    };
    for (const auto& c : cases) {
        auto r = insert(NewEvent{c.kind, c.actor, c.scopes, json::object{}});
        ASSERT_FALSE(r) << c.kind;
        EXPECT_TRUE(r.error().is(DbError::Kind::Constraint)) << c.kind << ": " << r.error().debug();
        EXPECT_EQ(r.error().constraint_name(), c.constraint) << c.kind;
        EXPECT_EQ(count_kind(c.kind), 0) << c.kind;
    }
}

TEST_F(EventStoreTest, NoActorAndNonObjectSummaries) {
    // A summary may be any JSON value. The last one is the JSON null, which must read back as a
    // null value and not as a failure or an empty object.
    for (json::value summary : {json::value(json::array{1, "two"}), json::value("plain"), json::value(nullptr)}) {
        auto stored = insert(NewEvent{"user-created", std::nullopt, {EventScope::user(UserId{5})}, summary});
        ASSERT_TRUE(stored) << stored.error().debug();
        EXPECT_FALSE(stored->actor_user_id);
        auto read = with_pool([&](std::shared_ptr<pg::Pool> p) -> awaitable<DbResult<EventWithActor>> {
            co_return co_await event::get_event(p, stored->id);
        });
        // The read must succeed without an actor: the lookup of the name may not drop the event,
        // and the actor's id, uuid and name are all left empty together.
        ASSERT_TRUE(read);
        EXPECT_FALSE(read->actor_user_id);
        EXPECT_FALSE(read->actor_user_uuid);
        EXPECT_FALSE(read->actor_user_username);
        EXPECT_EQ(read->summary, summary);
    }
}

// Relies on the id 999999999 not being reached by the other inserts in this database.
TEST_F(EventStoreTest, GetUnknownIdIsNotFound) {
    auto read = with_pool([&](std::shared_ptr<pg::Pool> p) -> awaitable<DbResult<EventWithActor>> {
        co_return co_await event::get_event(p, EventId{999999999});
    });
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(DbError::Kind::NotFound));
}

TEST_F(EventStoreTest, OneTransactionSharesItsTime) {
    auto both = with_pool([&](std::shared_ptr<pg::Pool> p) -> awaitable<std::vector<Event>> {
        auto tx = co_await pg::Executor(p).begin();
        // The same event is stored twice on purpose. Equal content is not merged: both inserts get
        // a row and an id of their own.
        NewEvent e{"same-tx", std::nullopt, {EventScope::team(TeamId{1})}, json::object{}};
        // insert_event runs here on the open transaction instead of the pool, so both rows belong
        // to one commit.
        auto a = co_await event::insert_event(*tx, e);
        auto b = co_await event::insert_event(*tx, e);
        EXPECT_TRUE(co_await tx->commit());
        co_return std::vector<Event>{*a, *b};
    });
    // Since the times are equal, the id is what tells the order of events written in one
    // transaction.
    EXPECT_LT(both[0].id, both[1].id);
    EXPECT_EQ(both[0].created_at, both[1].created_at);
}

// Works on hand-made rows and needs no database. It covers the step from stored texts back to
// scopes, which can fail even though the row itself was read.
TEST(EventRowConversion, FirstBadTextFailsTheRowAndOrderIsKept) {
    // The first text is valid and the second is not. The row must fail as a whole rather than come
    // back with just repo 3, and the parse failure is reported under the constraint name that a
    // refused insert gives.
    EventRow bad{EventId{1}, "k", std::nullopt, {"repo:3", "repo:0"}, json::object{}, {}};
    auto r = event::event_from_row(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().constraint_name(), "valid_event_scopes");

    // In sorted form "pull:3/1" would come first. The conversion must leave the order as it finds
    // it, since sorting is done when an event is written.
    EventRow unordered{EventId{1}, "k", std::nullopt, {"repo:3", "pull:3/1"}, json::object{}, {}};
    auto ok = event::event_from_row(unordered);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->scopes, (std::vector<EventScope>{EventScope::repo(RepoId{3}), EventScope::pull(RepoId{3}, RepoPullId{1})}));
}

TEST_F(EventStoreTest, BatchKeepsInputOrderInOneTransactionTime) {
    auto bob = make_user("bob");
    // The number n in each summary is the event's place in the batch, counted from 1, so the loop
    // below can tell whether a result belongs to its input.
    std::vector<NewEvent> batch{
        {"batch-a", bob, {EventScope::user(UserId{7}), EventScope::repo(RepoId{12}), EventScope::repo(RepoId{12})}, json::object{{"n", 1}}},
        {"batch-b", std::nullopt, {EventScope::team(TeamId{2})}, json::object{{"n", 2}}},
        {"batch-c", bob, {EventScope::user(bob)}, json::object{{"n", 3}}},
    };
    auto stored = insert_batch(batch);
    ASSERT_TRUE(stored) << stored.error().debug();
    ASSERT_EQ(stored->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*stored)[i].kind, batch[i].kind);
        EXPECT_EQ((*stored)[i].summary.at("n").as_int64(), static_cast<std::int64_t>(i + 1));
        if (i) { EXPECT_LT((*stored)[i - 1].id, (*stored)[i].id); }
        // One shared time for all three rows shows that they were written in one transaction, not
        // one by one.
        EXPECT_EQ((*stored)[i].created_at, (*stored)[0].created_at);
    }
    // Scopes are normalised for each event separately, in the same way as by a single insert: user
    // 7 and two of repo 12 become repo 12, user 7.
    EXPECT_EQ((*stored)[0].scopes, (std::vector<EventScope>{EventScope::repo(RepoId{12}), EventScope::user(UserId{7})}));
    EXPECT_FALSE((*stored)[1].actor_user_id);
    EXPECT_EQ((*stored)[2].actor_user_id, bob);

    // An empty batch is a success with no events, unlike an event with an empty scope list, which
    // is an error.
    auto none = insert_batch({});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(EventStoreTest, BatchFailsWhole) {
    // Both events share a kind, so the count of 0 covers the valid first event as well: it must
    // not be stored when the second is refused.
    auto empty_second = insert_batch({
        {"batch-whole-1", std::nullopt, {EventScope::repo(RepoId{1})}, json::object{}},
        {"batch-whole-1", std::nullopt, {}, json::object{}},
    });
    ASSERT_FALSE(empty_second);
    EXPECT_EQ(empty_second.error().constraint_name(), "event_scopes_not_empty");
    EXPECT_EQ(count_kind("batch-whole-1"), 0);

    // An event before it that the table would refuse for its scope is never sent: the empty list is told.
    auto refused_before_empty = insert_batch({
        {"batch-whole-3", std::nullopt, {EventScope::repo(RepoId{0})}, json::object{}},
        {"batch-whole-3", std::nullopt, {}, json::object{}},
    });
    ASSERT_FALSE(refused_before_empty);
    EXPECT_EQ(refused_before_empty.error().constraint_name(), "event_scopes_not_empty");
    EXPECT_EQ(count_kind("batch-whole-3"), 0);

    // This failure is found by the foreign key, at the second event. The first event is valid on
    // its own and still must leave no row behind.
    auto bad_actor = insert_batch({
        {"batch-whole-2", std::nullopt, {EventScope::repo(RepoId{1})}, json::object{}},
        {"batch-whole-2", UserId{987654321}, {EventScope::repo(RepoId{1})}, json::object{}},
    });
    ASSERT_FALSE(bad_actor);
    EXPECT_EQ(bad_actor.error().constraint_name(), "event_actor_user_id_fkey");
    EXPECT_EQ(count_kind("batch-whole-2"), 0);
}

TEST_F(EventStoreTest, ABatchOfAnySizeIsStoredWholeInOrderAndJudgedAsSingleInserts) {
    // Past 16,383 events a statement of four parameters an event could not be sent at all. Each shape of event
    // (its confinement judged by the insert, by key, given by its writer, or left to the table) gets in a batch
    // of 20,000 the confinement a single insert of it gets, in the batch's order.
    auto alice = make_user("batch-alice");
    // The position in this list matters: shape i has the kind "batch-big-i", and the checks below
    // find a batch event's shape from its index modulo 7. The flag at the end is set in shapes 3
    // and 4 and left at its default in the others.
    const std::vector<NewEvent> shapes = {
        {"batch-big-0", std::nullopt, {EventScope::repo(RepoId{7'000'000})}, json::object{}},
        {"batch-big-1",
         alice,
         {EventScope::pull(RepoId{7'000'001}, RepoPullId{7'000'002}), EventScope::user(alice)},
         json::object{{"n", 1}}},
        {"batch-big-2", std::nullopt, {EventScope::repo(RepoId{12})}, json::object{}},
        {"batch-big-3", std::nullopt, {EventScope::repo(RepoId{7'000'003})}, json::object{}, false},
        {"batch-big-4", std::nullopt, {EventScope::repo(RepoId{7'000'004})}, json::object{}, true},
        {"batch-big-5", std::nullopt, {EventScope::repo(RepoId{7'000'005}), EventScope::repo(RepoId{7'000'006})}, json::object{}},
        {"batch-big-6", alice, {EventScope::team(TeamId{7'000'007})}, json::object{{"s", "x"}}},
    };
    // A null confinement is turned into "none" so that it compares as ordinary text. If the query
    // fails, its message takes the place of the value and shows up in the failed comparison.
    auto confinement = [&](EventId id) {
        return with_pool([&](std::shared_ptr<pg::Pool> p) -> awaitable<std::string> {
            auto row = co_await pg::Executor(p).query_one(
                "-- $1 - id\nSELECT coalesce(confined_by::text, 'none') AS c FROM event WHERE id = $1", id);
            co_return row ? row->get<std::string>("c") : row.error().message;
        });
    };
    // Reference values from single inserts: entry i is what shape i gets on its own. They also add
    // one row to each kind, which the counts at the end include.
    std::vector<std::string> single;
    for (const auto& e : shapes) {
        auto one = insert(e);
        ASSERT_TRUE(one) << one.error().debug();
        single.push_back(confinement(one->id));
    }
    std::vector<NewEvent> batch;
    // The shapes repeat in turn. 20,000 is 7 times 2,857 plus 1, so shape 0 occurs 2,858 times and
    // each of the others 2,857 times.
    for (std::size_t i = 0; i < 20'000; ++i) batch.push_back(shapes[i % shapes.size()]);
    auto stored = insert_batch(batch);
    ASSERT_TRUE(stored) << stored.error().debug();
    ASSERT_EQ(stored->size(), batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ((*stored)[i].kind, batch[i].kind) << i;
        // Ids must rise over the whole batch, also where the store may have split it, because
        // readers order events by id.
        if (i) { EXPECT_LT((*stored)[i - 1].id.value, (*stored)[i].id.value) << i; }
    }
    EXPECT_EQ((*stored)[1].summary, shapes[1].summary);
    EXPECT_EQ((*stored)[1].actor_user_id, alice);
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        SCOPED_TRACE(shapes[i].kind);
        // The first seven events line up with the shapes, so the index is the same on both sides.
        EXPECT_EQ(confinement((*stored)[i].id), single[i]);
        // The last seven events do not start at shape 0. The first of them is event 19,993, which
        // leaves 1 when divided by 7, so it has shape 1; hence the modulo on the right.
        EXPECT_EQ(confinement((*stored)[batch.size() - shapes.size() + i].id), single[(batch.size() - shapes.size() + i) % shapes.size()]);
        // One row from the single insert plus the batch's share, rounded up. For shape 0 that is 1
        // + 20,006 / 7 = 2,859, and for shape 1 it is 1 + 20,005 / 7 = 2,858.
        EXPECT_EQ(count_kind(shapes[i].kind), 1 + static_cast<std::int64_t>((batch.size() - i + shapes.size() - 1) / shapes.size()));
    }
}

TEST_F(EventStoreTest, ListFilters) {
    // Private ids and kinds keep this test's rows apart from the others in the same database.
    const RepoId repo{4001};
    const auto pull = EventScope::pull(repo, RepoPullId{30});
    auto stored = insert_batch({
        {"list-a", std::nullopt, {pull}, json::object{}},                            // 0: pull only
        {"list-a", std::nullopt, {EventScope::repo(repo), pull}, json::object{}},    // 1: repo and pull
        {"list-b", std::nullopt, {EventScope::repo(repo)}, json::object{}},          // 2
        {"List-A", std::nullopt, {EventScope::repo(repo)}, json::object{}},          // 3
        {"list-a", std::nullopt, {EventScope::team(TeamId{4001})}, json::object{}},  // 4
    });
    ASSERT_TRUE(stored) << stored.error().debug();
    // Maps a place in the batch to the stored id; the numbers in the comments above are these
    // places.
    auto id = [&](int i) { return (*stored)[i].id.value; };

    auto by_repo = list({.scopes = {EventScope::repo(repo)}});
    ASSERT_TRUE(by_repo);
    // Row 0 is missing although its pull belongs to this repository: a scope matches only events
    // that carry that very scope, so asking for a repository does not bring in its pulls.
    EXPECT_EQ(ids_of(*by_repo), (std::vector<std::int64_t>{id(1), id(2), id(3)}));

    // Scopes are alternatives to each other, and so are kinds, but an event must meet both
    // conditions. Rows 2 and 3 have the repository but another kind. Naming "list-a" twice changes
    // nothing.
    auto repo_or_team = list({.scopes = {EventScope::repo(repo), EventScope::team(TeamId{4001})}, .kinds = {"list-a", "list-a"}});
    EXPECT_EQ(ids_of(*repo_or_team), (std::vector<std::int64_t>{id(1), id(4)}));

    // Kinds compare byte for byte.
    auto capital = list({.scopes = {EventScope::repo(repo)}, .kinds = {"LIST-A"}});
    EXPECT_TRUE(capital->empty());

    // Both bounds are exclusive, so rows 0 and 3 drop out. Row 1 carries both of the scopes asked
    // for and still appears once.
    auto bounded = list({.scopes = {EventScope::repo(repo), pull}, .before_id = EventId{id(3)}, .after_id = EventId{id(0)}});
    EXPECT_EQ(ids_of(*bounded), (std::vector<std::int64_t>{id(1), id(2)}));

    // The order is applied before the limit: the one row returned is the newest match, not the
    // oldest.
    auto newest = list({.scopes = {EventScope::repo(repo), pull}, .limit = 1, .descending = true});
    EXPECT_EQ(ids_of(*newest), (std::vector<std::int64_t>{id(3)}));

    // A limit of 0 is raised to 1; it means neither "no rows" nor "no limit".
    auto zero = list({.scopes = {EventScope::repo(repo)}, .limit = 0});
    EXPECT_EQ(ids_of(*zero), (std::vector<std::int64_t>{id(1)}));

    // No scope or kind condition at all: the whole table, held to 100 rows, oldest first.
    ASSERT_TRUE(
        insert_batch(std::vector<NewEvent>(101, NewEvent{"list-filler", std::nullopt, {EventScope::user(UserId{1})}, json::object{}})));
    // The 101 filler rows ensure that there is more to return than the cap, whatever else the
    // database holds, so a limit of 500 that was obeyed would give more than 100 rows.
    auto all = list({.limit = 500});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 100u);
    EXPECT_TRUE(std::is_sorted(all->begin(), all->end(), [](const Event& a, const Event& b) { return a.id < b.id; }));

    // The same filter works for the list with actor names. The pull is in rows 0 and 1, and the
    // descending order puts row 1 first. Neither has an actor, and both must still be listed.
    EventListFilter newest_first{.scopes = {pull}, .descending = true};
    auto with_actor = with_pool([&](std::shared_ptr<pg::Pool> p) -> awaitable<DbResult<std::vector<EventWithActor>>> {
        co_return co_await event::list_events_with_actor(p, newest_first);
    });
    ASSERT_TRUE(with_actor);
    ASSERT_EQ(with_actor->size(), 2u);
    EXPECT_EQ((*with_actor)[0].id.value, id(1));
    EXPECT_FALSE((*with_actor)[0].actor_user_username);
}

}  // namespace
