/*
 * Counts actions per subject in database windows and turns the result into an allow or a refusal.
 * Both checks take the same path: fetch the cached configuration, gather the rules that apply as
 * parallel lists, increment them in one call, then look for a scope missing from the admitted
 * ones. Errors while counting or purging are logged and refuse nothing. Copies of a limiter hold
 * one shared block, so an invalidated cache or a purge just run counts for all of them.
 */
#include "limits/rate_limiter.hpp"

#include <algorithm>
#include <atomic>

#include "base/time.hpp"
#include "db/request_rate_limit.hpp"
#include "base/log.hpp"

namespace limits {

namespace {

// Purges run at most this often per process, from a check that counted.
constexpr std::chrono::seconds kPurgeEvery{60};

// Floors instead of truncating toward zero, so half a second before the epoch is second -1, not 0,
// and windows stay aligned there too.
std::int64_t unix_seconds(pg::Timestamp t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

}  // namespace

struct RateLimiter::Shared {
    Shared(std::shared_ptr<pg::Pool> p, std::chrono::nanoseconds lifetime, std::vector<subject::IpAddress> proxies)
        : pool(std::move(p)), settings(lifetime), trusted_proxies(std::move(proxies)) {}
    std::shared_ptr<pg::Pool> pool;
    cache::SettingsCache settings;
    std::unique_ptr<subject::ApiTokenCache> tokens = std::make_unique<subject::ApiTokenCache>();
    std::vector<subject::IpAddress> trusted_proxies;
    std::atomic<std::int64_t> last_purge{0};  // steady-clock seconds
};

RateLimiter RateLimiter::create(std::shared_ptr<pg::Pool> pool, std::chrono::nanoseconds cache_lifetime,
                                std::vector<subject::IpAddress> trusted_proxies) {
    // The shared block is set only here; a default-constructed limiter holds a null pointer, which
    // the other methods dereference.
    RateLimiter r;
    r.shared_ = std::make_shared<Shared>(std::move(pool), cache_lifetime, std::move(trusted_proxies));
    return r;
}

// Reads nothing itself: it marks the cache stale, and the next check pays for the reload.
void RateLimiter::rules_changed() const { shared_->settings.invalidate(); }

// This and the next two return references into the shared block, valid only while some copy of the
// limiter lives.
subject::ApiTokenCache& RateLimiter::token_cache() const { return *shared_->tokens; }
const std::vector<subject::IpAddress>& RateLimiter::trusted_proxies() const { return shared_->trusted_proxies; }
const std::shared_ptr<pg::Pool>& RateLimiter::pool() const { return shared_->pool; }

pg::Timestamp window_start(std::int32_t window_seconds, pg::Timestamp now) {
    std::int64_t t = unix_seconds(now);
    // A zero or negative length counts as one second, which keeps the modulo below from dividing
    // by zero.
    std::int64_t w = window_seconds > 0 ? window_seconds : 1;
    // With t = 1000 and w = 900 the remainder is 100 and the window starts at 900. The second
    // modulo keeps the remainder non-negative before the epoch: t = -100 gives 800, so the start
    // is -900.
    std::int64_t start = t - ((t % w) + w) % w;
    return pg::Timestamp(std::chrono::seconds(start));
}

pg::Timestamp window_start(std::int32_t window_seconds) { return window_start(window_seconds, base::time::now()); }

std::uint64_t retry_after_seconds(pg::Timestamp start, std::int32_t window_seconds, pg::Timestamp now) {
    pg::Timestamp end = start + std::chrono::seconds(window_seconds);
    // A window from 900 of length 900 ends at 1800: at 1000 the answer is 800, at 1799.5 the
    // truncated 0 is raised to 1, and from 1800 on it is 1.
    if (end <= now) return 1;
    auto left = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
    return left < 1 ? 1 : static_cast<std::uint64_t>(left);
}

std::uint64_t retry_after_seconds(pg::Timestamp start, std::int32_t window_seconds) {
    return retry_after_seconds(start, window_seconds, base::time::now());
}

bool is_exempt_address(const subject::IpAddress& a) {
    if (a.v6) {
        for (int i = 0; i < 15; ++i) {
            if (a.bytes[i] != 0) return false;
        }
        return a.bytes[15] == 1;
    }
    std::uint8_t b0 = a.bytes[0], b1 = a.bytes[1];
    return b0 == 10 || b0 == 127 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168);
}

namespace {

// Parallel lists: index i describes the same rule in all four. The lengths are kept beside the
// starts to work out the retry time after a refusal.
struct Counting {
    std::vector<std::string> scopes;
    std::vector<std::int32_t> maxima;
    std::vector<pg::Timestamp> starts;
    std::vector<std::int32_t> windows;
};

// The numbers each standing rule counts under now: its stored enabled rule's, else its own.
Counting standing_counting(const std::vector<StandingRule>& rules, const cache::CachedRateLimits& config) {
    Counting c;
    for (const auto& rule : rules) {
        std::int32_t max = rule.max_requests, window = rule.window_seconds;
        // For the rule of 30 per 900 seconds, a stored enabled row of 5 per 60 makes it 5 per 60,
        // while a disabled row leaves 30 per 900. The map's transparent comparison takes the
        // string_view key without building a string.
        if (auto it = config.rules.find(rule.key); it != config.rules.end() && it->second.is_enabled) {
            max = it->second.max_requests;
            window = it->second.window_seconds;
        }
        c.scopes.emplace_back(rule.key);
        c.maxima.push_back(max);
        c.starts.push_back(window_start(window));
        c.windows.push_back(window);
    }
    return c;
}

// Covers every standing rule, not just those of the check that set off the purge.
void standing_purge_lists(std::vector<std::string>& keys, std::vector<std::int32_t>& windows) {
    for (const auto& rule : kStandingRules) {
        keys.emplace_back(rule.key);
        windows.push_back(rule.window_seconds);
    }
}

}  // namespace

boost::asio::awaitable<void> RateLimiter::purge_if_due(pg::Executor db) const {
    std::int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::int64_t last = shared_->last_purge.load();
    // When several checks find the purge due at once, the exchange lets one through and the rest
    // return. The time is claimed before the purge runs, so a failed one is not retried until
    // another 60 seconds have passed.
    if (now_s - last < kPurgeEvery.count() || !shared_->last_purge.compare_exchange_strong(last, now_s)) co_return;
    std::vector<std::string> standing_keys;
    std::vector<std::int32_t> standing_windows;
    standing_purge_lists(standing_keys, standing_windows);
    auto purged = co_await models::request_rate_limit::purge_ended_windows(db, standing_keys, standing_windows);
    if (!purged) VOSKARN_WARN("rate limit purge failed: {}", purged.error().message());
}

boost::asio::awaitable<RateLimitDecision> RateLimiter::check_standing(std::vector<StandingRule> rules,
                                                                      subject::RateLimitSubject subject) const {
    pg::Executor db(shared_->pool);
    cache::CachedRateLimits config = co_await shared_->settings.current(db);
    const Counting c = standing_counting(rules, config);
    // Each rule adds an entry, stored or not, so this is empty only when the caller passed no
    // rules.
    if (c.scopes.empty()) co_return RateLimitDecision::allow();
    auto counted = co_await models::request_rate_limit::increment(db, c.scopes, c.maxima, c.starts, subject.key_bytes());
    if (!counted) {
        VOSKARN_ERROR("rate limit check failed: {}", counted.error().message());
        co_return RateLimitDecision::allow();
    }
    co_await purge_if_due(db);
    for (std::size_t i = 0; i < c.scopes.size(); ++i) {
        // The increment returns the scopes it admitted, so a scope absent from them was refused.
        // The walk follows the caller's order: if both sign-in rules refuse, the one passed first
        // is named.
        if (std::find(counted->begin(), counted->end(), c.scopes[i]) != counted->end()) continue;
        std::uint64_t retry = retry_after_seconds(c.starts[i], c.windows[i]);
        VOSKARN_DEBUG("rate limit exceeded scope={} subject_kind={} retry_after={}", c.scopes[i], subject.kind_debug(), retry);
        co_return RateLimitDecision::limited(c.scopes[i], retry);
    }
    co_return RateLimitDecision::allow();
}

// Pass the same rules and subject as to `check_standing`, since scope, window start and subject
// key pick the count to lower. A failure is only logged, and the count then stays.
boost::asio::awaitable<void> RateLimiter::take_back(std::vector<StandingRule> rules, subject::RateLimitSubject subject) const {
    pg::Executor db(shared_->pool);
    cache::CachedRateLimits config = co_await shared_->settings.current(db);
    const Counting c = standing_counting(rules, config);
    if (c.scopes.empty()) co_return;
    auto taken = co_await models::request_rate_limit::take_back(db, c.scopes, c.starts, subject.key_bytes());
    if (!taken) VOSKARN_ERROR("rate limit take-back failed: {}", taken.error().message());
}

boost::asio::awaitable<RateLimitDecision> RateLimiter::check(std::vector<std::string> keys, subject::RateLimitSubject subject) const {
    pg::Executor db(shared_->pool);
    cache::CachedRateLimits config = co_await shared_->settings.current(db);
    // Leaves before the increment, so nothing is counted while the switch is off. The same happens
    // if no configuration has ever loaded, as the switch defaults to off.
    if (!config.rate_limits_enabled) co_return RateLimitDecision::allow();
    // Only a subject that carries an address can be exempt; one without goes on to be counted.
    if (subject.address() && is_exempt_address(*subject.address())) co_return RateLimitDecision::allow();

    std::vector<std::string> scopes;
    std::vector<std::int32_t> maxima;
    std::vector<pg::Timestamp> starts;
    std::vector<std::int32_t> windows;
    for (const auto& key : keys) {
        auto it = config.rules.find(key);
        // A key with no stored rule, or a disabled one, is neither counted nor able to refuse.
        if (it == config.rules.end() || !it->second.is_enabled) continue;
        scopes.push_back(key);
        maxima.push_back(it->second.max_requests);
        starts.push_back(window_start(it->second.window_seconds));
        windows.push_back(it->second.window_seconds);
    }
    if (scopes.empty()) co_return RateLimitDecision::allow();

    auto counted = co_await models::request_rate_limit::increment(db, scopes, maxima, starts, subject.key_bytes());
    if (!counted) {
        VOSKARN_ERROR("rate limit check failed: {}", counted.error().message());
        co_return RateLimitDecision::allow();
    }

    co_await purge_if_due(db);

    // With keys a and b where only a was admitted, a is passed over and b decides, with the retry
    // time of its own window.
    for (std::size_t i = 0; i < scopes.size(); ++i) {
        bool admitted = false;
        for (const auto& c : *counted) {
            if (c == scopes[i]) {
                admitted = true;
                break;
            }
        }
        if (admitted) continue;
        std::uint64_t retry = retry_after_seconds(starts[i], windows[i]);
        VOSKARN_DEBUG("rate limit exceeded scope={} subject_kind={} retry_after={}", scopes[i], subject.kind_debug(), retry);
        co_return RateLimitDecision::limited(scopes[i], retry);
    }
    co_return RateLimitDecision::allow();
}

}  // namespace limits
