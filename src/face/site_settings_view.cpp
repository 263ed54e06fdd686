/*
 * Copies the settings field by field into a JSON object; Boost.JSON keeps insertion order, so the
 * order of the assignments is the order of the keys.
 */
#include "face/site_settings_view.hpp"

namespace face {

boost::json::object settings_view(const models::SiteSettings& s) {
    boost::json::object o;
    o["signups_enabled"] = s.signups_enabled;
    o["signups_require_invite"] = s.signups_require_invite;
    o["rate_limits_enabled"] = s.rate_limits_enabled;
    o["signup_invite_min_account_age"] = s.signup_invite_min_account_age;
    o["signup_invite_max_per_24h"] = s.signup_invite_max_per_24h;
    o["signup_invite_creators"] = s.signup_invite_creators;
    return o;
}

}  // namespace face
