#pragma once
// Where the site settings are read and changed, for every face: staff only, every value checked before anything is
// written; a change of the rate-limit switch tells the limiter once it is committed.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "db/site_settings.hpp"
#include "db/user.hpp"
#include "ops/caller.hpp"
#include "ops/error.hpp"
#include "pg/pool.hpp"

namespace core::state {
struct AppState;
}
namespace limits {
class RateLimiter;
}

namespace ops::site_settings {

// The refusal of an account age outside its choices (Reason::MinAccountAgeChoice), as the operation words it.
inline constexpr std::string_view kMinAccountAgeRefusal =
    "signup_invite_min_account_age must be one of: any, 1h, 1d, 3d, 1w, 1mo, 3mo, 1y.";

// A value outside its choices is Invalid "validation_error" naming them.
Result<void> validate(const models::SiteSettingsUpdate& changes);

// A token is judged in the unit's first round, ahead of the staff rule and the values. No `changes`: the face
// refused what it was sent, given back as `argument_refused` after the staff rule, ahead of every value.
boost::asio::awaitable<Result<models::SiteSettings>> update(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                            Caller& caller, const std::optional<models::SiteSettingsUpdate>& changes);
boost::asio::awaitable<Result<models::SiteSettings>> update(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                            const models::User& actor, const models::SiteSettingsUpdate& changes);

// The stored settings when `caller` is staff; the staff-only refusal (ops::user::require_staff) otherwise,
// before any read.
boost::asio::awaitable<Result<models::SiteSettings>> read_for_staff(pg::Executor db, const models::User& caller);

}  // namespace ops::site_settings
