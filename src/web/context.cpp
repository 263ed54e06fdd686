#include "web/context.hpp"

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "web/guards.hpp"

namespace web {

bool is_htmx_request(const http::Request& req) {
    auto v = req.header("hx-request");
    if (!v) return false;
    for (unsigned char c : *v) {
        if ((c < 32 && c != '\t') || c > 126) return false;
    }
    return base::unicode::ascii_lower(*v) == "true";
}

std::optional<std::string> local_page_of(std::string_view url) {
    // Only where the URL points on this site matters: its host is dropped, as a link back made from it must
    // never leave the site whatever the header said.
    static const base::url::Url base = *base::url::parse("http://page-of.invalid/");
    const std::string_view text = base::unicode::trim(url);
    if (text.empty()) return std::nullopt;
    auto joined = text.starts_with('/') ? base::url::join(base, text) : base::url::parse(text);
    if (!joined || !joined->special() || joined->opaque_path) return std::nullopt;
    std::string target = joined->path;
    if (joined->query) target += "?" + *joined->query;
    return session::local_redirect_target(target);
}

std::optional<std::string> sending_page(const http::Request& req) {
    auto v = req.header(is_htmx_request(req) ? "hx-current-url" : "referer");
    if (!v) return std::nullopt;
    return local_page_of(*v);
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
