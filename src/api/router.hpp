#pragma once
// The whole REST API: the redirects of the bare prefixes and, under /api/v1, the routes of every API family
// with the JSON not-found fallback. The shared state is attached by the server assembly.
#include "http/router.hpp"

namespace api {

http::Router router();

// 303 to /docs/api, empty body.
boost::asio::awaitable<http::Response> redirect_to_docs(http::Request& req);

}  // namespace api
