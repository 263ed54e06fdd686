#pragma once
// Where a rate-limit rule is created, changed and deleted and the site's rate-limit switch is set, for every
// face. Staff only. Every write tells the limiter once it is committed, so a rule takes effect at once.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/rate_limit_setting.hpp"
#include "db/user.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "ops/form_once.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}
namespace limits {
class RateLimiter;
}

namespace ops::rate_limit {

// NotFound "not_found" "Rate limit not found.".
boost::asio::awaitable<Result<models::RateLimitSetting>> find(pg::Executor db, const pg::Uuid& uuid);

// Absent members keep the stored value (create takes all four). The scope is trimmed; a blank scope or a
// count below one is Invalid "rate_limit_setting".
struct RuleInput {
    std::optional<std::string> scope;
    std::optional<std::int32_t> max_requests;
    std::optional<std::int32_t> window_seconds;
    std::optional<bool> is_enabled;
};

// `limiter` is told of the change after the commit; none where the face runs without one. The Caller forms
// judge a token in the unit's first round, ahead of the staff rule; the User forms are the judged caller's.
boost::asio::awaitable<Result<models::RateLimitSetting>> create(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                                Caller& caller, const RuleInput& input);
boost::asio::awaitable<Result<models::RateLimitSetting>> update(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                                Caller& caller, const pg::Uuid& uuid, const RuleInput& input);
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, const limits::RateLimiter* limiter, Caller& caller,
                                            const pg::Uuid& uuid);
boost::asio::awaitable<Result<models::RateLimitSetting>> create(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                                const models::User& actor, const RuleInput& input);
// The same, for a page form: its one-time value is noted with the rule.
boost::asio::awaitable<Result<models::RateLimitSetting>> create(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                                const models::User& actor, const RuleInput& input,
                                                                const FormOnce<models::RateLimitSetting>& once);
boost::asio::awaitable<Result<models::RateLimitSetting>> update(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                                const models::User& actor, const pg::Uuid& uuid, const RuleInput& input);
boost::asio::awaitable<Result<void>> remove(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                            const models::User& actor, const pg::Uuid& uuid);

}  // namespace ops::rate_limit
