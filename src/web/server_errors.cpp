/*
 * Logs each answer with a 5xx status, naming the method, the status and a request path prepared
 * for logging with the list of credential paths.
 */
#include "web/server_errors.hpp"
#include "base/log.hpp"
#include "http/logged_path.hpp"

#include <boost/beast/http/status.hpp>

namespace web {

std::string status_line(int status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    std::string phrase(reason.data(), reason.size());
    // Beast gives a placeholder for codes it does not know, so 599 reads "599 <unknown status
    // code>".
    if (phrase.empty() || phrase == "<unknown-status>") phrase = "<unknown status code>";
    return std::to_string(status) + " " + phrase;
}

const std::vector<std::string>& credential_paths() {
    static const std::vector<std::string> paths{"/signup/invite/"};
    return paths;
}

http::Layer log_server_errors() {
    return [](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
        // Method and path are copied before the handler gets the mutable request.
        const std::string method = req.method_text();
        const std::string uri = http::logged_path(req.target(), credential_paths());
        http::Response res = co_await next(req);
        if (res.status >= 500 && res.status <= 599)
            VOSKARN_ERROR("request returned server error method={} uri={} status={}", method, uri, status_line(res.status));
        co_return res;
    };
}

}  // namespace web
