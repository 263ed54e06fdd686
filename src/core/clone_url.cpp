#include "core/clone_url.hpp"

namespace core::clone_url {
namespace {

// Characters a URL path cannot hold as they are (and "?", "#", "%" which would change what the
// reference means) are percent-encoded.
void append_path_text(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                      c == '`' || c == '{' || c == '}' || c == '%' || c == '\\';
        if (encode) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

}  // namespace

std::string clone_url(std::string_view git_base_url, std::string_view owner_path, std::string_view repo_slug) {
    while (!owner_path.empty() && owner_path.front() == '/') owner_path.remove_prefix(1);
    while (!owner_path.empty() && owner_path.back() == '/') owner_path.remove_suffix(1);
    std::string out(git_base_url.substr(0, git_base_url.find_first_of("?#")));
    if (out.empty() || out.back() != '/') {
        // Relative resolution replaces the last path segment of a base that does not end in "/".
        auto scheme = out.find("://");
        auto last = out.rfind('/');
        if (last != std::string::npos && (scheme == std::string::npos || last > scheme + 2)) out.resize(last + 1);
        else out += '/';
    }
    append_path_text(out, owner_path);
    out += '/';
    append_path_text(out, repo_slug);
    out += ".git";
    return out;
}

std::string team_owner_path(std::string_view team_slug) { return "/teams/" + std::string(team_slug); }
std::string user_owner_path(std::string_view username) { return "/" + std::string(username); }

}  // namespace core::clone_url
