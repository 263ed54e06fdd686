#pragma once
// The site settings as every face shows them to staff.
#include <boost/json/object.hpp>

#include "db/site_settings.hpp"

namespace face {

// The six values in their fixed order; never updated_at.
boost::json::object settings_view(const models::SiteSettings& settings);

}  // namespace face
