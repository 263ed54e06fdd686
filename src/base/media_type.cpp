#include "base/media_type.hpp"

#include <string_view>

namespace base::media_type {

namespace {

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// A run of token characters at `at`; returns its end, `at` itself when there is none.
std::size_t token_end(std::string_view s, std::size_t at) {
    while (at < s.size() && is_tchar(s[at])) ++at;
    return at;
}

std::size_t skip_space(std::string_view s, std::size_t at) {
    while (at < s.size() && is_space(s[at])) ++at;
    return at;
}

// A quoted string starting at `at` (on its opening quote); returns the position after its closing quote, or
// nothing when it does not close or holds a byte a header cannot carry.
std::size_t quoted_end(std::string_view s, std::size_t at) {
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        if (c == '\\') {
            if (++i >= s.size()) return std::string_view::npos;
            const auto escaped = static_cast<unsigned char>(s[i]);
            if (escaped != '\t' && (escaped < 0x20 || escaped >= 0x7F)) return std::string_view::npos;
            continue;
        }
        if (c != '\t' && (c < 0x20 || c >= 0x7F)) return std::string_view::npos;
    }
    return std::string_view::npos;
}

}  // namespace

bool valid(std::string_view s) {
    if (s.empty() || s.size() > kMaxBytes) return false;
    std::size_t i = token_end(s, 0);
    if (i == 0 || i >= s.size() || s[i] != '/') return false;
    const std::size_t subtype = i + 1;
    i = token_end(s, subtype);
    if (i == subtype) return false;
    for (;;) {
        i = skip_space(s, i);
        if (i == s.size()) return true;
        if (s[i] != ';') return false;
        i = skip_space(s, i + 1);
        // An empty parameter ("text/plain;") is allowed, as RFC 9110 allows it.
        if (i == s.size()) return true;
        if (s[i] == ';') continue;
        const std::size_t name = i;
        i = token_end(s, name);
        if (i == name || i >= s.size() || s[i] != '=') return false;
        ++i;
        if (i < s.size() && s[i] == '"') {
            i = quoted_end(s, i);
            if (i == std::string_view::npos) return false;
        } else {
            const std::size_t value = i;
            i = token_end(s, value);
            if (i == value) return false;
        }
    }
}

}  // namespace base::media_type
