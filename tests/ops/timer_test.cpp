// Timers through the library operations against the real database: create and update with whole-schedule
// replacement, the operations' refusals, and the scheduler's batches (firing, completion, retirement,
// concurrent schedulers, the run events queued with the batch).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "lock_timer_fixture.hpp"
#include "vtest/captured_log.hpp"
#include "ops/timers/operations.hpp"
#include "ops/timers/steps.hpp"
#include "ops/timers/firing.hpp"

namespace {

using boost::asio::awaitable;
using namespace ops;
using models::DateTime;
using models::TimerStatus;
using namespace std::chrono_literals;

// Opens the parsed value without a check, so the text has to be a valid RFC 3339 instant; the
// callers pass literals.
DateTime at(std::string_view text) { return DateTime{base::time::parse_rfc3339(text)->to_timestamp()}; }

// Adds ways to seed timers to the state fixture. The helpers are coroutines, where GoogleTest's
// fatal assertions cannot be used because they contain a plain `return`; a failed setup therefore
// throws, which also keeps a test from going on with missing rows.
struct Fixture : lock_timer_test::StateFixture {
    using StateFixture::StateFixture;

    // A timer stored as the faces would store it, with its next run placed where the test wants it.
    // Arguments are references to named values: g++ 12 mishandles temporaries built in a co_await expression.
    awaitable<models::Timer> timer(const models::User& owner, const timer_ops::ScheduleInput& input, DateTime made_at,
                                   std::string_view text = "ping", const timer_ops::TimerScope* scope = nullptr) {
        // The first run is worked out from made_at and not from the clock. A test can thus place a
        // timer in its own time line: a 60 second period made at 09:59 is due at 10:00.
        auto fields = timer_ops::schedule_from_input(input, made_at);
        if (!fields) throw std::runtime_error(fields.error());
        // No scope given means a timer of the user's own.
        timer_ops::TimerScope owner_scope = scope ? *scope : timer_ops::TimerScope(timer_ops::UserTimer{});
        // A copy held by this coroutine, so the message stays alive while create_timer is
        // suspended.
        std::string message(text);
        auto t = co_await timer_ops::create_timer(db, owner_scope, owner, message, *fields, TimerStatus::Active);
        if (!t) throw std::runtime_error(t.error().debug());
        co_return *t;
    }

    // Makes the timers due at 10:00 and spoils them as no face could, with the store's reference checks off for
    // the one statement: a time zone that no longer exists, an owner or a repository that points nowhere.
    awaitable<std::uint64_t> spoil(const std::vector<std::int64_t>& unusable, const std::vector<std::int64_t>& ownerless,
                                   const std::vector<std::int64_t>& homeless) {
        // The `off` part switches the session to the replica role, in which foreign key triggers
        // do not run, and the `true` limits that to this statement's transaction. It is named in
        // the FROM clause because an unreferenced select in a WITH is not executed. A timer in two
        // lists gets both faults in one update and counts once in the result.
        auto spoiled = co_await db.execute(
            "-- $1 - unusable timer ids, $2 - ownerless timer ids, $3 - homeless timer ids\n"
            "with off as materialized (select set_config('session_replication_role', 'replica', true)) "
            "update timer set timezone = case when id = any($1::bigint[]) then 'Atlantis/Capital' else timezone end, "
            "next_run_at = timestamptz '2026-06-01 10:00:00+00', "
            "created_by_id = case when id = any($2::bigint[]) then -1 else created_by_id end, "
            "repo_id = case when id = any($3::bigint[]) then -1 else repo_id end "
            "from off where id = any($1::bigint[] || $2::bigint[] || $3::bigint[])",
            unusable, ownerless, homeless);
        if (!spoiled) throw std::runtime_error(spoiled.error().message);
        co_return *spoiled;
    }

    // `n` active once timers in one statement, the g-th due at 10:00 plus g ms; the one numbered `poison`, if
    // any, has the message "poison".
    awaitable<std::uint64_t> due_once_timers(const models::User& owner, int n, int poison = 0) {
        // The millisecond steps give each timer its own due time, so the firing order is known.
        // Numbers start at 1, which is why the default poison of 0 matches none.
        auto made = co_await db.execute(
            "-- $1 - creator, $2 - count, $3 - number of the poisoned timer\n"
            "insert into timer (created_by_id, message, schedule_kind, run_at, timezone, status, next_run_at) "
            "select $1, case when g = $3 then 'poison' else 'm' || g end, 'once', "
            "timestamptz '2026-06-01 10:00:00+00' + g * interval '1 ms', 'UTC', 'active', "
            "timestamptz '2026-06-01 10:00:00+00' + g * interval '1 ms' from generate_series(1, $2) g",
            owner.id, n, poison);
        if (!made) throw std::runtime_error(made.error().message);
        co_return *made;
    }

    // A trigger that fails every statement `event` ("before update on timer for each row when (...)") names,
    // raising `text`.
    awaitable<bool> refusing_trigger(const std::string& name, const std::string& event, const std::string& text) {
        // `name` is used for the function and for the trigger. `text` goes into a quoted format
        // string as it stands, so it must contain neither a single quote nor a percent sign.
        const std::string fn = "-- no parameters\ncreate function " + name +
                               "() returns trigger language plpgsql as $$ begin raise exception '" + text + "'; end $$";
        const std::string trigger = "-- no parameters\ncreate trigger " + name + " " + event + " execute function " + name + "()";
        auto made_fn = co_await db.execute(fn);
        auto made_trigger = co_await db.execute(trigger);
        // True when both were made. A test has to check this, since without the trigger nothing
        // would fail and its expectations would mean something else.
        co_return made_fn&& made_trigger;
    }

    // The models that tests hold are copies and do not follow later writes, so effects are checked
    // on a fresh read.
    awaitable<models::Timer> reread(const models::Timer& t) {
        auto r = co_await models::timer::find_by_uuid(db, t.uuid);
        if (!r) throw std::runtime_error(r.error().message());
        co_return *r;
    }
};

class TimerTest : public lock_timer_test::StateTest<Fixture> {};

// Goes through the library functions beneath the operations: alice is never made a member of the
// team, and create_timer still accepts it as the scope, since it takes owner and scope as given.
CO_TEST_F(TimerTest, CreateSetsTheOwnerColumnsAndUpdateReplacesTheWholeSchedule) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto team_row = co_await f.db.query_one("-- no parameters\ninsert into team (name, slug) values ('T', 'tt') returning id");
    // A scope holds the whole model and not just an id, so the inserted rows are read back in
    // full.
    auto team = co_await models::team::find_by_id(f.db, team_row->get<models::TeamId>("id"));
    auto repo_row = co_await f.db.query_one(
        "-- $1 - creator, $2 - team\ninsert into repo (created_by_id, team_id, name, slug) values ($1, $2, 'R', 'rr') returning id",
        alice.id, team->id);
    auto repo = co_await models::repo::find_by_id(f.db, repo_row->get<models::RepoId>("id"));
    EXPECT_TRUE(team && repo);
    auto now = at("2026-06-01T12:00:00Z");
    timer_ops::ScheduleInput hourly{.every_seconds = 3600};
    timer_ops::ScheduleInput hourly_berlin{.every_seconds = 3600, .timezone = "Europe/Berlin"};
    // Named variables, because the helper takes the scope's address and it has to outlive the
    // co_await.
    timer_ops::TimerScope team_scope = *team, repo_scope = *repo;
    auto personal = co_await f.timer(alice, hourly, now);
    auto of_team = co_await f.timer(alice, hourly, now, "t", &team_scope);
    auto of_repo = co_await f.timer(alice, hourly_berlin, now, "r", &repo_scope);
    // With neither a team nor a repository set, the timer belongs to its creator alone.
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
    // The next run must not be worked out anew when no schedule is given; otherwise each edit of a
    // message would push back a periodic timer.
    EXPECT_EQ(same->next_run_at, personal.next_run_at);
    EXPECT_EQ(same->message, "ping");

    // From a period to a one-off: the period columns are cleared, the zone is the new one.
    auto once = timer_ops::schedule_from_input({.run_in = "2h", .timezone = "America/New_York"}, now);
    std::optional<std::string> later("later");
    // Passing a schedule replaces all of its columns, not just those that differ. The old period
    // would otherwise stay beside the new run_at.
    std::optional<timer_ops::ScheduleFields> new_schedule = *once;
    auto replaced = co_await timer_ops::update_timer(f.db, personal, later, TimerStatus::Paused, new_schedule);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(replaced->schedule_kind, models::TimerScheduleKind::Once);
    EXPECT_FALSE(replaced->every_seconds);
    // Two hours after 12:00Z. The zone is stored, but a duration is added to the instant and does
    // not depend on it.
    EXPECT_EQ(replaced->run_at, at("2026-06-01T14:00:00Z"));
    // The timer is paused by the same update and still keeps its next run.
    EXPECT_EQ(replaced->next_run_at, at("2026-06-01T14:00:00Z"));
    EXPECT_EQ(replaced->timezone, "America/New_York");
    EXPECT_EQ(replaced->status, TimerStatus::Paused);
    EXPECT_EQ(replaced->message, "later");
}

TEST_F(TimerTest, FinishedTimerComesBackOnlyWithANewSchedule) {
    // The rule looks at nothing but the values given to it, so timers built in memory are enough
    // and no row is needed.
    models::Timer finished{.status = TimerStatus::Completed};
    auto refused = timer_ops::check_reactivation(finished, TimerStatus::Active, std::nullopt);
    EXPECT_TRUE(!refused && refused.error() == "This timer has already finished, so reactivating it requires a new schedule.");
    // Pausing a finished timer is no reactivation and passes without a schedule.
    EXPECT_TRUE(timer_ops::check_reactivation(finished, TimerStatus::Paused, std::nullopt));
    auto fields = timer_ops::schedule_from_input({.every_seconds = 60}, DateTime{base::time::now()});
    EXPECT_TRUE(timer_ops::check_reactivation(finished, TimerStatus::Active, *fields));
    // A paused timer that still has its next run may simply be resumed.
    models::Timer paused{.status = TimerStatus::Paused, .next_run_at = DateTime{base::time::now()}};
    EXPECT_TRUE(timer_ops::check_reactivation(paused, TimerStatus::Active, std::nullopt));
}

// The faces' update checks: the message before the status, each only when given.
TEST(TimerChanges, MessageThenStatusEachOnlyWhenGiven) {
    using Text = std::optional<std::string>;
    const std::string required = "A timer message is required.";
    const std::string completed = "'completed' is not a valid timer status; use 'active', 'paused', or 'cancelled'.";
    // Text is the optional form in which a change arrives; an empty optional means "not sent",
    // which differs from an empty string.
    struct Case {
        Text message, status;
        std::optional<std::string> refused;  // nullopt: accepted
    };
    // An empty message together with a bad status gets the message's refusal, which fixes the
    // order of the two checks. "completed" and "Paused" fail as in parse_timer_status.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"  hello  ", "paused", std::nullopt},
        {"", std::nullopt, required},
        {"", "completed", required},
        {"fine", "completed", completed},
        {std::nullopt, "Paused", "'Paused' is not a valid timer status; use 'active', 'paused', or 'cancelled'."},
    };
    for (const auto& c : cases) {
        auto checked = timer_ops::check_timer_changes(c.message, c.status);
        const std::string what = c.message.value_or("(none)") + " / " + c.status.value_or("(none)");
        if (c.refused) {
            EXPECT_TRUE(!checked && checked.error() == *c.refused) << what;
            // A refused result holds no value, so the checks below must not be reached.
            continue;
        }
        ASSERT_TRUE(checked) << what << ": " << checked.error();
        // What was not sent must stay unset, since the update reads an empty optional as "keep
        // what is stored".
        EXPECT_EQ(checked->message.has_value(), c.message.has_value()) << what;
        EXPECT_EQ(checked->status.has_value(), c.status.has_value()) << what;
    }
    auto valid = timer_ops::check_timer_changes(Text("  hello  "), Text("paused"));
    ASSERT_TRUE(valid);
    // Compared with the validator that creation uses, so both paths store the same trimmed text.
    EXPECT_EQ(valid->message, timer_ops::validate_timer_message("  hello  ").value());
    EXPECT_EQ(valid->status, TimerStatus::Paused);
}

// A finished timer asked to run again without a schedule is refused before anything is written.
CO_TEST_F(TimerTest, UpdateRefusedByTheReactivationRuleWritesNothing) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    timer_ops::ScheduleInput hourly{.every_seconds = 3600};
    const DateTime now{base::time::now()};
    auto stored = co_await f.timer(alice, hourly, now);
    // No request may set 'completed', so the finished state is written straight into the row,
    // without a next run, just as the scheduler leaves it.
    CO_MUST(finished, f.db.execute("-- $1 - uuid\nupdate timer set status = 'completed', next_run_at = null where uuid = $1", stored.uuid));
    // The rule judges the timer handed in, and `stored` still says active. Passing that copy would
    // miss the case.
    auto before = co_await f.reread(stored);
    // The message by itself would be acceptable. Seeing it unchanged afterwards shows that the
    // refusal comes before the first write and not between two.
    timer_ops::TimerChanges wake{.message = "renamed", .status = TimerStatus::Active};
    const std::optional<timer_ops::ScheduleFields> no_schedule;
    auto refused = co_await timer_ops::apply_timer_update(f.db, before, wake, no_schedule);
    CO_ASSERT(!refused);
    // debug() gives kind, code and message in that order, so this one comparison pins all three.
    EXPECT_EQ(refused.error().debug(),
              "Invalid validation_error: This timer has already finished, so reactivating it requires a new schedule.");
    auto after = co_await f.reread(stored);
    EXPECT_EQ(after.message, "ping");
    EXPECT_EQ(after.status, TimerStatus::Completed);

    timer_ops::TimerChanges pause{.message = "renamed", .status = TimerStatus::Paused};
    // Same timer and same new message, with pausing in place of waking: now both are written. This
    // shows that the status asked for caused the refusal above.
    auto paused = co_await timer_ops::apply_timer_update(f.db, before, pause, no_schedule);
    CO_ASSERT(paused);
    EXPECT_EQ(paused->message, "renamed");
    EXPECT_EQ(paused->status, TimerStatus::Paused);
}

// Four timers stand around one tick at 10:00:20.5: two are due since 10:00:00, one is overdue but
// paused, and one is due a microsecond after the tick.
CO_TEST_F(TimerTest, DueTimersFireOnceAndMoveOn) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto made = at("2026-06-01T09:00:00Z");
    timer_ops::ScheduleInput at_ten{.run_at = at("2026-06-01T10:00:00Z")};
    timer_ops::ScheduleInput minutely{.every_seconds = 60};
    timer_ops::ScheduleInput just_after{.run_at = at("2026-06-01T10:00:20.500001Z")};
    auto once = co_await f.timer(alice, at_ten, made, "deploy now");
    auto every = co_await f.timer(alice, minutely, at("2026-06-01T09:59:00Z"));  // due 10:00:00
    // Made at 09:00 with a period of 60 seconds, so it is due since 09:01 and its status alone
    // holds it back.
    auto paused = co_await f.timer(alice, minutely, made);
    co_await timer_ops::update_timer(f.db, paused, std::nullopt, TimerStatus::Paused, std::nullopt);
    auto not_yet = co_await f.timer(alice, just_after, made);

    auto now = at("2026-06-01T10:00:20.5Z");
    // Subscribed before the tick, so that the events it publishes reach this receiver.
    auto rx = f.state.events.subscribe();
    auto ticked = co_await timer_scheduler::tick(f.state, now);
    EXPECT_TRUE(ticked);
    EXPECT_EQ(lock_timer_test::published_kinds(rx), (std::vector<std::string>{"timer-fired", "timer-fired"}));

    auto once_after = co_await f.reread(once);
    EXPECT_EQ(once_after.status, TimerStatus::Completed);
    EXPECT_FALSE(once_after.next_run_at);
    // The time of the tick is recorded, not the planned 10:00:00; the planned instant is kept in
    // the event as scheduled_for.
    EXPECT_EQ(once_after.last_run_at, now);
    EXPECT_EQ(once_after.run_count, 1);
    // The period counts from the tick, not from the scheduled instant.
    auto every_after = co_await f.reread(every);
    EXPECT_EQ(every_after.status, TimerStatus::Active);
    EXPECT_EQ(every_after.next_run_at, at("2026-06-01T10:01:20.5Z"));
    auto paused_after = co_await f.reread(paused);
    EXPECT_EQ(paused_after.run_count, 0);
    auto not_yet_after = co_await f.reread(not_yet);
    EXPECT_EQ(not_yet_after.run_count, 0);

    auto events =
        co_await f.db.query("-- no parameters\nselect summary::text as summary from event where kind = 'timer-fired' order by id");
    EXPECT_TRUE(events && events->size() == 2);
    if (!events || events->size() != 2) co_return;
    // The earlier event is that of `once`, although both timers were due at the same instant. It
    // carries the planned time and not the late one at which the tick ran.
    auto first = boost::json::parse((*events)[0].get<std::string>("summary")).as_object();
    EXPECT_EQ(first.at("timer_uuid").as_string(), once.uuid.to_string());
    EXPECT_EQ(first.at("scheduled_for").as_string(), "2026-06-01T10:00:00+00:00");
    EXPECT_EQ(first.at("timer_scope").as_string(), "user");
    EXPECT_EQ(first.at("actor_username").as_string(), "alice");

    // Nothing is fired twice.
    auto again = co_await timer_scheduler::tick(f.state, now);
    EXPECT_TRUE(again);
    // At the same `now` the finished timer has no next run, and the periodic one has moved on to
    // 10:01:20.5, so the count must stay at two.
    auto fired = co_await f.count("-- no parameters\nselect count(*) as n from event where kind = 'timer-fired'");
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(lock_timer_test::published_kinds(rx).empty());
}

// The schedule has to be valid while the timer is made, as the helper builds it, and is broken
// afterwards. 1 June 2026 is a Monday, and 09:00 in Berlin is 07:00Z, so a tick at midnight on the
// 2nd finds the run due.
CO_TEST_F(TimerTest, UnusableScheduleFiresOnceMoreAndIsRetired) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    timer_ops::ScheduleInput mondays{
        .time_of_day = pg::TimeOfDay{9h}, .days_of_week = std::vector<std::int16_t>{1}, .timezone = "Europe/Berlin"};
    auto made = at("2026-06-01T00:00:00Z");
    auto t = co_await f.timer(alice, mondays, made);
    // The zone database of a later release could drop a name; the row keeps what it was given.
    co_await f.db.execute("-- $1 - timer id\nupdate timer set timezone = 'Atlantis/Capital' where id = $1", t.id);
    auto ticked = co_await timer_scheduler::tick(f.state, at("2026-06-02T00:00:00Z"));
    EXPECT_TRUE(ticked);
    auto after = co_await f.reread(t);
    // Cancelled and not completed: no next run can be worked out in an unknown zone, so the timer
    // ends without having reached a natural end.
    EXPECT_EQ(after.status, TimerStatus::Cancelled);
    EXPECT_FALSE(after.next_run_at);
    // The run that was already due is still carried out and counted; only later ones are lost.
    EXPECT_EQ(after.run_count, 1);
    auto fired = co_await f.count("-- no parameters\nselect count(*) as n from event where kind = 'timer-fired'");
    EXPECT_EQ(fired, 1);
}

// A tick works in batches of 100, each with its own commit. Timers 1 to 100 are committed first;
// the failure at number 120 then undoes the whole second batch, including 101 to 119, which had
// come before it.
CO_TEST_F(TimerTest, FailedBatchLeavesNothingAndEarlierBatchesStay) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    // 150 due once timers; the firing of the 120th fails, in the second batch of the tick.
    auto made = co_await f.due_once_timers(alice, 150, 120);
    EXPECT_EQ(made, 150u);
    // The condition on run_count limits the trigger to the firing itself; another update of the
    // poisoned row would pass.
    auto poisoned = co_await f.refusing_trigger(
        "poison_firing", "before update on timer for each row when (new.message = 'poison' and new.run_count > old.run_count)",
        "poisoned firing");
    EXPECT_TRUE(poisoned);

    auto rx = f.state.events.subscribe();
    // Later than the last due time, which is 150 ms after 10:00, so a single tick has all of them
    // to do.
    auto now = at("2026-06-01T11:00:00Z");
    auto failed = co_await timer_scheduler::tick(f.state, now);
    EXPECT_FALSE(failed);
    // The tick's error must carry the store's own words, or the cause of a stopped scheduler could
    // not be found.
    if (!failed) { EXPECT_NE(failed.error().debug().find("poisoned firing"), std::string::npos) << failed.error().debug(); }
    auto fired = co_await f.count("-- no parameters\nselect count(*) as n from timer where run_count = 1");
    auto events = co_await f.count("-- no parameters\nselect count(*) as n from event");
    EXPECT_EQ(fired, 100);
    EXPECT_EQ(events, 100);
    // Publication follows the commit, so subscribers hear of the 100 stored events and of none
    // from the batch that was undone.
    EXPECT_EQ(lock_timer_test::published_kinds(rx).size(), 100u);

    // Once the cause is gone, the next tick fires the rest, each once.
    auto dropped = co_await f.db.execute("-- no parameters\ndrop trigger poison_firing on timer");
    EXPECT_TRUE(dropped);
    // The same `now` again: the first hundred are finished and must not be taken up once more,
    // which the count of timers with run_count = 1 checks.
    auto next = co_await timer_scheduler::tick(f.state, now);
    EXPECT_TRUE(next);
    auto all = co_await f.count("-- no parameters\nselect count(*) as n from timer where run_count = 1");
    auto all_events = co_await f.count("-- no parameters\nselect count(*) as n from event");
    EXPECT_EQ(all, 150);
    EXPECT_EQ(all_events, 150);
    // The earlier reading emptied the receiver, so this counts just what the second tick
    // published, 150 less 100.
    EXPECT_EQ(lock_timer_test::published_kinds(rx).size(), 50u);
}

// 250 timers need at least three batches of 100, so the two schedulers have several occasions to
// reach for the same rows.
CO_TEST_F(TimerTest, TwoSchedulersFireEachOf250DueTimersOnce) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto made = co_await f.due_once_timers(alice, 250);
    EXPECT_EQ(made, 250u);

    // A second scheduler with its own pool, as a second server process would have.
    Fixture other(f.world, f.world.new_pool(2));
    auto now = at("2026-06-01T11:00:00Z");
    auto rx_a = f.state.events.subscribe();
    auto rx_b = other.state.events.subscribe();
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs both ticks concurrently and resumes when both are done. Awaiting one
    // after the other would leave the second nothing to compete for.
    auto [a, b] = co_await (timer_scheduler::tick(f.state, now) && timer_scheduler::tick(other.state, now));
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);

    auto once_each = co_await f.count("-- no parameters\nselect count(*) as n from timer where run_count = 1 and status = 'completed'");
    auto events = co_await f.count("-- no parameters\nselect count(*) as n from event where kind = 'timer-fired'");
    // 250 events could also mean one timer fired twice and another not at all. Counting distinct
    // timers rules that out.
    auto distinct =
        co_await f.count("-- no parameters\nselect count(distinct summary->>'timer_uuid') as n from event where kind = 'timer-fired'");
    EXPECT_EQ(once_each, 250);
    EXPECT_EQ(events, 250);
    EXPECT_EQ(distinct, 250);
    // Each process publishes what its own batches stored: together every event once.
    EXPECT_EQ(lock_timer_test::published_kinds(rx_a).size() + lock_timer_test::published_kinds(rx_b).size(), 250u);
}

// alice belongs to both teams and bob to tt. A person can be mentioned when sharing a team with
// the timer's owner, whereas a team can be mentioned only by a timer that is its own or its
// repository's.
CO_TEST_F(TimerTest, MessagesMentionTeammatesAndOnlyTheTimersOwnTeam) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    co_await f.user("carol");  // shares no team with alice
    auto tt = co_await f.world.co_team("tt");
    auto uu = co_await f.world.co_team("uu");
    co_await f.world.co_member(tt, alice);
    co_await f.world.co_member(tt, bob);
    co_await f.world.co_member(uu, alice);
    // Named for the same reason as other co_await arguments here. The repository made without a
    // team is alice's personal one.
    vtest::RepoOptions in_tt;
    in_tt.team = tt.id;
    auto team_repo = co_await f.world.co_repo(alice, "rr", in_tt);
    auto own_repo = co_await f.world.co_repo(alice, "mine");

    struct Case {
        const char* label;
        timer_ops::TimerScope scope;
        const char* message;
        std::string context_scope;          // the second scope of every mention event
        std::vector<std::string> mentions;  // "kind name" in stored order
    };
    // Generic, because users, teams and repositories have different id types that each hold their
    // number in `value`.
    auto id = [](auto v) { return std::to_string(v.value); };
    // Mentions of people are stored before those of teams, whatever the order in the text:
    // "@team/tt @alice" gives alice first. Names match in another letter case, as @Bob shows, and
    // the author can be mentioned. alice's membership of uu does not make it the timer's team, so
    // @team/uu gives nothing.
    const std::vector<Case> cases{
        {"user timer", timer_ops::UserTimer{}, "ask @bob and @carol, tell @team/tt", "user:" + id(alice.id), {"user-mention bob"}},
        {"team timer", tt, "@Bob: @team/tt @team/uu", "team:" + id(tt.id), {"user-mention bob", "team-mention tt"}},
        {"team repository", team_repo, "@team/tt @alice", "repo:" + id(team_repo.id), {"user-mention alice", "team-mention tt"}},
        {"personal repository", own_repo, "@team/tt @team/uu", "repo:" + id(own_repo.id), {}},
    };
    auto made = at("2026-06-01T09:00:00Z");
    auto due = at("2026-06-01T10:00:00Z");
    timer_ops::ScheduleInput at_ten{.run_at = due};
    // The highest event id read so far. Events of all cases gather in one table, and this mark
    // keeps each case to its own.
    std::int64_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto rx = f.state.events.subscribe();
        auto t = co_await f.timer(alice, at_ten, made, c.message, &c.scope);
        // The timers of earlier cases are completed by now, so this tick finds the new one alone.
        auto ticked = co_await timer_scheduler::tick(f.state, due);
        EXPECT_TRUE(ticked);
        auto rows = co_await f.db.query(
            "-- $1 - last event id seen\n"
            "select id, kind, scopes, coalesce(summary->>'mentioned_username', summary->>'mentioned_team_slug') "
            "as name, summary->>'timer_uuid' as timer_uuid from event where id > $1 order by id",
            seen);
        EXPECT_TRUE(rows && !rows->empty());
        if (!rows || rows->empty()) co_return;
        std::vector<std::string> stored_kinds, mentions;
        for (const auto& row : *rows) {
            seen = row.get<std::int64_t>("id");
            auto kind = row.get<std::string>("kind");
            stored_kinds.push_back(kind);
            // The mention events name the timer as well, so a reader can trace them back to it.
            EXPECT_EQ(row.get<std::string>("timer_uuid"), t.uuid.to_string());
            // The fired event mentions nobody and has no name to read; it takes part only in the
            // comparison of kinds.
            if (kind == "timer-fired") continue;
            mentions.push_back(kind + " " + row.get<std::string>("name"));
            auto scopes = row.get<std::vector<std::string>>("scopes");
            // A mention is also filed under the timer's own context: its repository, else its
            // team, else its owner.
            EXPECT_NE(std::find(scopes.begin(), scopes.end(), c.context_scope), scopes.end());
        }
        EXPECT_EQ(stored_kinds.front(), "timer-fired");
        EXPECT_EQ(mentions, c.mentions);
        // Published after the commit, in the order stored: the fired event, then its mentions.
        EXPECT_EQ(lock_timer_test::published_kinds(rx), stored_kinds);
    }
}

// How a test names an operation's answer: "stored", "missing row: <its words>", else the refusal.
std::string outcome(const ops::Result<models::Timer>& r) {
    if (r) return "stored";
    // Kept apart from other refusals because another person's timer is answered in the same words.
    // Its debug text begins with "NotFound", and it is no missing row, so a test can tell the two
    // while the message gives nothing away.
    if (r.error().is_missing_row()) return "missing row: " + r.error().code() + " " + r.error().message();
    return r.error().debug();
}

// Each refusal of the timer writes, in the order the checks run, and none of them writes anything.
CO_TEST_F(TimerTest, WritesRefuseInTheirOrderAndStoreNothing) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto bob = co_await f.user("bob");
    const DateTime now{base::time::now()};
    timer_ops::ScheduleInput hourly{.every_seconds = 3600};
    // Two timers serve as targets: a finished one of alice's, for the checks on changes, and one
    // of bob's, for the checks on ownership.
    auto finished = co_await f.timer(alice, hourly, now, "done");
    CO_MUST(ended, f.db.execute("-- $1 - uuid\nupdate timer set status = 'completed', next_run_at = null where uuid = $1", finished.uuid));
    auto bobs = co_await f.timer(bob, hourly, now, "bob's");
    // Taken after the setup, so a create that stored a row or a remove that took one away would
    // show in the comparison at the end.
    const auto before = co_await f.count("-- no parameters\nselect count(*) as n from timer");

    const ops::timer::Scope own{timer_ops::UserTimer{}};
    // Stands for a refusal that a face met while reading its input. It speaks of a uuid even when
    // used for a message below, which shows that the operation passes it on unchanged and writes
    // no text of its own.
    const timer_ops::Refusal unread = "'x' is not a valid uuid.";
    // A well-formed uuid that no timer has, so the lookup is reached and finds nothing.
    const models::TimerUuid nowhere{*base::uuid::parse("00000000-0000-4000-8000-000000000000")};
    const std::string required = "Invalid validation_error: A timer message is required.";
    const std::string bad_status = "Invalid validation_error: 'done' is not a valid timer status; use 'active', 'paused', or 'cancelled'.";

    // Returns a function that starts the operation later, in the loop. Message, status and
    // schedule are captured by value because they are parameters of a call that has ended by then.
    // A lambda coroutine reads its captures from the closure, which `cases` keeps alive until the
    // await is over.
    auto create = [&](ops::timer::Read<std::string> message, std::optional<std::string> status, timer_ops::ScheduleInput schedule) {
        return [&f, &alice, &own, message, status, schedule]() -> awaitable<ops::Result<models::Timer>> {
            const ops::timer::CreateInput input{message, status, schedule};
            co_return co_await ops::timer::create(f.state, alice, own, input);
        };
    };
    auto update = [&](ops::timer::Read<models::TimerUuid> uuid, std::optional<std::string> message, std::optional<std::string> status) {
        return [&f, &alice, &own, uuid, message, status]() -> awaitable<ops::Result<models::Timer>> {
            // The empty schedule input means that no new schedule was asked for, which is what the
            // reactivation case needs.
            const ops::timer::UpdateInput input{uuid, message, status, timer_ops::ScheduleInput{}};
            co_return co_await ops::timer::update(f.state, alice, own, input);
        };
    };
    auto remove = [&](ops::timer::Read<models::TimerUuid> uuid) {
        return [&f, &alice, &own, uuid]() -> awaitable<ops::Result<models::Timer>> {
            co_return co_await ops::timer::remove(f.state, alice, own, uuid);
        };
    };
    struct Case {
        const char* label;
        std::function<awaitable<ops::Result<models::Timer>>()> run;
        std::string expected;
    };
    // The order of a create is the face's refusal, message, status, schedule. An update goes
    // through the face's refusal, the row, its owner, message, status and last the reactivation
    // rule. bob's timer gets two bad values, yet the answer concerns the timer alone, so nothing
    // is learnt about it.
    const std::vector<Case> cases{
        {"create: the face's reading of the message", create(std::unexpected(unread), std::nullopt, hourly),
         "Invalid validation_error: 'x' is not a valid uuid."},
        {"create: a blank message", create(std::string(" \t"), std::nullopt, hourly), required},
        {"create: the message before the status", create(std::string(""), "done", hourly), required},
        {"create: the status", create(std::string("hi"), "done", hourly), bad_status},
        {"create: the status before the schedule", create(std::string("hi"), "done", {.every_seconds = 0}), bad_status},
        {"create: the zone", create(std::string("hi"), std::nullopt, {.every_seconds = 60, .timezone = "Atlantis/Capital"}),
         "Invalid validation_error: 'Atlantis/Capital' is not a known IANA timezone name."},
        {"create: a run already past", create(std::string("hi"), std::nullopt, {.run_at = at("2020-01-01T00:00:00Z")}),
         "Invalid validation_error: 'run_at' must be in the future for a 'once' timer."},
        {"update: the face's reading of the uuid", update(std::unexpected(unread), std::nullopt, std::nullopt),
         "Invalid validation_error: 'x' is not a valid uuid."},
        {"update: no such timer", update(nowhere, std::nullopt, std::nullopt), "missing row: not_found Timer not found."},
        {"update: another's timer, before its changes are read", update(bobs.uuid, std::string(""), "done"),
         "NotFound not_found: Timer not found."},
        {"update: the message", update(finished.uuid, std::string(" "), std::nullopt), required},
        {"update: the status", update(finished.uuid, std::nullopt, "done"), bad_status},
        {"update: a finished timer made active without a schedule", update(finished.uuid, std::string("again"), "active"),
         "Invalid validation_error: This timer has already finished, so reactivating it requires a new schedule."},
        {"remove: the face's reading of the uuid", remove(std::unexpected(unread)), "Invalid validation_error: 'x' is not a valid uuid."},
        {"remove: no such timer", remove(nowhere), "missing row: not_found Timer not found."},
        {"remove: another's timer", remove(bobs.uuid), "NotFound not_found: Timer not found."},
    };
    for (const auto& c : cases) {
        auto r = co_await c.run();
        EXPECT_EQ(outcome(r), c.expected) << c.label;
    }
    // Whose timers: refused before any of them is read.
    auto team = co_await f.world.co_team("tt");
    // alice is left out of the team, so asking to manage its timers must be refused.
    co_await f.world.co_member(team, bob);
    struct ScopeCase {
        const char* label;
        ops::timer::ScopeRef ref;
        std::string expected;
    };
    // Usernames are compared without regard to letter case: "Alice" opens alice's own scope, and
    // "BOB" is someone else and not an unknown name.
    const std::vector<ScopeCase> scopes{
        {"another's own timers", {ops::timer::ScopeRef::Own{"BOB"}}, "Forbidden forbidden: You can only manage your own timers."},
        {"the own timers in another letter case", {ops::timer::ScopeRef::Own{"Alice"}}, "opened"},
        {"a team not stored", {ops::timer::ScopeRef::Team{"nope"}}, "missing row: not_found Team 'nope' not found."},
        {"a team of which one is no owner",
         {ops::timer::ScopeRef::Team{"tt"}},
         "Forbidden forbidden: Only a team owner can manage team timers."},
    };
    for (const auto& c : scopes) {
        auto opened = co_await ops::timer::open_scope(f.db, alice, c.ref, ops::timer::Need::Manage);
        std::string got = "opened";
        // The same naming as in outcome(), written out because this result holds a scope and not a
        // timer.
        if (!opened)
            got = opened.error().is_missing_row() ? "missing row: " + opened.error().code() + " " + opened.error().message()
                                                  : opened.error().debug();
        EXPECT_EQ(got, c.expected) << c.label;
    }

    const auto after = co_await f.count("-- no parameters\nselect count(*) as n from timer");
    EXPECT_EQ(after, before);
    // The count alone would miss a changed row, so both timers are also read again for their old
    // message and status.
    auto kept = co_await f.reread(finished);
    EXPECT_EQ(kept.message, "done");
    EXPECT_EQ(kept.status, TimerStatus::Completed);
    auto bobs_after = co_await f.reread(bobs);
    EXPECT_EQ(bobs_after.message, "bob's");
}

// With a pool of one connection, as the server's default is, every write and a whole batch run on the one
// connection they hold: a second pooled connection would be waited for until the pool gives up.
CO_TEST_F(TimerTest, WritesAndABatchRunOnAPoolOfOne) {
    Fixture& two = fixture();
    auto alice = co_await two.user("alice");
    // A second fixture on the same database with a single connection. alice is made through the
    // first and is visible here because her row is stored.
    Fixture f(two.world, two.world.new_pool(1));
    const ops::timer::Scope own{timer_ops::UserTimer{}};
    const ops::timer::CreateInput input{std::string("standup"), std::nullopt, timer_ops::ScheduleInput{.every_seconds = 60}};
    auto created = co_await ops::timer::create(f.state, alice, own, input);
    // The uuid of the created timer is needed by all that follows, so the test must stop here if
    // there is none.
    CO_ASSERT(created);
    const ops::timer::UpdateInput pause{created->uuid, std::string("standup, later"), std::string("paused"), timer_ops::ScheduleInput{}};
    auto paused = co_await ops::timer::update(f.state, alice, own, pause);
    EXPECT_EQ(outcome(paused), "stored");
    auto stored = co_await f.reread(*created);
    EXPECT_EQ(stored.status, TimerStatus::Paused);
    EXPECT_EQ(stored.message, "standup, later");

    auto made = at("2026-06-01T09:00:00Z");
    timer_ops::ScheduleInput at_ten{.run_at = at("2026-06-01T10:00:00Z")};
    // The mention makes the batch look up people as well as fire, and those reads must share the
    // connection that the batch already holds.
    auto due = co_await f.timer(alice, at_ten, made, "ping @alice");
    // The timer made above is paused by now, so `due` is the one that this tick fires.
    auto ticked = co_await timer_scheduler::tick(f.state, at("2026-06-01T10:00:00Z"));
    EXPECT_TRUE(ticked) << (ticked ? "" : ticked.error().debug());
    auto fired = co_await f.reread(due);
    EXPECT_EQ(fired.run_count, 1);

    const ops::timer::Read<models::TimerUuid> gone = created->uuid;
    auto removed = co_await ops::timer::remove(f.state, alice, own, gone);
    // A removal answers with the timer it removed, hence "stored" in the wording of outcome().
    EXPECT_EQ(outcome(removed), "stored");
    auto again = co_await ops::timer::remove(f.state, alice, own, gone);
    // The second removal finds no row and says so, rather than reporting success again.
    EXPECT_EQ(outcome(again), "missing row: not_found Timer not found.");
}

// A run whose event cannot be stored still fires: the event is queued behind a savepoint of its own, so its
// failure costs that event alone and the batch commits; the others' events are stored and published.
CO_TEST_F(TimerTest, ARunWhoseEventIsRefusedStillFiresWithTheRestOfItsBatch) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    // Refuses the insert of one event, chosen by the message in its summary. The timer's own
    // update is untouched and can succeed.
    auto refusing = co_await f.refusing_trigger(
        "refuse_lost_event", "before insert on event for each row when (new.summary->>'message' = 'lost')", "event refused");
    EXPECT_TRUE(refusing);
    auto made = at("2026-06-01T09:00:00Z");
    timer_ops::ScheduleInput at_ten{.run_at = at("2026-06-01T10:00:00Z")};
    // The timer whose event fails stands between two others, so the test also shows that the work
    // queued after the failure goes on.
    auto kept = co_await f.timer(alice, at_ten, made, "kept");
    auto lost = co_await f.timer(alice, at_ten, made, "lost");
    auto also = co_await f.timer(alice, at_ten, made, "also kept");

    auto rx = f.state.events.subscribe();
    // Set up before the tick, as the warnings are written while it runs.
    vtest::CapturedLog captured;
    auto ticked = co_await timer_scheduler::tick(f.state, at("2026-06-01T10:00:00Z"));
    EXPECT_TRUE(ticked) << (ticked ? "" : ticked.error().debug());
    // The lost event is told once, with its kind and the store's words.
    std::vector<std::string> warned;
    for (auto& line : captured.lines())
        if (line.starts_with("warning could not store an event")) warned.push_back(std::move(line));
    // Checked fatally because the next lines index into the list.
    CO_ASSERT(warned.size() == 1u);
    EXPECT_TRUE(warned[0].starts_with("warning could not store an event kind=timer-fired error=")) << warned[0];
    EXPECT_NE(warned[0].find("event refused"), std::string::npos) << warned[0];
    for (const auto* t : {&kept, &lost, &also}) {
        auto after = co_await f.reread(*t);
        // The lost one counts as run and completed like the others. If it stayed due, it would
        // fire again at each tick and fail each time.
        EXPECT_EQ(after.run_count, 1) << t->message;
        EXPECT_EQ(after.status, TimerStatus::Completed) << t->message;
    }
    auto rows = co_await f.db.query("-- no parameters\nselect summary->>'message' as message from event order by id");
    CO_ASSERT(rows);
    std::vector<std::string> stored;
    for (const auto& row : *rows) stored.push_back(row.get<std::string>("message"));
    // Stored in the order of the timers, with the refused one missing and nothing in its place.
    EXPECT_EQ(stored, (std::vector<std::string>{"kept", "also kept"}));
    // Subscribers get the two stored events; one that was not stored must not be announced.
    EXPECT_EQ(lock_timer_test::published_kinds(rx), (std::vector<std::string>{"timer-fired", "timer-fired"}));
}

// A due timer that cannot fire as it stands is retired with one warning naming it and why: a schedule that no
// longer builds (it still fires), an owner or a repository that cannot be loaded (it stores no event). The rows
// that point nowhere are made with the store's reference checks off for the one statement that makes them.
CO_TEST_F(TimerTest, ATimerThatCannotFireAsItStandsIsRetiredWithOneWarning) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto repo = co_await f.world.co_repo(alice, "timed");
    auto made = at("2026-06-01T09:00:00Z");
    timer_ops::ScheduleInput at_ten{.run_at = at("2026-06-01T10:00:00Z")};
    timer_ops::ScheduleInput mondays{
        .time_of_day = pg::TimeOfDay{9h}, .days_of_week = std::vector<std::int16_t>{1}, .timezone = "Europe/Berlin"};
    // This schedule must still build when the timer is made, so its zone is valid for now and is
    // spoiled further down. The other two need no more than a plain 10:00 run.
    auto unusable = co_await f.timer(alice, mondays, made, "unusable");
    auto orphan = co_await f.timer(alice, at_ten, made, "orphan");
    // A named scope, since the helper is given its address across a co_await.
    const timer_ops::TimerScope in_repo(repo);
    auto homeless = co_await f.timer(alice, at_ten, made, "homeless", &in_repo);
    // The same spoiling is first tried with the reference checks on and has to be refused. That
    // proves that such rows need the special statement, and as one statement it leaves all three
    // timers unchanged.
    auto placed = co_await f.db.execute(
        "-- $1 - unusable, $2 - orphan, $3 - homeless\n"
        "update timer set timezone = case when id = $1 then 'Atlantis/Capital' else timezone end, "
        "next_run_at = timestamptz '2026-06-01 10:00:00+00', "
        "created_by_id = case when id = $2 then -1 else created_by_id end, repo_id = case when id = $3 then -1 else repo_id end "
        "where id in ($1, $2, $3)",
        unusable.id, orphan.id, homeless.id);
    EXPECT_FALSE(placed) << "the references are checked";
    const std::vector<std::int64_t> unusable_ids{unusable.id.value}, orphan_ids{orphan.id.value}, homeless_ids{homeless.id.value};
    auto spoiled = co_await f.spoil(unusable_ids, orphan_ids, homeless_ids);
    // One fault for each timer, so three rows. Fewer would mean that the tick below tests less
    // than it says.
    CO_ASSERT(spoiled == 3u);

    vtest::CapturedLog captured;
    auto ticked = co_await timer_scheduler::tick(f.state, at("2026-06-01T10:00:00Z"));
    EXPECT_TRUE(ticked) << (ticked ? "" : ticked.error().debug());
    std::vector<std::string> warned;
    // The fixture draws no event templates, so publication's own warnings are left aside.
    for (auto& line : captured.lines())
        if ((line.starts_with("warning ") || line.starts_with("error ")) && line.find("tail-event") == std::string::npos)
            warned.push_back(std::move(line));
    // Sorting makes the comparison independent of the order in which the timers are taken.
    // Alphabetically "whose owner" comes before "whose repo" and both before "with".
    std::sort(warned.begin(), warned.end());
    const std::vector<std::string> expected = {
        "warning retiring timer whose owner could not be loaded timer_uuid=" + orphan.uuid.to_string() + " error=not found",
        "warning retiring timer whose repo could not be loaded timer_uuid=" + homeless.uuid.to_string() + " error=not found",
        "warning retiring timer with an unusable schedule timer_uuid=" + unusable.uuid.to_string() + " error=",
    };
    CO_ASSERT(warned.size() == 3u);
    EXPECT_EQ(warned[0], expected[0]);
    EXPECT_EQ(warned[1], expected[1]);
    // Only the beginning is compared, because the text after "error=" comes from the schedule
    // check. The next line makes sure that it is not empty.
    EXPECT_TRUE(warned[2].starts_with(expected[2])) << warned[2];
    EXPECT_GT(warned[2].size(), expected[2].size()) << "the schedule's own error is named";
    for (const auto* t : {&unusable, &orphan, &homeless}) {
        auto after = co_await f.reread(*t);
        EXPECT_EQ(after.status, TimerStatus::Cancelled) << t->message;
        EXPECT_FALSE(after.next_run_at) << t->message;
        // The run is counted for all three, including the two that store no event, so run_count is
        // not the number of events.
        EXPECT_EQ(after.run_count, 1) << t->message;
    }
    auto rows = co_await f.db.query("-- no parameters\nselect summary->>'message' as message from event order by id");
    CO_ASSERT(rows);
    std::vector<std::string> stored;
    for (const auto& row : *rows) stored.push_back(row.get<std::string>("message"));
    EXPECT_EQ(stored, (std::vector<std::string>{"unusable"})) << "only the unusable schedule still fires";
}

// A due timer with two of those faults at once is judged in the scheduler's order: the schedule first (its
// warning written, the run kept), then the owner, then the repository. An owner that cannot be loaded retires
// the timer with the owner's warning alone, whatever its repository or its schedule, and nothing fires.
CO_TEST_F(TimerTest, ATimerWithTwoFaultsIsRetiredByTheEarlierStep) {
    Fixture& f = fixture();
    auto alice = co_await f.user("alice");
    auto repo = co_await f.world.co_repo(alice, "twice");
    auto made = at("2026-06-01T09:00:00Z");
    timer_ops::ScheduleInput at_ten{.run_at = at("2026-06-01T10:00:00Z")};
    timer_ops::ScheduleInput mondays{
        .time_of_day = pg::TimeOfDay{9h}, .days_of_week = std::vector<std::int16_t>{1}, .timezone = "Europe/Berlin"};
    const timer_ops::TimerScope in_repo(repo);
    // The three timers cover the three pairs of faults: owner and repository, schedule and owner,
    // schedule and repository.
    auto nobody_nowhere = co_await f.timer(alice, at_ten, made, "no owner, no repo", &in_repo);
    auto unusable_nobody = co_await f.timer(alice, mondays, made, "unusable, no owner");
    auto unusable_nowhere = co_await f.timer(alice, mondays, made, "unusable, no repo", &in_repo);
    // Each id stands in two lists. The statement still updates a timer once, so the expected
    // number of rows is three and not six.
    const std::vector<std::int64_t> unusable{unusable_nobody.id.value, unusable_nowhere.id.value},
        ownerless{nobody_nowhere.id.value, unusable_nobody.id.value}, homeless{nobody_nowhere.id.value, unusable_nowhere.id.value};
    auto spoiled = co_await f.spoil(unusable, ownerless, homeless);
    CO_ASSERT(spoiled == 3u);

    vtest::CapturedLog captured;
    auto ticked = co_await timer_scheduler::tick(f.state, at("2026-06-01T10:00:00Z"));
    EXPECT_TRUE(ticked) << (ticked ? "" : ticked.error().debug());
    // Grouped by timer because the order within one timer is what counts here; the order between
    // timers is left open.
    std::map<std::string, std::vector<std::string>> warned;  // by timer uuid, in the order written
    for (auto& line : captured.lines()) {
        if (!line.starts_with("warning ") || line.find("tail-event") != std::string::npos) continue;
        auto at_uuid = line.find(" timer_uuid=");
        CO_ASSERT(at_uuid != std::string::npos);
        // " timer_uuid=" has 12 characters and a uuid's text 36, so the key is the bare uuid. The
        // value is the warning's text before it, without the error that follows.
        warned[line.substr(at_uuid + 12, 36)].push_back(line.substr(0, at_uuid));
    }
    const std::string owner = "warning retiring timer whose owner could not be loaded",
                      place = "warning retiring timer whose repo could not be loaded",
                      schedule = "warning retiring timer with an unusable schedule";
    // The missing owner ends the handling, so the equally missing repository is not reported.
    EXPECT_EQ(warned[nobody_nowhere.uuid.to_string()], std::vector<std::string>{owner});
    // The broken schedule is noted first and by itself would let the run go ahead; the missing
    // owner then stops it. With the repository missing instead, the next check expects the same
    // pattern.
    EXPECT_EQ(warned[unusable_nobody.uuid.to_string()], (std::vector<std::string>{schedule, owner}));
    EXPECT_EQ(warned[unusable_nowhere.uuid.to_string()], (std::vector<std::string>{schedule, place}));
    // Indexing a map adds absent keys, so the three lookups account for three entries. A larger
    // number would mean a warning about some other timer.
    EXPECT_EQ(warned.size(), 3u);
    for (const auto* t : {&nobody_nowhere, &unusable_nobody, &unusable_nowhere}) {
        auto after = co_await f.reread(*t);
        EXPECT_EQ(after.status, TimerStatus::Cancelled) << t->message;
        EXPECT_EQ(after.run_count, 1) << t->message;
    }
    auto rows = co_await f.db.query("-- no parameters\nselect count(*)::bigint as n from event");
    CO_ASSERT(rows);
    // With an unusable schedule alone the due run is still stored as an event, as the test before
    // shows. Here an owner or a repository is missing as well, and that keeps the event from being
    // stored.
    EXPECT_EQ((*rows)[0].get<std::int64_t>("n"), 0) << "none of the three fires";
}

}  // namespace
