#pragma once
// Reading the cookie header and writing set-cookie fields.
#include "http/request.hpp"
#include "http/response.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The value of the first cookie named `name` in the request's cookie headers.
std::optional<std::string> get_cookie(const Request& req, std::string_view name);

struct SetCookie {
    std::string name;
    std::string value;
    std::string path = "/";
    std::optional<std::string> domain;
    bool http_only = true;
    bool secure = false;
    std::string same_site = "Lax";  // "Strict", "Lax" or "None"
    std::optional<std::chrono::system_clock::time_point> expires;
    std::optional<std::chrono::seconds> max_age;

    std::string to_header() const;
    // A set-cookie that removes the cookie in the browser.
    static SetCookie removal(std::string name, std::string path = "/");
};

void add_cookie(Response& res, const SetCookie& c);

// IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point t);

}  // namespace http
