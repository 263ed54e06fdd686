#pragma once
// The REST routes whose endpoints are not served yet. Each exists with its methods, so an unserved method
// still answers 405 with `allow` and a request without a token is still refused first; past that, every
// one answers the JSON not-found of the API.
#include <boost/asio/awaitable.hpp>

#include "http/router.hpp"

namespace api::pending_routes {

// Authenticates like every token route, then answers 404 {"error":"not_found","detail":"Not found."}.
boost::asio::awaitable<http::Response> authenticated(http::Request& req);
// The same for the routes that take no token, or take one optionally.
boost::asio::awaitable<http::Response> open(http::Request& req);

// The family of the description document.
http::Router openapi();

}  // namespace api::pending_routes
