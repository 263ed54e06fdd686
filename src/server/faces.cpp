/*
 * Joins the Git, MCP, API and web routers to the server through thin forwarding functions, and
 * words the answer to a request whose head was too large. That answer's form is picked from the
 * path alone, since no handler has run.
 */
#include "server/faces.hpp"

#include "api/router.hpp"
#include "face/error_body.hpp"
#include "git_http/routes.hpp"
#include "mcp/router.hpp"
#include "server/docs_sources.hpp"
#include "web/error.hpp"
#include "web/router.hpp"

namespace server::faces {

http::Response api_not_found() { return http::Response::json(404, R"({"error":"not_found","detail":"Not found."})"); }

http::Response head_refusal(http::HeadTooLarge what, std::string_view path) {
    const int status = http::head_refusal_status(what);
    std::string text = http::head_refusal_text(what);
    // Matches whole segments: for "/api", both "/api" and "/api/v1" pass but "/apidocs" does not.
    auto under = [path](std::string_view prefix) { return path == prefix || path.starts_with(std::string(prefix) + "/"); };
    const bool git = path.ends_with("/info/refs") || path.ends_with("/git-upload-pack") || path.ends_with("/git-receive-pack");
    // Tested before the /api branch, because /api/v1/mcp also lies under /api and would otherwise
    // get the JSON body.
    if (under("/api/v1/mcp") || git || path.starts_with("/static/")) return http::plain_head_refusal(what, path);
    if (under("/api")) {
        const std::string code = what == http::HeadTooLarge::RequestLine ? "uri_too_long" : "header_fields_too_large";
        auto res = face::write_error_body(face::ErrorBody{code, std::move(text), std::nullopt});
        res.status = status;
        return res;
    }
    // No session is read from a head that was not read: the page is the signed-out one.
    auto page = web::error::status_page(status, text, nullptr, {});
    web::add_security_headers(page);
    return page;
}

http::Router git_router() { return git::http::routes(); }

http::Router mcp_router() { return mcp::router(); }

http::Router api_router() { return api::router(); }

http::Router web_router(std::filesystem::path static_dir, core::state::AppState state) {
    // The lambda holds its own copy of the URL, because state is moved into the router on the next
    // line.
    auto docs = std::make_shared<const web::docs::LazySources>([url = state.api_base_url] { return docs_sources(url); });
    return web::router(std::move(static_dir), std::move(state), std::move(docs));
}

}  // namespace server::faces
