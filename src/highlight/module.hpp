#pragma once
// What the highlighting module (a shared object of its own, loaded on first use) and the programs that load
// it share. The module carries the highlighting library and the Qt it stands on, so that a process that never
// highlights maps none of them. Both sides are built from one tree with one compiler, so the table holds C++
// types; the version catches a module left over from another build.
#include "highlight/highlight.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace highlight::module {

inline constexpr int kVersion = 1;

// The module's file name; it sits in the running program's own directory.
inline constexpr std::string_view kFileName = "voskarn-highlight.so";

// The one symbol the module exports: a function returning its table.
inline constexpr const char* kEntrySymbol = "voskarn_highlight_entry";

struct Entry {
    int version;
    const Syntax* (*find_syntax)(std::string_view file_name, std::string_view text);
    std::string_view (*syntax_name)(const Syntax& syntax);
    // The lines of html_lines for a syntax of this module.
    std::vector<std::string> (*html_lines)(const Syntax& syntax, std::string_view text);
};

using EntryFunction = const Entry* (*)();

// The text cut into the display lines html_lines describes, each made HTML by `line_html` (called once per
// line, in order).
template <class LineHtml>
std::vector<std::string> cut_lines(std::string_view text, LineHtml&& line_html) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (true) {
        size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line_html(line));
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return lines;
}

}  // namespace highlight::module
