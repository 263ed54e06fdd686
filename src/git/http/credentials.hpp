#pragma once
// Credentials of a Git request, read from its first authorization header; unreadable ones are none.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace http {
class Request;
}

namespace git::http {

struct BearerCredentials {
    std::string token;
};
struct BasicCredentials {
    std::string username;
    std::string password;
};
using GitCredentials = std::variant<std::monostate, BearerCredentials, BasicCredentials>;

GitCredentials parse_authorization(std::optional<std::string_view> header);
GitCredentials extract_credentials(const ::http::Request& req);

}  // namespace git::http
