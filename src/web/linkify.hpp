#pragma once
// Links mentions, web addresses and the site's own paths inside HTML that is already rendered or escaped.
// Tags pass through untouched; text inside a, code and pre elements is never scanned.

#include <boost/url/url_view_base.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tmpl/value.hpp"

namespace web::linkify {

struct Options {
    bool is_private = false;                       // web addresses off the site get rel/referrerpolicy
    std::optional<std::string> current_team_slug;  // target of a bare "@team"
};

std::string linkify_html(std::string_view html, const boost::urls::url_view_base& base, const Options& options);

// The template filter: one positional value, keyword arguments `is_private` and `current_team_slug`.
tmpl::Result<tmpl::Value> linkify_filter(tmpl::Args& args, const boost::urls::url_view_base& base);

struct Decoded {
    char32_t ch;
    std::size_t length;  // bytes consumed, "&" and ";" included
};
std::optional<Decoded> decode_entity_at(std::string_view text, std::size_t pos);
std::size_t find_link_end(std::string_view text, std::size_t start);
std::size_t trim_link_end(std::string_view source);
std::string unescape_entities(std::string_view text);
std::string escape_attr(std::string_view text);
bool is_linkable_path(std::string_view path);

struct WebAddress {
    std::string href;  // the normalised serialization
    std::string scheme, host;
    std::uint16_t port;  // the effective port, default ports included
};
// Parses an absolute http or https address as the URL standard reads it (base::url::parse).
std::optional<WebAddress> parse_web_address(std::string_view text);

}  // namespace web::linkify
