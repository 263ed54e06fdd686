#pragma once
// The site settings over the REST API, for staff only: read the six values, and change any of them. A
// change of the rate-limit switch governs the next request without a restart.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "db/site_settings.hpp"
#include "http/router.hpp"

namespace api::site_settings {

boost::asio::awaitable<http::Response> get_site_settings(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> update_site_settings(http::Request& req, auth::RouteCaller& caller);

http::Router router();

}  // namespace api::site_settings
