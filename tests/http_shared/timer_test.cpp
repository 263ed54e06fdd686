// Timer create and update against the real database: owner columns and whole-schedule replacement.
#include <gtest/gtest.h>


#include "base/time.hpp"
#include "core/state.hpp"
#include "db/user.hpp"
#include "http_shared/timer_ops.hpp"
#include "pg/pg_run.hpp"
#include "vtest/test_db.hpp"

namespace {

using boost::asio::awaitable;
using namespace http_shared;
using models::DateTime;
using models::TimerStatus;
using namespace std::chrono_literals;

// The parse result is dereferenced straight away, so the text has to be a valid RFC 3339 literal,
// such as 2026-06-01T12:00:00Z.
DateTime at(std::string_view text) { return DateTime{base::time::parse_rfc3339(text)->to_timestamp()}; }

// Everything one test body needs, built around a single pool: state and db both receive the same
// shared pointer. The helpers turn a failed result into a thrown runtime_error, so a body works
// with plain values, and a setup that fails ends the coroutine at that point.
struct Fixture {
    boost::asio::io_context& io;
    std::shared_ptr<pg::Pool> pool;
    core::state::AppState state;
    pg::Executor db;

    Fixture(boost::asio::io_context& io, std::shared_ptr<pg::Pool> p)
        : io(io), pool(p), state(core::state::AppState::create(p)), db(p) {}

    // The insert returns just the id, so the full model is loaded with a second query. One
    // parameter fills three columns: for alice it is the username, the display name and the first
    // part of the email.
    awaitable<models::User> user(std::string_view username) {
        std::string name(username);
        auto row = co_await db.query_one(
            "-- $1 - username\ninsert into user_ (username, email, name) values ($1, $1 || '@example.com', $1) "
            "returning id",
            name);
        if (!row) throw std::runtime_error(row.error().message);
        auto u = co_await models::user::find_by_id(db, row->get<models::UserId>("id"));
        if (!u) throw std::runtime_error(u.error().message());
        co_return *u;
    }

    // A timer stored as the faces would store it, with its next run placed where the test wants it.
    // Arguments are references to named values: g++ 12 mishandles temporaries built in a co_await expression.
    awaitable<models::Timer> timer(const models::User& owner, const timer_ops::ScheduleInput& input, DateTime made_at,
                                   std::string_view text = "ping", const timer_ops::TimerScope* scope = nullptr) {
        auto fields = timer_ops::schedule_from_input(input, made_at);
        if (!fields) throw std::runtime_error(timer_ops::timer_error_message(fields.error()));
        // A null scope means a personal timer: UserTimer is the alternative that leaves team_id
        // and repo_id both empty, which the first test checks on its personal timer.
        timer_ops::TimerScope owner_scope = scope ? *scope : timer_ops::TimerScope(timer_ops::UserTimer{});
        std::string message(text);
        auto t = co_await timer_ops::create_timer(db, owner_scope, owner, message, *fields, TimerStatus::Active);
        if (!t) throw std::runtime_error(t.error().message());
        co_return *t;
    }

    awaitable<models::Timer> reread(const models::Timer& t) {
        auto r = co_await models::timer::find_by_uuid(db, t.uuid);
        if (!r) throw std::runtime_error(r.error().message());
        co_return *r;
    }

    awaitable<std::int64_t> count(const char* sql) {
        auto r = co_await db.query_one(sql);
        if (!r) throw std::runtime_error(r.error().message);
        co_return r->get<std::int64_t>("n");
    }
};

class TimerTest : public ::testing::Test {
protected:
    // This hook runs once, ahead of the first SetUp and so ahead of VTEST_REQUIRE_PG, which is why
    // it has to look for the cluster itself. Without a cluster URL it creates no database and url_
    // stays empty.
    static void SetUpTestSuite() {
        if (vtest::cluster_url().empty()) return;
        url_ = vtest::fresh_database("http_shared_timers");
    }
    void SetUp() override { VTEST_REQUIRE_PG(); }

    // The fixture lives in the outer coroutine's frame, so it outlasts the awaited body. The body
    // is captured by reference, which relies on pgtest::run finishing the coroutine before it
    // returns.
    template <class Body>
    void run(Body body) {
        pgtest::run([&](boost::asio::io_context& io) -> awaitable<void> {
            Fixture f(io, pgtest::make_pool(io, url_, 2));
            co_await body(f);
        });
    }
    static inline std::string url_;
};

TEST_F(TimerTest, CreateSetsTheOwnerColumnsAndUpdateReplacesTheWholeSchedule) {
    run([](Fixture& f) -> awaitable<void> {
        auto alice = co_await f.user("alice");
        auto team_row = co_await f.db.query_one("-- no parameters\ninsert into team (name, slug) values ('T', 'tt') returning id");
        auto team = co_await models::team::find_by_id(f.db, team_row->get<models::TeamId>("id"));
        auto repo_row = co_await f.db.query_one(
            "-- $1 - creator, $2 - team\ninsert into repo (created_by_id, team_id, name, slug) values ($1, $2, 'R', 'rr') returning id",
            alice.id, team->id);
        auto repo = co_await models::repo::find_by_id(f.db, repo_row->get<models::RepoId>("id"));
        EXPECT_TRUE(team && repo);
        auto now = at("2026-06-01T12:00:00Z");
        timer_ops::ScheduleInput hourly{.every_seconds = 3600};
        timer_ops::ScheduleInput hourly_berlin{.every_seconds = 3600, .timezone = "Europe/Berlin"};
        // The model type assigned here decides whether the scope means a team or a repository.
        // Both are named variables because the helper takes a pointer, and the object must live
        // until the awaited call is done.
        timer_ops::TimerScope team_scope = *team, repo_scope = *repo;
        auto personal = co_await f.timer(alice, hourly, now);
        auto of_team = co_await f.timer(alice, hourly, now, "t", &team_scope);
        auto of_repo = co_await f.timer(alice, hourly_berlin, now, "r", &repo_scope);
        // The expression is false when both columns are empty, so one check covers team and
        // repository.
        EXPECT_FALSE(personal.team_id || personal.repo_id);
        EXPECT_EQ(of_team.team_id, team->id);
        EXPECT_FALSE(of_team.repo_id);
        EXPECT_EQ(of_repo.repo_id, repo->id);
        EXPECT_FALSE(of_repo.team_id);  // a team's repository still records only the repository
        EXPECT_EQ(of_repo.timezone, "Europe/Berlin");
        EXPECT_EQ(personal.run_count, 0);
        EXPECT_FALSE(personal.last_run_at);
        EXPECT_EQ(timer_ops::describe_schedule(personal), "Every 1 hour");

        // Nothing to change: the row comes back as stored.
        auto same = co_await timer_ops::update_timer(f.db, personal, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_TRUE(same);
        EXPECT_EQ(same->next_run_at, personal.next_run_at);
        EXPECT_EQ(same->message, "ping");

        // From a period to a one-off: the period columns are cleared, the zone is the new one.
        auto once = timer_ops::schedule_from_input({.run_in = "2h", .timezone = "America/New_York"}, now);
        std::optional<std::string> later("later");
        std::optional<timer_ops::ScheduleFields> new_schedule = *once;
        auto replaced = co_await timer_ops::update_timer(f.db, personal, later, TimerStatus::Paused, new_schedule);
        EXPECT_TRUE(replaced);
        EXPECT_EQ(replaced->schedule_kind, models::TimerScheduleKind::Once);
        // The timer was created with a period of 3600 seconds. An update that merged the old and
        // new schedules would leave that period on a one-off timer.
        EXPECT_FALSE(replaced->every_seconds);
        EXPECT_EQ(replaced->run_at, at("2026-06-01T14:00:00Z"));
        EXPECT_EQ(replaced->next_run_at, at("2026-06-01T14:00:00Z"));
        EXPECT_EQ(replaced->timezone, "America/New_York");
        EXPECT_EQ(replaced->status, TimerStatus::Paused);
        EXPECT_EQ(replaced->message, "later");
    });
}

// The timers here are plain in-memory models and no query is made. The answer depends on the
// stored status, the wanted status and the presence of a new schedule: a completed timer may be
// paused without a schedule but not made active.
TEST_F(TimerTest, FinishedTimerComesBackOnlyWithANewSchedule) {
    models::Timer finished{.status = TimerStatus::Completed};
    auto refused = timer_ops::check_reactivation(finished, TimerStatus::Active, std::nullopt);
    // The left side of the && guards the right: if the check unexpectedly succeeds, the expression
    // is false before error() is read.
    EXPECT_TRUE(!refused && timer_ops::timer_error_message(refused.error()) ==
                                "This timer has already finished, so reactivating it requires a new schedule.");
    EXPECT_TRUE(timer_ops::check_reactivation(finished, TimerStatus::Paused, std::nullopt));
    auto fields = timer_ops::schedule_from_input({.every_seconds = 60}, DateTime{base::time::now()});
    EXPECT_TRUE(timer_ops::check_reactivation(finished, TimerStatus::Active, *fields));
    // A paused timer with a next run has not finished, so it becomes active again without a new
    // schedule.
    models::Timer paused{.status = TimerStatus::Paused, .next_run_at = DateTime{base::time::now()}};
    EXPECT_TRUE(timer_ops::check_reactivation(paused, TimerStatus::Active, std::nullopt));
}

}  // namespace
