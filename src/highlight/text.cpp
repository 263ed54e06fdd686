/*
 * Maps format names to CSS classes through an ordered substring table and escapes text for HTML,
 * keeping no state between calls.
 */
#include "highlight/highlight.hpp"

#include <array>

namespace highlight {

namespace {

struct ClassRule {
    std::string_view needle;
    // Points at a string literal, so a returned class may be kept without copying.
    std::string_view css;
};

// Tried in order for each name; "constant.numeric" must stay before "constant".
constexpr std::array<ClassRule, 11> kClassRules{{
    {"comment", "voskarn-syntax-comment"},
    {"string", "voskarn-syntax-string"},
    {"constant.numeric", "voskarn-syntax-number"},
    {"keyword", "voskarn-syntax-keyword"},
    {"storage", "voskarn-syntax-keyword"},
    {"entity.name.function", "voskarn-syntax-function"},
    {"support.function", "voskarn-syntax-function"},
    {"entity.name.type", "voskarn-syntax-type"},
    {"support.type", "voskarn-syntax-type"},
    {"constant", "voskarn-syntax-constant"},
    {"variable", "voskarn-syntax-variable"},
}};

}  // namespace

std::string_view class_for_names(const std::vector<std::string>& names) {
    // Names outrank rules: {"keyword", "comment"} gives the keyword class although the comment
    // rule stands first. An empty name matches nothing and falls through to the next.
    for (const auto& name : names)
        for (const auto& rule : kClassRules)
            if (name.find(rule.needle) != std::string::npos) return rule.css;
    return {};
}

void append_escaped(std::string& out, std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* rep = nullptr;
        switch (text[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            default: continue;
        }
        // For "a<b" this copies "a" at i = 1, then start becomes 2.
        out.append(text.substr(start, i - start));
        out += rep;
        start = i + 1;
    }
    // After a final escaped character start equals text.size(), where substr gives an empty view
    // without throwing.
    out.append(text.substr(start));
}

}  // namespace highlight
