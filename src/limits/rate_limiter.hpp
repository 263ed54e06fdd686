#pragma once
// The rate limiter: counts one action of one subject in fixed windows aligned to the Unix epoch, under the
// rules of `rate_limit_setting` and the site switch, and refuses an action above its rule. It never fails a
// request: a database failure is logged and the action allowed. One limiter per process; copies share the
// pool, the rule cache, the API-token cache and the trusted proxy addresses.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "limits/cache.hpp"
#include "limits/subject.hpp"
#include "pg/pool.hpp"

namespace limits {

struct RateLimitDecision {
    bool allowed = true;
    std::string scope;              // the refusing rule's key
    std::uint64_t retry_after = 0;  // whole seconds until that rule's window ends, at least 1

    static RateLimitDecision allow() { return {}; }
    static RateLimitDecision limited(std::string scope, std::uint64_t retry_after) { return {false, std::move(scope), retry_after}; }
};

// A rule that holds whether or not the site's rate limits are on, and for every client address (private ones
// too): a stored enabled rule of the same key sets its numbers, nothing turns it off.
struct StandingRule {
    std::string_view key;
    std::int32_t max_requests;
    std::int32_t window_seconds;
};

// Failed password sign-ins per client address, and per identifier and address together, counted alike for the
// web's sign-in form and Git's Basic credentials (ops/sign_in.hpp): guessing one account's password is slowed
// from every address, yet its owner signing in from another address is never locked out.
inline constexpr StandingRule kSigninAddressRule{"web:signin", 30, 900};
inline constexpr StandingRule kSigninIdentifierRule{"web:signin-identifier", 10, 900};
inline constexpr StandingRule kStandingRules[] = {kSigninAddressRule, kSigninIdentifierRule};

class RateLimiter {
public:
    // `trusted_proxies` are the peers whose `x-forwarded-for` names the client; empty trusts no header.
    static RateLimiter create(std::shared_ptr<pg::Pool> pool, std::chrono::nanoseconds cache_lifetime,
                              std::vector<subject::IpAddress> trusted_proxies = {});

    // Counts the action under every key that has an enabled rule; the first key that refuses decides.
    boost::asio::awaitable<RateLimitDecision> check(std::vector<std::string> keys, subject::RateLimitSubject subject) const;

    // Counts the action under standing rules, whatever the site switch and the address; the first rule that
    // refuses decides.
    boost::asio::awaitable<RateLimitDecision> check_standing(std::vector<StandingRule> rules, subject::RateLimitSubject subject) const;
    // Takes back the count `check_standing` made for an action that turned out not to count (a sign-in that
    // succeeded), so that only failures use up a rule.
    boost::asio::awaitable<void> take_back(std::vector<StandingRule> rules, subject::RateLimitSubject subject) const;

    // The rules or the site switch changed: the next check reads them again.
    void rules_changed() const;

    subject::ApiTokenCache& token_cache() const;
    const std::vector<subject::IpAddress>& trusted_proxies() const;
    const std::shared_ptr<pg::Pool>& pool() const;

private:
    // Purges ended counter windows, at most once a minute per process.
    boost::asio::awaitable<void> purge_if_due(pg::Executor db) const;

    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The start of the current window of that length: whole Unix seconds t minus t modulo the length.
pg::Timestamp window_start(std::int32_t window_seconds);
pg::Timestamp window_start(std::int32_t window_seconds, pg::Timestamp now);
// Whole seconds from now to the window's end, truncated, at least 1.
std::uint64_t retry_after_seconds(pg::Timestamp window_start, std::int32_t window_seconds);
std::uint64_t retry_after_seconds(pg::Timestamp window_start, std::int32_t window_seconds, pg::Timestamp now);

// Client addresses never counted: IPv4 10/8, 127/8, 172.16/12, 192.168/16, and IPv6 ::1.
bool is_exempt_address(const subject::IpAddress& address);

}  // namespace limits
