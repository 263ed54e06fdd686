// Site settings and rate-limit rules against the real database.
#include "db/rate_limit_setting.hpp"
#include "db/site_settings.hpp"
#include "vtest/world.hpp"

using boost::asio::awaitable;
using models::DbError;
namespace settings = models::site_settings;

namespace {

using SiteSettingsStore = vtest::WorldTest;

// The steps build on each other's stored values, and the deletion of the settings row has to come
// last because nothing afterwards could read it.
TEST_F(SiteSettingsStore, FreshRowPartialUpdatesAndMissingRow) {
    wait([](pg::Executor db) -> awaitable<void> {
        CO_MUST(fresh, settings::get(db));
        EXPECT_TRUE(fresh.signups_enabled);
        EXPECT_FALSE(fresh.signups_require_invite);
        EXPECT_FALSE(fresh.rate_limits_enabled);
        EXPECT_EQ(fresh.signup_invite_min_account_age, "1w");
        EXPECT_EQ(fresh.signup_invite_max_per_24h, 3);
        EXPECT_EQ(fresh.signup_invite_creators, "staff");

        // An update with no field set writes nothing, so even updated_at keeps its value.
        models::SiteSettingsUpdate none;
        CO_MUST(same, settings::update(db, none));
        EXPECT_EQ(same.updated_at, fresh.updated_at);

        models::SiteSettingsUpdate unchanged_value;
        // What counts is that a field is set, not that its value differs: writing true over true
        // still moves updated_at forward.
        unchanged_value.signups_enabled = true;
        CO_MUST(touched, settings::update(db, unchanged_value));
        EXPECT_GT(touched.updated_at, fresh.updated_at);
        EXPECT_TRUE(touched.signups_enabled);

        models::SiteSettingsUpdate only_rates;
        // Fields left unset keep their stored values, so a caller can change one setting without
        // reading the others first.
        only_rates.rate_limits_enabled = true;
        CO_MUST(rates, settings::update(db, only_rates));
        EXPECT_TRUE(rates.rate_limits_enabled);
        EXPECT_EQ(rates.signup_invite_min_account_age, "1w");
        EXPECT_EQ(rates.signup_invite_creators, "staff");

        // The store keeps these values as given, without a range or word check. A caller that
        // wants limits must check before calling update().
        models::SiteSettingsUpdate odd;
        odd.signup_invite_max_per_24h = -1;
        odd.signup_invite_creators = "";
        CO_MUST(stored, settings::update(db, odd));
        EXPECT_EQ(stored.signup_invite_max_per_24h, -1);
        EXPECT_EQ(stored.signup_invite_creators, "");
        EXPECT_TRUE(stored.rate_limits_enabled);

        CO_MUST(removed, db.execute("-- no parameters\ndelete from site_settings"));
        auto missing = co_await settings::get(db);
        CO_ASSERT(!missing);
        EXPECT_EQ(missing.error().kind(), DbError::Kind::NotFound);
        // update() does not create the row when it is absent; it fails with NotFound just as get()
        // does.
        auto missing_update = co_await settings::update(db, only_rates);
        CO_ASSERT(!missing_update);
        EXPECT_EQ(missing_update.error().kind(), DbError::Kind::NotFound);
    }(db()));
    EXPECT_TRUE(settings::is_valid_min_account_age("3mo"));
    // The unit is case-sensitive: "1w" is the stored default, but "1W" is refused.
    EXPECT_FALSE(settings::is_valid_min_account_age("1W"));
}

CO_TEST_F(SiteSettingsStore, RateLimitRulesAreFoundWhetherEnabledOrNot) {
    pg::Executor db = world().db();
    // The rule is inserted as disabled on purpose, since a lookup that filtered on is_enabled
    // would miss it.
    CO_MUST(rule, db.query_one("-- no parameters\ninsert into rate_limit_setting (scope, max_requests, "
                               "window_seconds, is_enabled) values ('api.write', 10, 60, false) returning uuid"));
    auto uuid = rule.get<pg::Uuid>("uuid");
    CO_MUST(found, models::rate_limit_setting::find_by_uuid(db, uuid));
    EXPECT_EQ(found.scope, "api.write");
    EXPECT_EQ(found.max_requests, 10);
    EXPECT_EQ(found.window_seconds, 60);
    EXPECT_FALSE(found.is_enabled);
    // A new random uuid stands for a rule that does not exist.
    auto other = *base::uuid::new_v4();
    auto missing = co_await models::rate_limit_setting::find_by_uuid(db, other);
    CO_ASSERT(!missing);
    EXPECT_EQ(missing.error().kind(), DbError::Kind::NotFound);
}

}  // namespace
