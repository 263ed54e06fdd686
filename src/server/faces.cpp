#include "server/faces.hpp"

#include "api/router.hpp"
#include "git/http/routes.hpp"
#include "http/static_files.hpp"
#include "mcp/router.hpp"

#include <spdlog/spdlog.h>

namespace asio = boost::asio;

namespace server::faces {

namespace {

// Every 5xx answer of a web page is logged once with what was asked.
http::Layer server_error_logging() {
    return [](http::Request& req, const http::Handler& next) -> asio::awaitable<http::Response> {
        auto res = co_await next(req);
        if (res.status >= 500 && res.status <= 599)
            spdlog::error("request returned server error method={} uri={} status={}", req.method_text(), req.target(), res.status);
        co_return res;
    };
}

}  // namespace

http::Response api_not_found() { return http::Response::json(404, R"({"error":"not_found","detail":"Not found."})"); }

http::Router git_router() { return git::http::routes(); }

http::Router mcp_router() { return mcp::router(); }

http::Router api_router() { return api::router(); }

http::Router web_router(std::filesystem::path static_dir, core::state::AppState) {
    http::Router r;
    r.merge(http::static_files("/static", std::move(static_dir)));
    r.layer(server_error_logging());
    return r;
}

}  // namespace server::faces
