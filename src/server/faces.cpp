#include "server/faces.hpp"

#include "api/router.hpp"
#include "git/http/routes.hpp"
#include "web/router.hpp"

namespace asio = boost::asio;

namespace server::faces {

namespace {

asio::awaitable<http::Response> api_not_found_handler(http::Request&) { co_return api_not_found(); }

}  // namespace

http::Response api_not_found() { return http::Response::json(404, R"({"error":"not_found","detail":"Not found."})"); }

http::Router git_router() { return git::http::routes(); }

http::Router mcp_router() {
    http::Router r;
    r.post("/api/v1/mcp", api_not_found_handler);
    r.get("/api/v1/mcp", api_not_found_handler);
    return r;
}

http::Router api_router() { return api::router(); }

http::Router web_router(std::filesystem::path static_dir, core::state::AppState state) {
    return web::router(std::move(static_dir), std::move(state));
}

}  // namespace server::faces
