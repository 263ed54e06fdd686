#pragma once
// The subset of WHATWG URL parsing the command line and the base URLs need: absolute URLs with scheme,
// credentials, host (internationalised names through IDNA), port, path, query and fragment.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base::url {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username, password;
    bool has_authority = false;
    std::string host;      // serialised: lower-case ASCII name, dotted IPv4 or "[v6]"
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;      // "/..." or an opaque path
    bool opaque_path = false;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    std::string to_string() const;
    bool special() const;
};

// Refusals: "relative URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid international domain name", "invalid domain character".
std::expected<Url, std::string> parse(std::string_view input);

// The path made to end in "/", query and fragment removed.
Url normalize_base(Url u);

// Resolves a relative path reference without "..", "?" or "#" ("api/") against `base`. A base with an
// opaque path cannot serve: "relative URL with a cannot-be-a-base base".
std::expected<Url, std::string> join(const Url& base, std::string_view relative);

}  // namespace base::url
