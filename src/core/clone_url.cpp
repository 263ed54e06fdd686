#include "core/clone_url.hpp"

#include "base/url.hpp"

namespace core::clone_url {
namespace {

// Each segment as it is, with nothing in it read as a separator, an escape, a query or a fragment.
void append_path_text(std::string& out, std::string_view path) {
    while (true) {
        auto slash = path.find('/');
        base::url::percent_encode_to(out, path.substr(0, slash), base::url::path_segment_set);
        if (slash == std::string_view::npos) break;
        out += '/';
        path.remove_prefix(slash + 1);
    }
}

}  // namespace

std::string clone_url(std::string_view git_base_url, std::string_view owner_path, std::string_view repo_slug) {
    while (!owner_path.empty() && owner_path.front() == '/') owner_path.remove_prefix(1);
    while (!owner_path.empty() && owner_path.back() == '/') owner_path.remove_suffix(1);
    std::string out;
    // The escapes of a segment are rare: the parts as they are, and a little room for the separators.
    out.reserve(git_base_url.size() + owner_path.size() + repo_slug.size() + 16);
    out = git_base_url.substr(0, git_base_url.find_first_of("?#"));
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
