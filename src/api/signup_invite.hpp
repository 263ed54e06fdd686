#pragma once
// Sign-up invites over the REST API, for staff only: list, create, read, update and withdraw. A withdrawn
// invite keeps its row with the status "deleted" and is shown nowhere; an accepted one is changed no more.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "db/signup_invite.hpp"
#include "http/router.hpp"

namespace api::signup_invite {

boost::asio::awaitable<http::Response> list_signup_invites(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> create_signup_invite(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_signup_invite(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> update_signup_invite(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> delete_signup_invite(http::Request& req, auth::RouteCaller& caller);

http::Router router();

}  // namespace api::signup_invite
