/*
 * Turns a header value into one of four credential outcomes. Both parsers keep a missing header
 * (None) apart from one that is present but unreadable (Unusable), so callers can tell the two
 * apart. The helpers check scheme and bytes, and a Bearer or Basic is built only from text that
 * passed; no state is kept between calls.
 */
#include "http/authorization.hpp"

#include <algorithm>

#include "base/base64.hpp"
#include "base/unicode.hpp"

namespace http::authorization {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The scheme word in any letter case followed by one space.
bool has_scheme(std::string_view v, std::string_view lower_word) {
    // The length test comes first so that the index is in range; a bare "basic" with nothing after
    // it fails here.
    if (v.size() <= lower_word.size() || v[lower_word.size()] != ' ') return false;
    for (std::size_t i = 0; i < lower_word.size(); ++i) {
        char c = v[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

bool tabs_and_visible(std::string_view v) {
    // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7e).
    return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Control characters other than tab would make the decoded text something no header could carry.
bool no_controls(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f; });
}

std::string_view trim_blanks(std::string_view v) {
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
}

}  // namespace

Credential parse(std::optional<std::string_view> value) {
    if (!value) return None{};
    std::string_view v = *value;
    if (has_scheme(v, "bearer") && tabs_and_visible(v)) {
        std::string_view token = v.substr(7);
        while (!token.empty() && blank(token.front())) token.remove_prefix(1);
        return Bearer{std::string(token)};
    }
    // A bearer value with a forbidden byte also falls through to here and ends as Unusable.
    if (!has_scheme(v, "basic")) return Unusable{};
    auto decoded = base::base64::decode(trim_blanks(v.substr(6)));
    if (!decoded || !base::unicode::is_valid_utf8(*decoded) || !no_controls(*decoded)) return Unusable{};
    std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return Unusable{};
    return Basic{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

Credential parse_exact_bearer(std::optional<std::string_view> value) {
    if (!value) return None{};
    std::string_view v = *value;
    // Unlike in parse, "bearer x" is refused, and a second space after "Bearer" stays in the
    // token.
    if (!tabs_and_visible(v) || !v.starts_with("Bearer ")) return Unusable{};
    return Bearer{std::string(v.substr(7))};
}

}  // namespace http::authorization
