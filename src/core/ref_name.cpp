/*
 * Checks a branch name in a single pass of ordered tests and reports the first one that fails.
 * Whole-name tests run first, then the name is split at each slash and every piece gets its own
 * check. The reasons are string literals, so a returned view outlives the name.
 */
#include "core/ref_name.hpp"

#include "base/unicode.hpp"

namespace core::ref_name {

namespace {

// Bytes from 0x80 up pass, which lets non-ASCII letters through.
bool forbidden_byte(unsigned char c) {
    if (c < 0x20 || c == 0x7f) return true;
    switch (c) {
        case ' ':
        case '~':
        case '^':
        case ':':
        case '?':
        case '*':
        case '[':
        case '\\': return true;
        default: return false;
    }
}

// One slash-separated piece: not empty, not starting with "." and not ending with ".lock".
std::optional<std::string_view> component_problem(std::string_view part) {
    if (part.empty()) return "has an empty path component";
    if (part.front() == '.') return "has a path component starting with \".\"";
    if (part.ends_with(".lock")) return "has a path component ending with \".lock\"";
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> branch_name_problem(std::string_view name) {
    // Must come first: the front() and back() calls below need a non-empty name.
    if (name.empty()) return "is empty";
    if (name.size() > kMaxBranchNameBytes) return "is longer than 255 bytes";
    if (!base::unicode::is_valid_utf8(name)) return "is not valid UTF-8";
    if (name.front() == '-') return "starts with \"-\"";
    if (name == "HEAD" || name == "@") return "names HEAD";
    for (char c : name)
        if (forbidden_byte(static_cast<unsigned char>(c))) return "contains a control character, space, or one of ~ ^ : ? * [ \\";
    if (name.find("..") != std::string_view::npos) return "contains \"..\"";
    if (name.find("@{") != std::string_view::npos) return "contains \"@{\"";
    if (name.back() == '.') return "ends with \".\"";
    // A leading, doubled or trailing slash yields an empty piece: "a/" gives "a", then start
    // equals the size and substr returns "", which is refused.
    for (std::size_t start = 0;;) {
        std::size_t slash = name.find('/', start);
        auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (auto problem = component_problem(part)) return problem;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

}  // namespace core::ref_name
