#pragma once
// Syntax highlighting of source text into HTML lines. The syntax definitions are the highlighting library's
// built-in set; each is loaded the first time a file needs it and only read afterwards, so any thread may
// highlight at the same time as others. The library lives in a module of its own beside the program
// (module_file), loaded on the first use of all; when it cannot be loaded, that is logged once and no file has
// a syntax, so text is shown escaped and unhighlighted (a load that found the process out of descriptors is
// tried again by a later caller).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace highlight {

// One syntax definition of the built-in set; it lives as long as the process.
class Syntax;

// The syntax of a file: a definition listing the whole file name, else one listing its extension (the text
// after the last "." that is not the name's first character; ASCII letter case ignored), else one recognised
// from the text's first line ("#!" interpreters, an XML declaration). Nothing when none is found, and for
// the plain-text definition, and for a definition that cannot be loaded. While another caller is still loading
// the module this waits for it only a moment (half a second) and then answers nothing, so no page waits long
// on a slow load; the first caller loads it itself.
const Syntax* find_syntax(std::string_view file_name, std::string_view text);

// The definition's display name ("C++", "Python", ...).
std::string_view syntax_name(const Syntax& syntax);

// The text cut into display lines at each line feed, each without its line feed and one carriage return
// before it; a text ending in a line feed has a last, empty line and an empty text has one empty line.
// Each line is HTML: "&", "<" and ">" escaped (quotes kept), and with a syntax every stretch whose format
// maps to a class wrapped in <span class="voskarn-syntax-...">. One parser state runs through the whole
// text, so constructs spanning lines keep their class.
std::vector<std::string> html_lines(const Syntax* syntax, std::string_view text);

// The class a format gets, from its names innermost first (the library's style name as a dotted scope such
// as "constant.numeric", then the format's own name): for each name the first matching rule of the class
// table decides. Empty when no name matches.
std::string_view class_for_names(const std::vector<std::string>& names);

// The highlighting module's file: in the directory of the running program's own file. An error when it cannot
// be read there; a program that highlights checks this at start, before it serves anything.
std::expected<std::string, std::string> module_file();

// "&", "<" and ">" escaped, appended to `out`.
void append_escaped(std::string& out, std::string_view text);

}  // namespace highlight
