#pragma once
// Rate-limit rules: how many requests of one scope a subject may make per window.
#include <string>
#include <string_view>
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
// One window of the rules in scope order.
boost::asio::awaitable<DbResult<std::vector<RateLimitSetting>>> list(pg::Executor db, std::int64_t limit, std::int64_t offset);

// A scope another rule has is Constraint "rate_limit_setting_scope_key"; a value at or below zero breaks the
// table's checks.
boost::asio::awaitable<DbResult<RateLimitSetting>> create(pg::Executor db, std::string_view scope, std::int32_t max_requests,
                                                          std::int32_t window_seconds, bool is_enabled);
// Writes all four values and moves updated_at; NotFound when the row is gone.
boost::asio::awaitable<DbResult<RateLimitSetting>> update(pg::Executor db, std::int64_t id, std::string_view scope,
                                                          std::int32_t max_requests, std::int32_t window_seconds, bool is_enabled);
// Deletes the row outright; NotFound when it is gone.
boost::asio::awaitable<DbResult<RateLimitSetting>> remove(pg::Executor db, std::int64_t id);

std::expected<RateLimitSetting, pg::Error> read_rate_limit_setting(const pg::Row& row);

}  // namespace rate_limit_setting
}  // namespace models
