#pragma once
// Credentials of a Git request, read from its first authorization header; unreadable ones are none. A Basic
// password is checked through the one password throttle of every face, so it carries where it came from.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ops/sign_in.hpp"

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
    ops::sign_in::Client client;
};
using GitCredentials = std::variant<std::monostate, BearerCredentials, BasicCredentials>;

// The credentials alone, from no client: nothing is counted for them.
GitCredentials parse_authorization(std::optional<std::string_view> header);
// The credentials with the request's client: the process's limiter and the client address.
GitCredentials extract_credentials(const ::http::Request& req);

}  // namespace git::http
