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

namespace {

const std::string T = "/teams/{team_slug}/repos/{repo_slug}";
const std::string U = "/users/{username}/repos/{repo_slug}";


}  // namespace

http::Router openapi() {
    http::Router r;
    r.get("/openapi.json", open);
    return r;
}

http::Router attachments() {
    http::Router r;
    // The number segments share the capture names of the thread and pull routes at the same place.
    for (const auto& p : {T, U}) {
        for (const std::string target : {p + "/threads/{number}", p + "/threads/{number}/replies/{reply_number}", p + "/pulls/{number}",
                                         p + "/pulls/{number}/reviews/{review_uuid}"}) {
            r.post(target + "/attachments", authenticated, http::BodyKind::Upload);
            r.del(target + "/attachments/{upload_uuid}", authenticated);
        }
    }
    return r;
}

}  // namespace api::pending_routes
