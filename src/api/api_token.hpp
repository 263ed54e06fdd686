#pragma once
// API tokens over the REST API: a user lists, creates, reads, revokes and deletes their own tokens; staff
// may do so for anyone. The token text is answered once, by create; every other answer leaves it out.
// A token goes from active to revoked to deleted, and a deleted one is shown nowhere.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "api/auth.hpp"
#include "db/api_token.hpp"
#include "http/router.hpp"

namespace api::api_token {

// uuid, name, status, created_at, expires_at; never the stored digest, the id or the owner.
boost::json::object token_view(const models::ApiToken& token);

boost::asio::awaitable<http::Response> list_api_tokens(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> create_api_token(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_api_token_self(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> get_api_token(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> revoke_api_token(http::Request& req, auth::RouteCaller& caller);
boost::asio::awaitable<http::Response> delete_api_token(http::Request& req, auth::RouteCaller& caller);

http::Router router();

}  // namespace api::api_token
