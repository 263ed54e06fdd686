/*
 * Puts the staff check in front of the stored site settings and, as a separate step that touches
 * no database, turns settings already loaded into JSON.
 */
#include "http_shared/site_settings.hpp"

namespace http_shared::site_settings {

boost::asio::awaitable<models::DbResult<models::SiteSettings>> read_for_staff(pg::Executor db, const models::User& caller) {
    if (!caller.is_staff.value) co_return std::unexpected(models::DbError(models::DbError::Kind::UserNotStaff));
    co_return co_await models::site_settings::get(db);
}

boost::json::object settings_view(const models::SiteSettings& s) {
    boost::json::object o;
    // A boost::json object keeps insertion order, so the order of these assignments is the order
    // of the serialized output.
    o["signups_enabled"] = s.signups_enabled;
    o["signups_require_invite"] = s.signups_require_invite;
    o["rate_limits_enabled"] = s.rate_limits_enabled;
    o["signup_invite_min_account_age"] = s.signup_invite_min_account_age;
    o["signup_invite_max_per_24h"] = s.signup_invite_max_per_24h;
    o["signup_invite_creators"] = s.signup_invite_creators;
    return o;
}

}  // namespace http_shared::site_settings
