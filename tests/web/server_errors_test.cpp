// The web face's one per-request log: an answer with a 5xx status writes exactly one line naming the method,
// the URI as asked (query included; an invite's address hidden) and the status; every other answer writes
// none; the answer passes through untouched.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

#include "vtest/captured_log.hpp"
#include "http/router.hpp"
#include "web/server_errors.hpp"

namespace {

namespace asio = boost::asio;

using vtest::CapturedLog;

// A router whose one route answers the status its path names, with a header and a body of its own, inside the
// logging layer.
http::Router logged_router() {
    http::Router r;
    r.route("/answer/{status}", http::Method::Get, [](http::Request& req) -> asio::awaitable<http::Response> {
        const int status = std::stoi(std::string(req.param("status").value_or("0")));
        http::Response res = http::Response::text(status, "body of " + std::to_string(status));
        if (status == 303) res.header("location", "/elsewhere");
        res.header("x-mark", "kept");
        co_return res;
    });
    // A sign-up invite's address is a credential: its page failing names no more of it than the prefix.
    r.route("/signup/invite/{uuid}", http::Method::Get, [](http::Request&) -> asio::awaitable<http::Response> {
        http::Response res = http::Response::text(500, "body of 500");
        res.header("x-mark", "kept");
        co_return res;
    });
    r.layer(web::log_server_errors());
    return r;
}

http::Response dispatch(const http::Router& router, const std::string& target) {
    asio::io_context io;
    http::Request req(http::Method::Get, "GET", target, http::Headers{});
    auto answer = asio::co_spawn(io, router.handle(req), asio::use_future);
    io.run();
    return answer.get();
}

TEST(WebServerErrors, OneLineForEachServerErrorAndNoneForAnyOtherAnswer) {
    const http::Router router = logged_router();
    struct Case {
        int status;
        std::string target;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {500,
         "/answer/500?q=a%20b&page=2",
         {"error voskarn::web::server_errors request returned server error method=GET uri=/answer/500?q=a%20b&page=2 "
          "status=500 Internal Server Error"}},
        {503,
         "/answer/503",
         {"error voskarn::web::server_errors request returned server error method=GET uri=/answer/503 status=503 Service Unavailable"}},
        {555,
         "/answer/555",
         {"error voskarn::web::server_errors request returned server error method=GET uri=/answer/555 status=555 <unknown status code>"}},
        {500,
         "/signup/invite/0f8fad5b-d9cb-469f-a165-70867728950e?next=%2F",
         {"error voskarn::web::server_errors request returned server error method=GET uri=/signup/invite/* "
          "status=500 Internal Server Error"}},
        {404, "/answer/404?q=x", {}},
        {499, "/answer/499", {}},
        {400, "/answer/400", {}},
        {303, "/answer/303", {}},
        {200, "/answer/200", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        CapturedLog log(CapturedLog::kWithTarget);
        http::Response res = dispatch(router, c.target);
        EXPECT_EQ(log.lines(), c.lines);
        // The answer is the handler's own.
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, "body of " + std::to_string(c.status));
        EXPECT_EQ(res.headers.get("x-mark").value_or(""), "kept");
        EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    }
}

}  // namespace
