/*
 * Answers the REST not-found for routes that nothing serves yet; authenticated settles the token
 * first, so a request that fails authentication gets that error and not the 404. openapi()
 * registers one open route.
 */
#include "api/pending_routes.hpp"

#include <string>
#include <vector>

#include "api/auth.hpp"
#include "api/error.hpp"
#include "face/state.hpp"

namespace asio = boost::asio;

namespace api::pending_routes {

asio::awaitable<http::Response> authenticated(http::Request& req) {
    auto auth = co_await auth::authenticate(req, core::state::from(req));
    if (!auth) co_return auth.error().into_response();
    co_return not_found().into_response();
}

asio::awaitable<http::Response> open(http::Request&) { co_return not_found().into_response(); }

http::Router openapi() {
    http::Router r;
    r.get("/openapi.json", open);
    return r;
}

}  // namespace api::pending_routes
