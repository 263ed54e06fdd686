#include "web/context.hpp"

#include "base/unicode.hpp"

namespace web {

bool is_htmx_request(const http::Request& req) {
    auto v = req.header("hx-request");
    if (!v) return false;
    for (unsigned char c : *v) {
        if ((c < 32 && c != '\t') || c > 126) return false;
    }
    return base::unicode::ascii_lower(*v) == "true";
}

std::expected<RequestContext, WebError> request_context(http::Request& req) {
    RequestContext ctx;
    ctx.htmx = is_htmx_request(req);
    ctx.method = req.method();
    ctx.uri = req.target();
    ctx.session = http::session(req);
    if (!ctx.session) return std::unexpected(error::internal_session_error("session.extract", "no session layer"));
    return ctx;
}

}  // namespace web
