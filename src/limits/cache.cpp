#include "limits/cache.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "db/rate_limit_setting.hpp"
#include "db/site_settings.hpp"
#include "base/log.hpp"

namespace limits::cache {

using Clock = std::chrono::steady_clock;

// Two locks, always taken in this order (load time, then settings). Neither is held across a database
// statement.
struct SettingsCache::Shared {
    mutable std::shared_mutex settings_mu;
    CachedRateLimits settings;
    mutable std::shared_mutex loaded_mu;
    std::optional<Clock::time_point> loaded_at;
    // Bumped by invalidate(); a load that saw another generation at its start leaves loaded_at unset.
    std::uint64_t generation = 0;
};

SettingsCache::SettingsCache(std::chrono::nanoseconds lifetime) : shared_(std::make_shared<Shared>()), lifetime_(lifetime) {}

boost::asio::awaitable<models::DbResult<CachedRateLimits>> SettingsCache::reload(pg::Executor db) const {
    std::uint64_t started_in = 0;
    {
        std::shared_lock lock(shared_->loaded_mu);
        started_in = shared_->generation;
    }
    auto site = co_await models::site_settings::get(db);
    if (!site) co_return std::unexpected(std::move(site.error()));
    auto rules = co_await models::rate_limit_setting::list_all(db);
    if (!rules) co_return std::unexpected(std::move(rules.error()));
    CachedRateLimits fresh;
    fresh.rate_limits_enabled = site->rate_limits_enabled;
    for (auto& row : *rules) {
        std::string key = row.scope;
        fresh.rules.insert_or_assign(std::move(key),
                                     CachedRule{std::move(row.scope), row.max_requests, row.window_seconds, row.is_enabled});
    }
    {
        // A load that began before an invalidation may hold rows older than the write behind it: it answers
        // its caller but leaves the cache alone.
        std::unique_lock time_lock(shared_->loaded_mu);
        if (shared_->generation == started_in) {
            std::unique_lock settings_lock(shared_->settings_mu);
            shared_->settings = fresh;
            shared_->loaded_at = Clock::now();
        }
    }
    co_return fresh;
}

void SettingsCache::invalidate() const {
    std::unique_lock lock(shared_->loaded_mu);
    ++shared_->generation;
    shared_->loaded_at.reset();
}

boost::asio::awaitable<CachedRateLimits> SettingsCache::current(pg::Executor db) const {
    if (lifetime_ > std::chrono::nanoseconds::zero()) {
        std::shared_lock time_lock(shared_->loaded_mu);
        if (shared_->loaded_at) {
            auto now = Clock::now();
            auto elapsed = now > *shared_->loaded_at ? now - *shared_->loaded_at : Clock::duration::zero();
            if (elapsed < lifetime_) {
                std::shared_lock settings_lock(shared_->settings_mu);
                co_return shared_->settings;
            }
        }
    }
    auto loaded = co_await reload(db);
    if (loaded) co_return std::move(*loaded);
    VOSKARN_ERROR("failed to load rate limit settings: {}", loaded.error().message());
    std::shared_lock settings_lock(shared_->settings_mu);
    co_return shared_->settings;
}

}  // namespace limits::cache
