/*
 * Checks a partial change of the site settings, writes it inside one unit of work and returns the
 * row as the store gives it back. The update that takes a Caller holds the whole sequence; the one
 * that takes a User only wraps its arguments and forwards to it. An error leaves at the step that
 * met it, so the commit is reached only with a staff actor, accepted values and a successful
 * write.
 */
#include "ops/site_settings.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "limits/rate_limiter.hpp"
#include "ops/unit_of_work.hpp"
#include "ops/user.hpp"

namespace asio = boost::asio;

namespace ops::site_settings {

Result<void> validate(const models::SiteSettingsUpdate& c) {
    constexpr std::array<std::string_view, 8> ages{"any", "1h", "1d", "3d", "1w", "1mo", "3mo", "1y"};
    constexpr std::array<std::string_view, 2> creators{"staff", "anyone"};
    auto refuse = [](const char* message) { return fail(OpError::invalid(Reason::Validation, message)); };
    // An absent field skips its check, so an update that sets nothing passes. A present one must
    // match a choice exactly: "1d" is accepted, "1D" is not.
    if (c.signup_invite_min_account_age && std::ranges::find(ages, *c.signup_invite_min_account_age) == ages.end())
        return fail(OpError::invalid(Reason::MinAccountAgeChoice, std::string(kMinAccountAgeRefusal)));
    // Zero is accepted; -1 is the first value refused, and no upper bound applies here.
    if (c.signup_invite_max_per_24h && *c.signup_invite_max_per_24h < 0)
        return refuse("signup_invite_max_per_24h must be a non-negative integer.");
    if (c.signup_invite_creators && std::ranges::find(creators, *c.signup_invite_creators) == creators.end())
        return refuse("signup_invite_creators must be one of: staff, anyone.");
    return {};
}

asio::awaitable<Result<models::SiteSettings>> update(const core::state::AppState& state, const limits::RateLimiter* limiter, Caller& caller,
                                                     const std::optional<models::SiteSettingsUpdate>& sent) {
    auto uow = co_await UnitOfWork::begin(state, caller);
    if (!uow) co_return fail(std::move(uow.error()));
    auto actor = co_await user::staff_actor(*uow);
    if (!actor) co_return fail(std::move(actor.error()));
    if (!sent) co_return fail(argument_refused());
    const models::SiteSettingsUpdate& changes = *sent;
    auto valid = validate(changes);
    if (!valid) co_return fail(std::move(valid.error()));
    auto settings = co_await models::site_settings::update(uow->db(), changes);
    if (!settings) co_return store_fail(std::move(settings.error()));
    auto committed = co_await uow->commit();
    if (!committed) co_return fail(std::move(committed.error()));
    // The limiter may be null, and then nothing is told. A failed commit has already returned
    // above. The test is on the field's presence, so sending the value already stored also
    // triggers the call.
    if (changes.rate_limits_enabled && limiter) limiter->rules_changed();
    co_return std::move(*settings);
}

asio::awaitable<Result<models::SiteSettings>> update(const core::state::AppState& state, const limits::RateLimiter* limiter,
                                                     const models::User& actor, const models::SiteSettingsUpdate& changes) {
    // The Caller and the temporary optional stay in this coroutine's frame until the awaited
    // update ends, which it needs because it takes both by reference.
    Caller caller(actor);
    co_return co_await update(state, limiter, caller, std::optional<models::SiteSettingsUpdate>(changes));
}

boost::asio::awaitable<Result<models::SiteSettings>> read_for_staff(pg::Executor db, const models::User& caller) {
    if (auto staff = user::require_staff(caller); !staff) co_return fail(std::move(staff.error()));
    auto settings = co_await models::site_settings::get(db);
    if (!settings) co_return store_fail(std::move(settings.error()));
    co_return std::move(*settings);
}

}  // namespace ops::site_settings
