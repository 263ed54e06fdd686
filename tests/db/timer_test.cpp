// Timers: schedule replacement, the list's filters and order, and claims by concurrent schedulers.
#include <algorithm>
#include <set>

#include "content_fixture.hpp"
#include "db/timer.hpp"

namespace {

using namespace models;
using content_test::ContentDb;
using namespace std::chrono_literals;

// Gives each test its own user, team and repository, since timers left by other tests may still be
// in the database.
class TimerTest : public ContentDb {
protected:
    void SetUp() override {
        ContentDb::SetUp();
        // The base set-up can skip the test without leaving this function, so it has to stop here
        // before the builders are used.
        if (IsSkipped()) return;
        // The counter is shared by the tests of the process and makes the names differ: "towner1"
        // for the first, "towner2" for the next.
        static int n = 0;
        tag = std::to_string(++n);
        owner = user("towner" + tag);
        team_id = team("tteam" + tag);
        repo_id = repo("trepo" + tag, owner);
    }

    // Claims see every timer of the database; the tests keep theirs far in the past or the future.
    static DateTime at(std::chrono::seconds offset) {
        // Counts from the start of 2001, so `at(100s)` is 00:01:40 on 1 January. The cast brings
        // the sum to whole microseconds, the unit `DateTime` is built from.
        return DateTime{std::chrono::time_point_cast<std::chrono::microseconds>(
            pg::Timestamp(std::chrono::sys_days(std::chrono::year(2001) / 1 / 1)) + offset)};
    }

    // Inserts a timer that repeats each 60 seconds. `next` alone places it in time, and an empty
    // one leaves it without a next run.
    Timer every(std::optional<DateTime> next, TimerStatus status = TimerStatus::Active, std::optional<TeamId> team = {},
                std::optional<RepoId> repo = {}) {
        NewTimer t{.created_by_id = owner,
                   .team_id = team,
                   .repo_id = repo,
                   .message = "tick",
                   .schedule = {.schedule_kind = TimerScheduleKind::Interval, .every_seconds = 60, .next_run_at = next},
                   .status = status};
        return must(wait(timer::insert(db(), t)));
    }

    std::string tag;
    UserId owner;
    TeamId team_id;
    RepoId repo_id;
};

TEST_F(TimerTest, ScheduleIsReplacedWholeAndShapesAreChecked) {
    auto once = must(wait(
        timer::insert(db(), NewTimer{.created_by_id = owner,
                                     .message = "once",
                                     .schedule = {.schedule_kind = TimerScheduleKind::Once, .run_at = at(10s), .next_run_at = at(10s)}})));
    EXPECT_EQ(once.run_count, 0);
    // Only the status is given, so the schedule, and with it the next run, stays as it was.
    auto paused = must(wait(timer::update(db(), {.id = once.id, .status = TimerStatus::Paused})));
    EXPECT_EQ(paused.next_run_at, once.next_run_at);
    // A schedule is written as one unit: `run_at` is not among the new columns and is therefore
    // cleared, not kept from the old schedule. The status lies outside it and remains paused.
    auto calendar = must(wait(timer::update(db(), {.id = once.id,
                                                   .schedule = TimerScheduleColumns{.schedule_kind = TimerScheduleKind::Interval,
                                                                                    .time_of_day = pg::TimeOfDay{9h + 30min},
                                                                                    .days_of_week = std::vector<std::int16_t>{1, 5},
                                                                                    .timezone = "Europe/Berlin",
                                                                                    .next_run_at = at(100s)}})));
    EXPECT_FALSE(calendar.run_at);
    EXPECT_EQ(calendar.time_of_day, pg::TimeOfDay{9h + 30min});
    EXPECT_EQ(calendar.days_of_week, (std::vector<std::int16_t>{1, 5}));
    EXPECT_EQ(calendar.status, TimerStatus::Paused);
    // An interval timer may have `every_seconds`, as in `every`, or a time of day, as just above,
    // but not both.
    auto bad = wait(
        timer::update(db(), {.id = once.id,
                             .schedule = TimerScheduleColumns{
                                 .schedule_kind = TimerScheduleKind::Interval, .every_seconds = 5, .time_of_day = pg::TimeOfDay{1h}}}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().constraint_name(), "timer_schedule_shape");
    EXPECT_EQ(must(wait(timer::find_by_uuid(db(), once.uuid))).message, "once");

    ASSERT_TRUE(wait(timer::remove(db(), once.id)));
    // Removing a timer twice is reported as NotFound, not passed over as a success.
    auto twice = wait(timer::remove(db(), once.id));
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().is(DbError::Kind::NotFound));
    // A removed timer's update that would break the shape finds no row: NotFound, not the shape's constraint.
    auto gone_and_bad = wait(
        timer::update(db(), {.id = once.id,
                             .schedule = TimerScheduleColumns{
                                 .schedule_kind = TimerScheduleKind::Interval, .every_seconds = 5, .time_of_day = pg::TimeOfDay{1h}}}));
    ASSERT_FALSE(gone_and_bad);
    EXPECT_TRUE(gone_and_bad.error().is(DbError::Kind::NotFound)) << gone_and_bad.error().debug();
}

TEST_F(TimerTest, ListFiltersAndOrder) {
    // This is `at(999500s)`, 500 seconds before the others, so it leads the list.
    auto late = every(at(-500s + 1000000s));
    auto none = every(std::nullopt);
    auto early_a = every(at(1000000s));
    auto early_b = every(at(1000000s));
    every(at(1000000s), TimerStatus::Active, team_id);
    every(at(1000000s), TimerStatus::Active, std::nullopt, repo_id);
    auto ids = [&](const TimerListFilter& f, std::uint32_t page = 1, std::uint32_t per = 20) {
        std::vector<std::int64_t> out;
        for (const auto& t : must(wait(timer::list(db(), f, page, per)))) out.push_back(t.id.value);
        return out;
    };
    auto personal = ids({.created_by_id = owner, .user_scoped_only = true});
    // Soonest first; the two with equal times come newest first, hence b before a, and the timer
    // without a next run is last.
    EXPECT_EQ(personal, (std::vector<std::int64_t>{late.id.value, early_b.id.value, early_a.id.value, none.id.value}));
    // Four personal timers, one of the team and one of the repository; without `user_scoped_only`
    // all six are listed.
    EXPECT_EQ(ids({.created_by_id = owner}).size(), 6u);
    EXPECT_EQ(ids({.team_id = team_id}).size(), 1u);
    // Page 0 reads as page 1.
    EXPECT_EQ(ids({.created_by_id = owner, .user_scoped_only = true}, 0, 2), ids({.created_by_id = owner, .user_scoped_only = true}, 1, 2));
    // Asking for 2 per page returns 3: one row more than the page holds, which tells a caller that
    // there is a next page.
    EXPECT_EQ(ids({.created_by_id = owner, .user_scoped_only = true}, 1, 2).size(), 3u);
}

TEST_F(TimerTest, ConcurrentClaimsAreDisjointBoundedAndEarliestFirst) {
    std::vector<TimerId> due;
    for (int i = 0; i < 6; ++i) due.push_back(every(at(std::chrono::seconds(i))).id);
    // This timer and the two after it must not be claimed: paused, without a next run, and due
    // long after `now`.
    every(at(5s), TimerStatus::Paused);
    every(std::nullopt);
    every(at(1000000s));
    auto now = at(100s);

    // Both transactions stay open across the two claims, as with two schedulers at work at once.
    // The second claim has to return while the first still holds its rows, so it must pass over
    // them and not wait.
    auto tx1 = begin();
    auto tx2 = begin();
    auto first = must(wait(timer::claim_due(tx1, now, 4)));
    auto second = must(wait(timer::claim_due(tx2, now, 4)));
    auto ids = [](const std::vector<Timer>& ts) {
        std::vector<std::int64_t> out;
        for (const auto& t : ts) out.push_back(t.id.value);
        return out;
    };
    // Other tests' timers may be due too; ours must come first in due order and never twice.
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(ids(first), (std::vector<std::int64_t>{due[0].value, due[1].value, due[2].value, due[3].value}));
    std::set<std::int64_t> seen;
    for (auto id : ids(first)) seen.insert(id);
    // `insert` reports false for an id already present, so a timer claimed by both transactions
    // fails here.
    for (auto id : ids(second)) EXPECT_TRUE(seen.insert(id).second);
    EXPECT_LE(second.size(), 4u);
    for (const auto& t : second) EXPECT_EQ(t.status, TimerStatus::Active);

    // Firing is recorded in the transaction that holds the claim, so both take effect together at
    // the commit.
    auto fired = must(wait(timer::record_firing(pg::Executor(tx1), due[0], now, TimerStatus::Completed, std::nullopt)));
    EXPECT_EQ(fired.run_count, 1);
    EXPECT_EQ(fired.last_run_at, now);
    EXPECT_FALSE(fired.next_run_at);
    commit(tx1);
    commit(tx2);
    // Both claims have ended by now, so what this one returns shows what they left behind.
    auto tx3 = begin();
    auto later = ids(must(wait(timer::claim_due(tx3, now, 100))));
    EXPECT_EQ(std::count(later.begin(), later.end(), due[0].value), 0);
    // The second timer was claimed but never recorded as fired, so it is due again: a claim lasts
    // only as long as its transaction.
    EXPECT_EQ(std::count(later.begin(), later.end(), due[1].value), 1);
}

}  // namespace
