#pragma once
// The site settings as staff read them, for the REST API and the MCP tools alike.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "db/site_settings.hpp"
#include "db/user.hpp"
#include "pg/pool.hpp"

namespace http_shared::site_settings {

// The stored settings when `caller` is staff; UserNotStaff otherwise, before any read.
boost::asio::awaitable<models::DbResult<models::SiteSettings>> read_for_staff(pg::Executor db, const models::User& caller);

// The six values in their fixed order; never updated_at.
boost::json::object settings_view(const models::SiteSettings& settings);

}  // namespace http_shared::site_settings
