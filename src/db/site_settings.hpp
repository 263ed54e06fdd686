#pragma once
// The single row of site-wide switches and limits.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct SiteSettings {
    bool signups_enabled = true;
    bool signups_require_invite = false;
    bool rate_limits_enabled = false;
    std::string signup_invite_min_account_age;  // as stored, e.g. "1w"
    std::int32_t signup_invite_max_per_24h = 3;
    std::string signup_invite_creators;  // as stored: "staff" or "anyone"
    DateTime updated_at;
};

// Absent values keep the stored ones; nothing here is validated (the callers do that).
struct SiteSettingsUpdate {
    std::optional<bool> signups_enabled;
    std::optional<bool> signups_require_invite;
    std::optional<bool> rate_limits_enabled;
    std::optional<std::string> signup_invite_min_account_age;
    std::optional<std::int32_t> signup_invite_max_per_24h;
    std::optional<std::string> signup_invite_creators;
};

namespace site_settings {

template <class T>
using Task = boost::asio::awaitable<DbResult<T>>;

// A missing row is NotFound; it is never created again.
Task<SiteSettings> get(pg::Executor db);
// `updated_at` moves when at least one value is given, even an unchanged one, and never otherwise.
Task<SiteSettings> update(pg::Executor db, const SiteSettingsUpdate& changes);

bool is_valid_min_account_age(std::string_view text);

}  // namespace site_settings
}  // namespace models
