#pragma once
// The frame of every REST route that takes a token: it builds the route's caller, runs the route, and keeps
// the one order of refusals, the token's before the input's, for each route that needs a token alike. A route
// refusal (any answer of 400 or more) made while the token was not judged in the request is answered with the
// token's own refusal when the token, judged alone then, is bad; every other answer is the route's. A route
// that judged the token (RouteCaller::settled) costs no round more, and a success never does. A route that
// takes a token only when given (Needs::Optional) keeps the order of its own: its answer is final. The event
// stream (Needs::SessionOrToken) has its caller, of a token or a browser session, judged in full before it runs.
//
//   r.post("/teams", auth::token_route(create_team));
//   asio::awaitable<http::Response> create_team(http::Request& req, auth::RouteCaller& caller) {
//       auto body = co_await json_body(req, records::kCreateTeam);
//       if (!body) co_return body.error().response();   // the frame puts a bad token first
//       ...
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "api/auth.hpp"
#include "http/router.hpp"

namespace api::auth {

using Needs = RouteCaller::Needs;
using TokenHandler = std::function<boost::asio::awaitable<http::Response>(http::Request&, RouteCaller&)>;

http::Handler token_route(Needs needs, TokenHandler handler);
// The usual route, whose caller is a viewer judged with the route's first read or by its operation.
inline http::Handler token_route(TokenHandler handler) { return token_route(Needs::Viewer, std::move(handler)); }

}  // namespace api::auth
