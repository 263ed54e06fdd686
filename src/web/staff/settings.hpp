#pragma once
// The site settings page of staff: sign-ups and invites (the rate-limit switch has its own page).
#include <boost/json/object.hpp>

#include "db/site_settings.hpp"
#include "web/page.hpp"

namespace web::staff::settings {

// {signups_enabled, signups_require_invite, rate_limits_enabled, signup_invite_min_account_age,
// signup_invite_max_per_24h, signup_invite_creators, updated_at (RFC 3339 UTC)}.
boost::json::object site_settings_value(const models::SiteSettings& settings);

PageTask site_settings_page(http::Request& req);
PageTask update_site_settings(http::Request& req);

}  // namespace web::staff::settings
