/*
 * Finds a request's cookie by name and writes cookies into a response. Reading walks the cookie
 * headers in place and copies only the value found. For writing, add_cookie takes its text from
 * to_header, which formats an expiry with http_date; removal prepares a cookie that has already
 * expired.
 */
#include "http/cookies.hpp"

#include <ctime>

namespace http {

std::optional<std::string> get_cookie(const Request& req, std::string_view name) {
    for (auto header : req.headers().get_all("cookie")) {
        std::size_t i = 0;
        // For "a=1; b=2" the first pass reads "a=1"; the next starts after the semicolon and trims
        // the space before "b=2".
        while (i < header.size()) {
            auto j = header.find(';', i);
            auto pair = header.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
            while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
            while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
            auto eq = pair.find('=');
            // The first match wins and letter case counts; a pair without '=' is skipped.
            if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
                auto v = pair.substr(eq + 1);
                // The size test keeps a lone quote from counting as both ends.
                if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                return std::string(v);
            }
            if (j == std::string_view::npos) break;
            i = j + 1;
        }
    }
    return std::nullopt;
}

std::string http_date(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::string SetCookie::to_header() const {
    std::string out = name + "=" + value;
    if (http_only) out += "; HttpOnly";
    if (!same_site.empty()) out += "; SameSite=" + same_site;
    if (secure) out += "; Secure";
    if (!path.empty()) out += "; Path=" + path;
    if (domain) out += "; Domain=" + *domain;
    // Presence is tested, not the number, so the zero from removal is still written as Max-Age=0.
    if (max_age) out += "; Max-Age=" + std::to_string(max_age->count());
    if (expires) out += "; Expires=" + http_date(*expires);
    return out;
}

SetCookie SetCookie::removal(std::string name, std::string path) {
    SetCookie c;
    c.name = std::move(name);
    c.path = std::move(path);
    c.max_age = std::chrono::seconds(0);
    // 365 days after the epoch: 1 January 1971, 00:00:00 GMT.
    c.expires = std::chrono::system_clock::time_point(std::chrono::seconds(0)) + std::chrono::hours(24 * 365);
    return c;
}

void add_cookie(Response& res, const SetCookie& c) { res.headers.add("set-cookie", c.to_header()); }

}  // namespace http
