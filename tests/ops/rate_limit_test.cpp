// The rate-limit operations and the site settings called directly, as every face calls them, against a real
// limiter whose cache would otherwise keep what it read for an hour: a rule and the site switch take effect
// at the next check once written, every value is checked first, and only staff write either.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/uuid.hpp"
#include "db/site_settings.hpp"
#include "limits/rate_limiter.hpp"
#include "ops/rate_limit.hpp"
#include "ops/site_settings.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;
using Rule = ops::rate_limit::RuleInput;

// A window so long (about 31 years from the epoch's alignment) that no check below crosses into the next.
constexpr std::int32_t kLongWindow = 1'000'000'000;

// Each wrapper hands the operation the same limiter that allowed() asks, so a test can write
// through an operation and see at the next check whether that limiter took notice.
class RateLimitOpsTest : public ops_test::CastTest {
protected:
    void SetUp() override {
        CastTest::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // line the limiter would be built on a set-up that had failed.
        if (HasFatalFailure()) return;
        // The hour outlasts a test run, so a cached reading does not expire by itself midway: a
        // changed verdict has to come from the write.
        limiter_.emplace(limits::RateLimiter::create(world().pool(), std::chrono::hours(1)));
    }

    // Asking is not free: each allowed check counts as one of alice_'s requests in the rule's
    // window, so adding, dropping or moving a call changes the verdicts after it.
    bool allowed() { return wait(limiter_->check({"api:ping-user"}, limits::subject::RateLimitSubject::user(alice_.uuid))).allowed; }
    ops::Result<models::SiteSettings> settings(const models::User& actor, const models::SiteSettingsUpdate& changes) {
        return wait(ops::site_settings::update(state(), &*limiter_, actor, changes));
    }
    ops::Result<models::RateLimitSetting> create(const models::User& actor, const Rule& rule) {
        return wait(ops::rate_limit::create(state(), &*limiter_, actor, rule));
    }
    // Only the fields set in `rule` change; the scope, window and maximum left out keep their
    // stored values.
    ops::Result<models::RateLimitSetting> update(const models::User& actor, const pg::Uuid& uuid, const Rule& rule) {
        return wait(ops::rate_limit::update(state(), &*limiter_, actor, uuid, rule));
    }
    ops::Result<void> remove(const models::User& actor, const pg::Uuid& uuid) {
        return wait(ops::rate_limit::remove(state(), &*limiter_, actor, uuid));
    }
    // A well-formed id that no rule here has, so parsing it succeeds and an operation given it
    // gets as far as looking for the rule.
    static pg::Uuid nobody() { return *base::uuid::parse("00000000-0000-4000-8000-000000000000"); }

    // Optional because the limiter needs the pool, which is at hand only in SetUp; the wrappers
    // dereference it unchecked.
    std::optional<limits::RateLimiter> limiter_;
};

TEST_F(RateLimitOpsTest, RulesAndTheSiteSwitchTakeEffectAtTheNextCheck) {
    // This check fills the cache before anything is written. Without it the later checks could
    // read the store for the first time and prove nothing about a write reaching the limiter.
    ASSERT_TRUE(allowed()) << "nothing limits yet, and the limiter has read so";
    auto on = settings(chief_, {.rate_limits_enabled = true});
    ASSERT_TRUE(on) << on.error().debug();
    EXPECT_TRUE(on->rate_limits_enabled);
    EXPECT_TRUE(allowed()) << "switched on, but no rule yet";
    // The spaces around the scope must be trimmed before storing, or the rule would not match the
    // scope that allowed() checks.
    auto rule = create(chief_, {.scope = std::string(" api:ping-user "), .max_requests = 1, .window_seconds = kLongWindow});
    ASSERT_TRUE(rule) << rule.error().debug();
    EXPECT_EQ(rule->scope, "api:ping-user");
    // With a maximum of 1 this request uses up the window and the next is refused; the two checks
    // made before the rule existed do not count against it.
    EXPECT_TRUE(allowed());
    EXPECT_FALSE(allowed());

    // The count outlives a change of the rule. At 100 another request passes, making two in the
    // window, so going back to 1 refuses at once; a count reset by the update would let that check
    // through.
    ASSERT_TRUE(update(chief_, rule->uuid, {.max_requests = 100}));
    EXPECT_TRUE(allowed()) << "a higher maximum counts at once";
    ASSERT_TRUE(update(chief_, rule->uuid, {.max_requests = 1}));
    EXPECT_FALSE(allowed());
    ASSERT_TRUE(update(chief_, rule->uuid, {.is_enabled = false}));
    EXPECT_TRUE(allowed()) << "a disabled rule limits nothing";
    ASSERT_TRUE(update(chief_, rule->uuid, {.is_enabled = true}));
    EXPECT_FALSE(allowed());
    ASSERT_TRUE(settings(chief_, {.rate_limits_enabled = false}));
    EXPECT_TRUE(allowed()) << "switched off, nothing is limited";
    ASSERT_TRUE(settings(chief_, {.rate_limits_enabled = true}));
    EXPECT_FALSE(allowed());
    ASSERT_TRUE(remove(chief_, rule->uuid));
    EXPECT_TRUE(allowed()) << "a deleted rule limits nothing";
}

TEST_F(RateLimitOpsTest, OnlyStaffWriteRulesAndEveryValueIsChecked) {
    auto kept = create(chief_, {.scope = std::string("api:ping-user"), .max_requests = 5, .window_seconds = 60});
    ASSERT_TRUE(kept) << kept.error().debug();
    // Valid in every field, so its refusal can only come from who asks.
    const Rule whole{.scope = std::string("web:signin"), .max_requests = 5, .window_seconds = 60};
    // The operations run while the array is being filled, in the order listed, so all of them are
    // done before the loop looks at the first result.
    struct Case {
        const char* what;
        ops::Result<models::RateLimitSetting> result;
        Kind kind;
        const char* code;
    } cases[] = {
        {"not staff", create(olga_, whole), Kind::Forbidden, "staff_only"},
        {"no scope", create(chief_, {.max_requests = 5, .window_seconds = 60}), Kind::Invalid, "rate_limit_setting"},
        {"a blank scope", create(chief_, {.scope = std::string("  "), .max_requests = 5, .window_seconds = 60}), Kind::Invalid,
         "rate_limit_setting"},
        {"no requests", create(chief_, {.scope = std::string("a"), .max_requests = 0, .window_seconds = 60}), Kind::Invalid,
         "rate_limit_setting"},
        {"no window", create(chief_, {.scope = std::string("a"), .max_requests = 1}), Kind::Invalid, "rate_limit_setting"},
        {"a scope that has a rule", create(chief_, {.scope = std::string("api:ping-user"), .max_requests = 1, .window_seconds = 1}),
         Kind::Conflict, "constraint_violation"},
        {"a change by anyone but staff", update(olga_, kept->uuid, {.max_requests = 9}), Kind::Forbidden, "staff_only"},
        {"a change to no requests", update(chief_, kept->uuid, {.max_requests = 0}), Kind::Invalid, "rate_limit_setting"},
        {"a change of no rule", update(chief_, nobody(), {.max_requests = 9}), Kind::NotFound, "not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refused(c.result, c.kind, c.code);
    }
    // The rule exists, so this refusal is about the actor; the next names no rule but comes from
    // staff.
    refused(remove(olga_, kept->uuid), Kind::Forbidden, "staff_only");
    refused(remove(chief_, nobody()), Kind::NotFound, "not_found");
    // The refused changes asked for 9 and 0 and the duplicate for 1, so 5 shows that none of them
    // was written.
    auto stored = must(wait(ops::rate_limit::find(db(), kept->uuid)));
    EXPECT_EQ(stored.max_requests, 5);
    EXPECT_EQ(count("select count(*)::bigint as n from rate_limit_setting"), 1);
}

TEST_F(RateLimitOpsTest, SiteSettingsAreStaffsAndEachChoiceIsCheckedBeforeAnyWrite) {
    struct Case {
        const char* what;
        const models::User* actor;
        // Each set holds signups_enabled = false, which is valid by itself, so a bad value beside
        // it must stop the good one too.
        models::SiteSettingsUpdate changes;
        Kind kind;
        const char* code;
    } cases[] = {
        {"not staff", &olga_, {.signups_enabled = false}, Kind::Forbidden, "staff_only"},
        {"an account age off the list",
         &chief_,
         {.signups_enabled = false, .signup_invite_min_account_age = std::string("2d")},
         Kind::Invalid,
         "validation_error"},
        {"fewer than no invites", &chief_, {.signups_enabled = false, .signup_invite_max_per_24h = -1}, Kind::Invalid, "validation_error"},
        {"creators off the list",
         &chief_,
         {.signups_enabled = false, .signup_invite_creators = std::string("everyone")},
         Kind::Invalid,
         "validation_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refused(settings(*c.actor, c.changes), c.kind, c.code);
    }
    // Read from the store after all the refusals, so one write slipping through in any case would
    // show here.
    auto stored = must(wait(models::site_settings::get(db())));
    EXPECT_TRUE(stored.signups_enabled) << "a refused change writes none of its values";

    auto changed = settings(chief_, {.signups_require_invite = true, .signup_invite_min_account_age = std::string("1w")});
    ASSERT_TRUE(changed) << changed.error().debug();
    EXPECT_EQ(changed->signup_invite_min_account_age, "1w");
    EXPECT_TRUE(changed->signups_enabled) << "absent values stay";
    EXPECT_FALSE(wait(ops::site_settings::read_for_staff(db(), olga_)));
    // A separate read shows that the change was stored and not merely echoed in the update's
    // result.
    auto read = wait(ops::site_settings::read_for_staff(db(), chief_));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->signups_require_invite);
}

}  // namespace
