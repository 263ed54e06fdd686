#pragma once
// What the highlighting module (a shared object of its own, loaded on first use) and the programs that load
// it share. The module carries the highlighting library and the Qt it stands on, so that a process that never
// highlights maps none of them. Both sides are built from one tree with one compiler, so the table holds C++
// types; the version catches a module left over from another build.
#include "highlight/highlight.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace highlight::module {

inline constexpr int kVersion = 2;

// The module's file name; it sits in the running program's own directory.
inline constexpr std::string_view kFileName = "voskarn-highlight.so";

// The one symbol the module exports: a function returning its table.
inline constexpr const char* kEntrySymbol = "voskarn_highlight_entry";

// One file's highlighting, a line at a time: the parser state runs from each line given to the next. A line
// never given (one the caller shows plain) leaves the state as it was, as a line the parser failed on.
class LineHighlighter {
public:
    virtual ~LineHighlighter() = default;
    virtual std::string line_html(std::string_view line) = 0;
};

// A set of the library's definitions of its own (a repository of the library), for one thread alone: the
// library's objects (Qt's underneath) may be used from several threads only as separate instances. Its
// definitions load as its thread's files first need them; highlighters it gives are used on that thread, and
// do not outlive it.
class Definitions {
public:
    virtual ~Definitions() = default;
    // A highlighter of the syntax from this set's own definition; null when that definition cannot be loaded.
    virtual std::unique_ptr<LineHighlighter> highlighter(const Syntax& syntax) = 0;
};

struct Entry {
    int version;
    // Any thread: these read only the index of the definitions, made once for the process.
    const Syntax* (*find_syntax)(std::string_view file_name, std::string_view text);
    std::string_view (*syntax_name)(const Syntax& syntax);
    // A set of definitions for the calling thread (see Definitions).
    std::unique_ptr<Definitions> (*definitions)();
};

using EntryFunction = const Entry* (*)();

// The display line that starts at `pos` of the text (without its line feed and one carriage return before
// it), and where the next one starts: npos after the last line.
struct Cut {
    std::string_view line;
    size_t next;
};
inline Cut cut_at(std::string_view text, size_t pos) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    return {line, nl == std::string_view::npos ? std::string_view::npos : nl + 1};
}

// The text cut into the display lines html_lines describes, each made HTML by `line_html` (called once per
// line, in order).
template <class LineHtml>
std::vector<std::string> cut_lines(std::string_view text, LineHtml&& line_html) {
    std::vector<std::string> lines;
    for (size_t pos = 0; pos != std::string_view::npos;) {
        const Cut cut = cut_at(text, pos);
        lines.push_back(line_html(cut.line));
        pos = cut.next;
    }
    return lines;
}

}  // namespace highlight::module
