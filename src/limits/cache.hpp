#pragma once
// The rate-limit rules and the site switch, cached in memory for a configured lifetime (zero: read on every
// check). Copies share one cache. A failed load keeps what was there (at start: switch off, no rules), so a
// database outage never refuses an action.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "pg/pool.hpp"

namespace limits::cache {

struct CachedRule {
    std::string scope;
    std::int32_t max_requests = 0;
    std::int32_t window_seconds = 0;
    bool is_enabled = true;
};

struct CachedRateLimits {
    bool rate_limits_enabled = false;
    std::map<std::string, CachedRule, std::less<>> rules;  // disabled rules included
};

class SettingsCache {
public:
    explicit SettingsCache(std::chrono::nanoseconds lifetime);

    // A copy of the configuration, loaded first when the cache is stale; never fails.
    boost::asio::awaitable<CachedRateLimits> current(pg::Executor db) const;
    boost::asio::awaitable<models::DbResult<CachedRateLimits>> reload(pg::Executor db) const;
    // Makes the next check read the rules and the switch again. Called after a committed write of either,
    // so a changed rule governs the very next request; a load that began before the call does not count
    // as fresh.
    void invalidate() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::chrono::nanoseconds lifetime_;
};

}  // namespace limits::cache
