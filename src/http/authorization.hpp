#pragma once
// The one reader of an `authorization` header value. The API, the event stream, Git and the rate limiter
// each map its result to what they need; none of them parses the header on its own.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace http::authorization {

// No header at all.
struct None {};
// A header that carries no credential this system reads: another scheme, bad base64, no colon, bytes that
// may not stand in a header.
struct Unusable {};
// "Bearer <token>": the token with its leading blanks removed; trailing ones stay, and it may be empty.
struct Bearer {
    std::string token;
};
// "Basic <base64 of user:password>": split at the first colon; the password may hold further colons.
struct Basic {
    std::string username;
    std::string password;
};
using Credential = std::variant<None, Unusable, Bearer, Basic>;

// The scheme word in any letter case, then one space. A Bearer value must be tabs and visible ASCII
// throughout. The Basic text, blanks around it ignored, must be padded standard base64 (curl, and so git,
// always pads) of valid UTF-8 that holds a colon and no control character other than tab.
Credential parse(std::optional<std::string_view> value);

// The narrow form agents are told to send: exactly "Bearer " (this letter case, one space) and the token,
// every byte after the space kept, nothing trimmed (an empty token counts). The value must be tabs and
// visible ASCII throughout. No other scheme is read: a Basic credential is Unusable here.
Credential parse_exact_bearer(std::optional<std::string_view> value);

}  // namespace http::authorization
