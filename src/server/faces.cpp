#include "server/faces.hpp"

#include "api/router.hpp"
#include "git/http/routes.hpp"
#include "mcp/router.hpp"
#include "server/docs_sources.hpp"
#include "web/router.hpp"

namespace server::faces {

http::Response api_not_found() { return http::Response::json(404, R"({"error":"not_found","detail":"Not found."})"); }

http::Router git_router() { return git::http::routes(); }

http::Router mcp_router() { return mcp::router(); }

http::Router api_router() { return api::router(); }

http::Router web_router(std::filesystem::path static_dir, core::state::AppState state) {
    auto docs = std::make_shared<const web::docs::LazySources>([url = state.api_base_url] { return docs_sources(url); });
    return web::router(std::move(static_dir), std::move(state), std::move(docs));
}

}  // namespace server::faces
