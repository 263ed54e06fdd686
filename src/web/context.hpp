#pragma once
// The request context every page handler takes first: whether htmx asked, the method, the URI as the client
// sent it and the request's session.
#include <expected>
#include <string>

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

// Internal "session" when the session layer did not run (a misassembled router).
std::expected<RequestContext, WebError> request_context(http::Request& req);

}  // namespace web
