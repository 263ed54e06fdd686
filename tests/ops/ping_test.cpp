// The ping and activity operations called directly, as every face calls them: whom a user may ping under the
// target's own rules, which accounts are not there to ping, and whose activity text a user sets.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/user.hpp"
#include "ops/ping.hpp"
#include "ops/user.hpp"
#include "cast_fixture.hpp"

namespace {

using ops::OpError;
using Kind = OpError::Kind;

// alice and boss share the team crew; boss takes pings from team-mates only (the default), olga takes none,
// chief takes anyone's; gone is deactivated.
class PingOpsTest : public ops_test::CastTest {
protected:
    void SetUp() override {
        CastTest::SetUp();
        if (HasFatalFailure()) return;
        user("gone", {.active = false});
        world().team("crew", {{boss_, models::TeamMemberRole::Owner}, {alice_, models::TeamMemberRole::Member}});
        must(wait(ops::user::update(state(), olga_, "olga", {.ping_mentions_enabled = false})));
        must(wait(ops::user::update(state(), chief_, "chief", {.ping_mentions_team_only = false})));
    }

    std::int64_t pings() { return count("select count(*)::bigint as n from event where summary->>'mention_kind' = 'ping'"); }
};

TEST_F(PingOpsTest, APingReachesWhomTheTargetsRulesAdmit) {
    struct Case {
        const char* what;
        const models::User* actor;
        std::string target;
        std::string body;
        std::optional<Kind> kind;  // none: sent
        const char* code;
    } cases[] = {
        {"no such account", &alice_, "ghost", "hi", Kind::NotFound, "not_found"},
        {"a deactivated account", &alice_, "gone", "hi", Kind::NotFound, "user"},
        {"someone who takes no pings", &alice_, "olga", "hi", Kind::Forbidden, "ping_mentions_disabled"},
        {"team-mates only, from outside", &olga_, "boss", "hi", Kind::Forbidden, "ping_mentions_team_only"},
        {"a body over its limit", &alice_, "chief", std::string(241, 'b'), Kind::Invalid, "body"},
        {"team-mates only, from a team-mate", &alice_, "boss", "hi", std::nullopt, ""},
        {"anyone's, from anyone", &olga_, "chief", std::string(240, 'b'), std::nullopt, ""},
    };
    std::int64_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sent += judged(wait(ops::ping::send(state(), *c.actor, c.target, c.body)), c.kind, c.code);
    }
    EXPECT_EQ(pings(), sent);
    EXPECT_EQ(count("select count(*)::bigint as n from event where summary->>'mention_kind' = 'ping'"
                    " and summary->>'mentioned_username' = 'boss'"),
              1);
}

TEST_F(PingOpsTest, ActivityIsTheUsersOwnOrStaffs) {
    auto set = [&](const models::User& actor, const std::string& username, const std::string& text) {
        return wait(ops::activity::update(state(), actor, username, text));
    };
    refused(set(olga_, "alice", "busy"), Kind::Forbidden, "staff_or_self");
    refused(set(alice_, "alice", std::string(1001, 'a')), Kind::Invalid, "invalid_activity");
    // The limit counts characters, not bytes.
    std::string wide;
    for (int i = 0; i < 1000; ++i) wide += "\xc3\xa9";
    ASSERT_TRUE(set(alice_, "alice", wide));
    auto by_staff = set(chief_, "alice", "on leave");
    ASSERT_TRUE(by_staff) << by_staff.error().debug();
    EXPECT_EQ(by_staff->activity, "on leave");
    refused(set(chief_, "ghost", "x"), Kind::NotFound, "not_found");
    EXPECT_EQ(must(wait(models::user::find_by_username(db(), "alice"))).activity, "on leave");
}

}  // namespace
