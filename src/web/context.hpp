#pragma once
// The request context every page handler takes first: whether htmx asked, the method, the URI as the client
// sent it, and the request's session.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/session.hpp"
#include "web/error.hpp"

namespace web {

struct RequestContext {
    bool htmx = false;
    http::Method method = http::Method::Get;
    std::string uri;  // path and query as sent
    http::Session* session = nullptr;
};

// True only for `hx-request: true` (letter case aside, nothing around it).
bool is_htmx_request(const http::Request& req);

// The path and query of an absolute or site-relative URL, when they make a path on this site.
std::optional<std::string> local_page_of(std::string_view url);

// The page a request was sent from: `hx-current-url` for htmx, else `referer`, reduced to a path on this site.
std::optional<std::string> sending_page(const http::Request& req);

// Internal "session" when the session layer did not run (a misassembled router).
std::expected<RequestContext, WebError> request_context(http::Request& req);

}  // namespace web
