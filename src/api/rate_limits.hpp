#pragma once
// Rate-limit rules over the REST API, for staff only: list, create, read, update and delete. Every write
// tells the process's rate limiter, so a changed rule governs the next request without a restart.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "db/rate_limit_setting.hpp"
#include "http/router.hpp"

namespace api::rate_limits {

// uuid, scope, max_requests, window_seconds, is_enabled, created_at, updated_at; never the id.
boost::json::object rule_response(const models::RateLimitSetting& rule);

boost::asio::awaitable<http::Response> list_rate_limits(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> create_rate_limit(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_rate_limit(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> update_rate_limit(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> delete_rate_limit(http::Request& req, auth::RouteCaller& caller);

http::Router router();

}  // namespace api::rate_limits
