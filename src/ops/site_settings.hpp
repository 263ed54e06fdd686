#pragma once
// Where the site settings are read and changed, for every face: staff only, every value checked before anything is
// written; a change of the rate-limit switch tells the limiter once it is committed.
#include <boost/asio/awaitable.hpp>

#include "db/site_settings.hpp"
#include "db/user.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}
namespace limits {
class RateLimiter;
}

namespace ops::site_settings {

// A value outside its choices is Invalid "validation_error" naming them.
Result<void> validate(const models::SiteSettingsUpdate& changes);

boost::asio::awaitable<Result<models::SiteSettings>> update(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                            const models::User& actor, const models::SiteSettingsUpdate& changes);

// The stored settings when `caller` is staff; UserNotStaff otherwise, before any read.
boost::asio::awaitable<models::DbResult<models::SiteSettings>> read_for_staff(pg::Executor db, const models::User& caller);

}  // namespace ops::site_settings
