// The rate limiter against the real database: rules and the site switch, fixed windows counted by one
// statement, exempt addresses, failures that allow, the purge of ended windows, and token subjects.
#include <gtest/gtest.h>

#include "vtest/captured_log.hpp"

#include <string>
#include <vector>

#include "vtest/world.hpp"
#include "base/time.hpp"
#include "db/api_token.hpp"
#include "db/request_rate_limit.hpp"
#include "face/rate_limit_request.hpp"
#include "limits/rate_limiter.hpp"

namespace {

using limits::RateLimiter;
using limits::subject::IpAddress;
using limits::subject::RateLimitSubject;

// Each test sets up rules and the site switch by SQL, runs checks through a limiter and then
// compares the decisions with the rows left in request_rate_limit. A check is counted only when
// the switch is on and the key has an enabled rule, so most tests call switch_on() and rule()
// before the checks that should count. The helpers default to a cache lifetime of zero, which
// makes SQL changes visible at the next check; the cache tests pass longer lifetimes to show when
// a change stays unseen. Tallies live in the database and not in the limiter, so separate limiters
// in one test add to the same counters. The last test needs no database and covers the window
// arithmetic alone.
class RateLimiterTest : public vtest::WorldTest {
protected:
    // Updates the existing settings row in place. A limiter that has already cached its
    // configuration does not see this until it reloads.
    void switch_on() { exec("update site_settings set rate_limits_enabled = true where id = 1"); }
    // With enabled set to false the row exists but limits nothing, which lets a test tell a
    // disabled rule from an absent one.
    void rule(const std::string& scope, int max, int window, bool enabled = true) {
        exec("insert into rate_limit_setting (scope, max_requests, window_seconds, is_enabled) values ('" + scope + "', " +
             std::to_string(max) + ", " + std::to_string(window) + ", " + (enabled ? "true" : "false") + ")");
    }
    // Counts rows, not requests: one row holds the tally for a scope, subject and window, so three
    // admitted requests of one user still give 1.
    std::int64_t counter_rows() { return count("select count(*)::bigint as n from request_rate_limit"); }
    // Lifetime zero reloads the configuration on every check, so a rule inserted between two
    // checks already governs the second.
    RateLimiter limiter(std::chrono::nanoseconds lifetime = std::chrono::seconds(0)) {
        return RateLimiter::create(world().pool(), lifetime);
    }
    limits::RateLimitDecision check(const RateLimiter& l, const std::string& key, const RateLimitSubject& s) {
        std::vector<std::string> keys{key};
        return wait(l.check(keys, s));
    }
    // The UUID is fixed, so every call gives the same subject and repeated checks in a test land
    // on one counter.
    RateLimitSubject someone() {
        return RateLimitSubject::user(models::UserUuid{*base::uuid::parse("0102a3b4-c5d6-e7f8-0910-111213141516")});
    }
};

TEST_F(RateLimiterTest, TwentyParallelChecksAgainstALimitOfThreeAdmitExactlyThree) {
    switch_on();
    rule("api:ping-user", 3, 86400);
    auto l = limiter();
    auto subject = someone();
    // The clock is read before the first check and after the last, because the exact moment of
    // each decision is unknown. The two readings bound the retry time a refusal may report.
    auto before = base::time::now();
    std::vector<Pending<limits::RateLimitDecision>> checks;
    for (int i = 0; i < 20; ++i) {
        std::vector<std::string> keys{"api:ping-user"};
        // All twenty are spawned before any is settled, so they compete for the same counter row.
        // A separate read and write of the tally could admit more than three here.
        checks.push_back(spawn(l.check(keys, subject)));
    }
    std::vector<limits::RateLimitDecision> decisions;
    for (auto& c : checks) decisions.push_back(settle(c));
    auto after = base::time::now();

    int allowed = 0;
    auto end = limits::window_start(86400, before) + std::chrono::seconds(86400);
    // A check made at the first reading would have the most time left in the day's window, one
    // made at the second the least. If 5000 seconds remain before and 4998 after, each refusal
    // must report between 4998 and 5000.
    auto longest = std::chrono::duration_cast<std::chrono::seconds>(end - before).count();
    auto shortest = std::chrono::duration_cast<std::chrono::seconds>(end - after).count();
    for (const auto& d : decisions) {
        if (d.allowed) {
            ++allowed;
            continue;
        }
        EXPECT_EQ(d.scope, "api:ping-user");
        // The lower limit of 1 matches the limiter, which does not tell a caller to retry after 0
        // seconds even when less than a second remains.
        EXPECT_GE(d.retry_after, static_cast<std::uint64_t>(std::max<std::int64_t>(shortest, 1)));
        EXPECT_LE(d.retry_after, static_cast<std::uint64_t>(std::max<std::int64_t>(longest, 1)));
    }
    EXPECT_EQ(allowed, 3);
    // The stored tally stops at the limit: the seventeen refused checks leave it at 3 instead of
    // raising it to 20.
    EXPECT_EQ(count("select count::bigint as n from request_rate_limit where scope = 'api:ping-user'"), 3);
    EXPECT_EQ(counter_rows(), 1);
}

TEST_F(RateLimiterTest, NothingIsCountedWithoutAnApplicableRule) {
    rule("api:ping-user", 1, 60);
    rule("api:off", 1, 60, false);
    auto l = limiter();
    // Switch off: allowed, no row, even with an enabled rule.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(check(l, "api:ping-user", someone()).allowed);
    EXPECT_EQ(counter_rows(), 0);

    switch_on();
    // Three passes against a limit of 1 would show a refusal if the disabled rule were applied;
    // the unknown key has no rule row at all.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(check(l, "api:off", someone()).allowed);
        EXPECT_TRUE(check(l, "api:unknown", someone()).allowed);
    }
    // An empty key list is allowed even with the switch on, since there is no rule to refuse it.
    std::vector<std::string> none;
    EXPECT_TRUE(wait(l.check(none, someone())).allowed);
    EXPECT_EQ(counter_rows(), 0);
}

TEST_F(RateLimiterTest, PrivateAndLoopbackAddressesAreExemptUsersNever) {
    switch_on();
    rule("api:ping-user", 1, 3600);
    auto l = limiter();
    for (const char* exempt : {"10.1.2.3", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.0.1", "::1"}) {
        auto s = RateLimitSubject::anonymous(*IpAddress::parse(exempt));
        EXPECT_TRUE(check(l, "api:ping-user", s).allowed) << exempt;
        EXPECT_TRUE(check(l, "api:ping-user", s).allowed) << exempt;
    }
    EXPECT_EQ(counter_rows(), 0);
    const char* counted[] = {"172.15.0.1", "172.32.0.1", "169.254.1.1", "100.64.0.1", "11.0.0.1", "fd00::1", "fe80::1", "::ffff:127.0.0.1"};
    for (const char* a : counted) {
        auto s = RateLimitSubject::anonymous(*IpAddress::parse(a));
        EXPECT_TRUE(check(l, "api:ping-user", s).allowed) << a;
        EXPECT_FALSE(check(l, "api:ping-user", s).allowed) << a;
    }
    // One row per address shows that each has its own counter; a shared one would have refused the
    // second address on its first check.
    EXPECT_EQ(counter_rows(), static_cast<std::int64_t>(std::size(counted)));
    // A user counts wherever the request comes from.
    EXPECT_TRUE(check(l, "api:ping-user", someone()).allowed);
    EXPECT_FALSE(check(l, "api:ping-user", someone()).allowed);
}

TEST_F(RateLimiterTest, TheFirstRefusingKeyDecidesAndOthersStillCount) {
    switch_on();
    rule("a", 5, 3600);
    rule("b", 1, 3600);
    rule("z", 1, 3600);
    rule("c", 1, 3600);
    struct Case {
        std::vector<std::string> keys;
        std::string refused;
    };
    const Case cases[] = {
        {{"a", "b"}, "b"},
        // Two keys that both refuse: the first in the caller's order is told, whatever the names' own order.
        {{"z", "c"}, "z"},
    };
    auto l = limiter();
    for (const auto& c : cases) {
        // The first check uses up the limit of 1 on b, or on both z and c, so the second must be
        // refused. The two cases share no key and so do not disturb each other.
        EXPECT_TRUE(wait(l.check(c.keys, someone())).allowed) << c.refused;
        auto refused = wait(l.check(c.keys, someone()));
        EXPECT_FALSE(refused.allowed) << c.refused;
        EXPECT_EQ(refused.scope, c.refused);
    }
    // Key a was admitted in both checks and reaches 2, although the second request as a whole was
    // refused because of b. The refusing key itself stays at 1.
    EXPECT_EQ(count("select count::bigint as n from request_rate_limit where scope = 'a'"), 2);
    EXPECT_EQ(count("select count::bigint as n from request_rate_limit where scope = 'b'"), 1);
}

TEST_F(RateLimiterTest, RuleCacheLifetime) {
    switch_on();
    auto cached = limiter(std::chrono::hours(1));
    auto fresh = limiter();
    // The configuration loaded here is kept for an hour, so the rule added next stays unknown to
    // this limiter.
    EXPECT_TRUE(check(cached, "k", someone()).allowed);  // loads: no rules yet
    rule("k", 1, 3600);
    EXPECT_TRUE(check(fresh, "k", someone()).allowed);
    EXPECT_FALSE(check(fresh, "k", someone()).allowed) << "lifetime 0 reads the new rule at once";
    EXPECT_TRUE(check(cached, "k", someone()).allowed) << "the cached configuration has no rule for k";

    // Once the lifetime has passed, the next check loads again and the new rule counts.
    auto brief = limiter(std::chrono::milliseconds(50));
    EXPECT_TRUE(check(brief, "later", someone()).allowed);
    rule("later", 1, 3600);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The row is looked for before each check, so the loop ends right after the first counted
    // request. That request uses up the limit of 1, and the check after the loop must be refused.
    // The deadline keeps a cache that never reloads from hanging the test.
    while (count("select count(*)::bigint as n from request_rate_limit where scope = 'later'") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(check(brief, "later", someone()).allowed);
    }
    EXPECT_FALSE(check(brief, "later", someone()).allowed);
}

TEST_F(RateLimiterTest, ChangedRulesGovernTheNextCheckOfACachedLimiter) {
    auto cached = limiter(std::chrono::hours(1));
    EXPECT_TRUE(check(cached, "k", someone()).allowed);  // loads: switch off, no rules
    switch_on();
    rule("k", 1, 3600);
    EXPECT_TRUE(check(cached, "k", someone()).allowed) << "still the cached configuration";
    // Drops the cached configuration without waiting for the hour to pass; the next check reads
    // both the switch and the rule.
    cached.rules_changed();
    EXPECT_TRUE(check(cached, "k", someone()).allowed) << "the first request under the new rule";
    EXPECT_FALSE(check(cached, "k", someone()).allowed) << "the rule is read after the change";

    exec("update rate_limit_setting set is_enabled = false where scope = 'k'");
    EXPECT_FALSE(check(cached, "k", someone()).allowed) << "cached again after the reload";
    cached.rules_changed();
    // The tally for k is still at its limit of 1, but a key without an enabled rule is not
    // compared with it.
    EXPECT_TRUE(check(cached, "k", someone()).allowed) << "a disabled rule lifts the limit";

    // Copies share one cache, so the limiter a handler takes from its request invalidates the process's own.
    exec("update rate_limit_setting set is_enabled = true where scope = 'k'");
    auto copy = cached;
    copy.rules_changed();
    // Without the shared cache this limiter would still hold the disabled rule and allow the
    // request. With it the enabled rule is read again and meets the tally of 1 left in the hour's
    // window.
    EXPECT_FALSE(check(cached, "k", someone()).allowed);
}

TEST_F(RateLimiterTest, DatabaseFailuresAllowTheAction) {
    switch_on();
    rule("k", 1, 3600);
    auto l = limiter();
    EXPECT_TRUE(check(l, "k", someone()).allowed);
    EXPECT_FALSE(check(l, "k", someone()).allowed);
    // Each failure is one error line in the store's words: a reload on every check while it fails, the count
    // once it fails.
    vtest::CapturedLog captured;
    // Keeps only error and warning lines. The captured lines accumulate over the test, so each
    // later call returns the earlier failures as well and the expected sizes grow from 1 to 3 to
    // 4.
    const auto told = [&captured] {
        std::vector<std::string> out;
        for (auto& line : captured.lines())
            if (line.starts_with("error ") || line.starts_with("warning ")) out.push_back(std::move(line));
        return out;
    };
    const std::string reload_failed = "error failed to load rate limit settings: not found";
    // The settings row gone: every reload fails and the last loaded configuration stays in use.
    exec("delete from site_settings");
    // Only the reload fails here. The rule loaded earlier still applies and the counter table
    // still works, so the tally of 1 refuses.
    EXPECT_FALSE(check(l, "k", someone()).allowed);
    EXPECT_EQ(told(), std::vector<std::string>{reload_failed});
    // The counter statement failing: logged and allowed.
    exec("alter table request_rate_limit rename to request_rate_limit_gone");
    EXPECT_TRUE(check(l, "k", someone()).allowed);
    auto lines = told();
    // This check adds two lines to the first one: the failed reload, then the failed count. The
    // size is asserted so that the indexing below stays in range.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], reload_failed);
    EXPECT_TRUE(lines[2].starts_with("error rate limit check failed: ")) << lines[2];
    EXPECT_NE(lines[2].find("request_rate_limit"), std::string::npos) << lines[2];
    // A fresh limiter that never loaded starts with the switch off: its failed load is told, nothing is counted.
    EXPECT_TRUE(check(limiter(), "k", someone()).allowed);
    lines = told();
    // Only one line is added: with the switch off the limiter does not reach the renamed counter
    // table, so no count failure is logged.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], reload_failed);
}

TEST_F(RateLimiterTest, EndedWindowsArePurged) {
    rule("short", 5, 60);
    // With a 60 second rule the row from two minutes ago has ended and the one of the current
    // minute has not. The third row is just as recent, but its scope has no rule to give the
    // window a length, and it is purged as well.
    exec(R"sql(
        insert into request_rate_limit (scope, subject, window_started_at, count) values
          ('short', '\x01', date_trunc('minute', now()) - interval '2 minutes', 3),
          ('short', '\x01', date_trunc('minute', now()), 1),
          ('no-rule', '\x01', date_trunc('minute', now()), 1))sql");
    auto purged = wait(models::request_rate_limit::purge_ended_windows(db()));
    ASSERT_TRUE(purged);
    EXPECT_EQ(*purged, 2u);
    EXPECT_EQ(count("select count(*)::bigint as n from request_rate_limit where scope = 'short' "
                    "and window_started_at = date_trunc('minute', now())"),
              1);
    EXPECT_EQ(counter_rows(), 1);
}

TEST(WindowArithmetic, EpochAlignedWindowsAndRetryTimes) {
    using namespace std::chrono;
    const std::int64_t minute = 1'699'999'980;                  // a whole minute since the epoch
    pg::Timestamp t(seconds(minute + 40) + milliseconds(700));  // 40.7 s into it
    // The start is the time rounded down to a multiple of the window length since the epoch: 40.7
    // s into the minute gives the minute, and 1699999200 is 472222 whole hours.
    EXPECT_EQ(limits::window_start(60, t), pg::Timestamp(seconds(minute)));
    EXPECT_EQ(limits::window_start(3600, t), pg::Timestamp(seconds(1'699'999'200)));
    auto start = limits::window_start(60, t);
    // 60 - 40.7 leaves 19.3 seconds, cut to 19. Below, half a second left and a window already
    // over by a second are both raised to 1.
    EXPECT_EQ(limits::retry_after_seconds(start, 60, t), 19u);
    EXPECT_EQ(limits::retry_after_seconds(start, 60, start + milliseconds(59'500)), 1u);
    EXPECT_EQ(limits::retry_after_seconds(start, 60, start + seconds(61)), 1u);
    EXPECT_EQ(limits::retry_after_seconds(start, 60, start), 60u);
}

}  // namespace
