#pragma once
// Rate-limit rules: how many requests of one scope a subject may make per window.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/error.hpp"
#include "db/ids.hpp"
#include "pg/pool.hpp"

namespace models {

struct RateLimitSetting {
    std::int64_t id = 0;
    pg::Uuid uuid;
    std::string scope;
    std::int32_t max_requests = 0;
    std::int32_t window_seconds = 0;
    bool is_enabled = true;
    DateTime created_at;
    DateTime updated_at;
};

namespace rate_limit_setting {

// Enabled or not; a uuid that names no rule is NotFound.
boost::asio::awaitable<DbResult<RateLimitSetting>> find_by_uuid(pg::Executor db, const pg::Uuid& uuid);

// Every rule, enabled or not, ordered by scope.
boost::asio::awaitable<DbResult<std::vector<RateLimitSetting>>> list_all(pg::Executor db);

std::expected<RateLimitSetting, pg::Error> read_rate_limit_setting(const pg::Row& row);

}  // namespace rate_limit_setting
}  // namespace models
