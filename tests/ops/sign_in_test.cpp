// Signing in with a password, called directly as the web form and Git's Basic credentials call it: which
// identifiers find an account, and the throttle per identifier and address, with a real limiter whose rule
// window outlasts the test: failures use it up, a full one refuses even the right password, successes give
// their count back, another address is not locked out, and a confirmation of one's own password shares it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "limits/rate_limiter.hpp"
#include "ops/rate_limit.hpp"
#include "ops/sign_in.hpp"
#include "cast_fixture.hpp"

namespace {

namespace subject = limits::subject;

enum class Outcome { SignedIn, Refused, NoAccountsName, Inactive, Throttled, Store };

// What an answer of the sign-in says, by its refusal's reason.
template <class T>
Outcome outcome(const ops::Result<T>& checked) {
    if (checked) return Outcome::SignedIn;
    if (checked.error().is(ops::OpError::Kind::Store)) return Outcome::Store;
    switch (checked.error().reason()) {
        case ops::Reason::SignInThrottled: return Outcome::Throttled;
        case ops::Reason::SignInRefused: return Outcome::Refused;
        case ops::Reason::SignInShape: return Outcome::NoAccountsName;
        case ops::Reason::SignInInactive: return Outcome::Inactive;
        default: return Outcome::Store;
    }
}

class SignInOpsTest : public ops_test::CastTest {
protected:
    void SetUp() override {
        CastTest::SetUp();
        if (HasFatalFailure()) return;
        dana_ = user("dana", {.email = "dana@example.org", .password = kPassword});
        user("gone", {.active = false, .password = kPassword});
    }

    static constexpr const char* kPassword = "correct horse";

    ops::Result<models::User> attempt(const std::string& identifier, const std::string& password, bool by_email = false,
                                      std::optional<subject::IpAddress> from = std::nullopt) {
        ops::sign_in::Attempt a;
        a.client = {limiter_ ? &*limiter_ : nullptr, from};
        a.identifier = identifier;
        a.password = password;
        a.by_email = by_email;
        return wait(ops::sign_in::check_password(state(), a));
    }

    // A limiter whose identifier rule allows `max` failures in a window longer than any test.
    void throttle(std::int32_t max) {
        must(wait(ops::rate_limit::create(
            state(), nullptr, chief_,
            {.scope = std::string("web:signin-identifier"), .max_requests = max, .window_seconds = 1'000'000'000})));
        limiter_.emplace(limits::RateLimiter::create(world().pool(), std::chrono::hours(1)));
    }

    models::User dana_;
    std::optional<limits::RateLimiter> limiter_;
};

TEST_F(SignInOpsTest, AnActiveAccountSignsInByItsUsernameOrAskedForByItsAddress) {
    struct Case {
        const char* what;
        std::string identifier;
        std::string password;
        bool by_email;
        Outcome outcome;
    } cases[] = {
        {"the username", "dana", kPassword, false, Outcome::SignedIn},
        {"the username in other letter case", "DANA", kPassword, false, Outcome::SignedIn},
        {"the address, asked for", "dana@example.org", kPassword, true, Outcome::SignedIn},
        {"the address, not asked for", "dana@example.org", kPassword, false, Outcome::NoAccountsName},
        {"a wrong password", "dana", "wrong horse", false, Outcome::Refused},
        {"no such account", "dan", kPassword, false, Outcome::Refused},
        {"no such address", "dan@example.org", kPassword, true, Outcome::Refused},
        // The account's state is judged before its password.
        {"a deactivated account", "gone", kPassword, false, Outcome::Inactive},
        {"a deactivated account, a wrong password", "gone", "wrong horse", false, Outcome::Inactive},
        {"a deactivated account by its address", "GONE@example.com", "wrong horse", true, Outcome::Inactive},
        {"not a username's shape", "dana!", kPassword, false, Outcome::NoAccountsName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto checked = attempt(c.identifier, c.password, c.by_email);
        EXPECT_EQ(outcome(checked), c.outcome);
        if (checked) { EXPECT_EQ(checked->id, dana_.id); }
    }
}

TEST_F(SignInOpsTest, FailuresFillTheIdentifiersThrottleAtOneAddressOnly) {
    throttle(3);
    const auto here = subject::IpAddress::v4(203, 0, 113, 5);
    const auto elsewhere = subject::IpAddress::v4(198, 51, 100, 7);
    // Successes give their count back: three of them between two failures leave room for a third failure.
    EXPECT_EQ(outcome(attempt("dana", "wrong", false, here)), Outcome::Refused);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(outcome(attempt("dana", kPassword, false, here)), Outcome::SignedIn);
    EXPECT_EQ(outcome(attempt("Dana", "wrong", false, here)), Outcome::Refused) << "letter case names the same identifier";
    EXPECT_EQ(outcome(attempt("dana", "wrong", false, here)), Outcome::Refused);

    auto full = attempt("dana", kPassword, false, here);
    ASSERT_EQ(outcome(full), Outcome::Throttled) << "the right password too, once the throttle is full";
    EXPECT_GE(full.error().retry_after().count(), 1);
    EXPECT_EQ(outcome(attempt("dana", kPassword, false, elsewhere)), Outcome::SignedIn) << "the owner elsewhere is not locked out";
    EXPECT_EQ(outcome(attempt("alice", "wrong", false, here)), Outcome::Refused) << "another identifier has its own count";
}

TEST_F(SignInOpsTest, ConfirmingOnesOwnPasswordSharesTheSignInThrottle) {
    throttle(2);
    const auto here = subject::IpAddress::v4(203, 0, 113, 9);
    const ops::sign_in::Client client{&*limiter_, here};
    EXPECT_EQ(outcome(wait(ops::sign_in::confirm_password(state(), client, dana_, kPassword))), Outcome::SignedIn);
    EXPECT_EQ(outcome(wait(ops::sign_in::confirm_password(state(), client, dana_, "wrong"))), Outcome::Refused);
    EXPECT_EQ(outcome(attempt("dana", "wrong", false, here)), Outcome::Refused);
    EXPECT_EQ(outcome(wait(ops::sign_in::confirm_password(state(), client, dana_, kPassword))), Outcome::Throttled);
    EXPECT_EQ(outcome(attempt("dana", kPassword, false, here)), Outcome::Throttled);
}

}  // namespace
