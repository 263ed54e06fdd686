#include <boost/asio/awaitable.hpp>

#include <string>

#include "base/url.hpp"
#include "http/response.hpp"
#include "web/people/pages.hpp"
#include "web/people/ping.hpp"

namespace web::people {

namespace {

// The ping takes POST /{username}/ping, which would leave a personal repository named "ping" without its
// home page: a GET there goes on to that repository's thread list, which is the same page.
boost::asio::awaitable<http::Response> repo_named_ping(http::Request& req) {
    const std::string username(req.param("username").value_or(""));
    co_return http::Response::redirect("/" + base::url::percent_encode(username, base::url::path_segment_set) + "/ping/threads");
}

// "/mcp" is where machines look for the MCP endpoint: it keeps the empty 404 of the machines' paths rather
// than answering as a user page.
boost::asio::awaitable<http::Response> machine_path(http::Request&) { co_return http::Response::empty(404); }

}  // namespace

http::Router router() {
    http::Router r;
    r.get("/mcp", machine_path);
    r.get("/{username}", page(user::user_page));
    r.get("/{username}/history", page(user::history_page));
    r.get("/{username}/ping", repo_named_ping).post("/{username}/ping", page(user::ping_submit));
    r.get("/users/{username}/card", page(user::user_card));
    r.get("/teams/{team_slug}", page(team::team_page));
    return r;
}

}  // namespace web::people
