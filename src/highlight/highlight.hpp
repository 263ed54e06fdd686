#pragma once
// Syntax highlighting of source text into HTML lines, with the highlighting library's built-in definitions.
// The library lives in a module of its own beside the program (module_file), loaded on the first use of all;
// when it cannot be loaded, that is logged once and no file has a syntax, so text is shown escaped and
// unhighlighted (a load that found the process out of descriptors is tried again by a later caller).
//
// How callers share the library: all highlighting runs on a small set of threads of its own (started on the
// first use, sized from the processors), never on the caller's thread, the I/O threads or the blocking pool.
// Each of them holds its own set of the library's definitions, loaded as its files first need them: the
// library's objects may be used from several threads only as separate instances, so no two threads ever
// share one, and the threads highlight side by side. Each thread takes turns among the files it holds, a short
// slice of lines each, so a small file is not held behind a large one. A file's highlighting is bounded
// (Bounds): a line too long, the lines after the file's share of work is spent or its wait is over, and every
// line once its reader has gone, are shown plain (escaped, the same lines), as is the whole file when the
// threads hold as many files as they take, in all or of its client.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace highlight {

// One syntax definition of the built-in set; it lives as long as the process.
class Syntax;

// The syntax of a file: a definition listing the whole file name, else one listing its extension (the text
// after the last "." that is not the name's first character; ASCII letter case ignored), else one recognised
// from the text's first line ("#!" interpreters, an XML declaration). Nothing when none is found, and for
// the plain-text definition. While another caller is still loading
// the module this waits for it only a moment (half a second) and then answers nothing, so no page waits long
// on a slow load; the first caller loads it itself.
const Syntax* find_syntax(std::string_view file_name, std::string_view text);

// The definition's display name ("C++", "Python", ...).
std::string_view syntax_name(const Syntax& syntax);

// What bounds a file's highlighting; the lines beyond are shown plain. A line longer than `line_bytes` is
// shown plain and the parser goes on after it as after a line it failed on: the library's cost grows faster
// than a line's length (a minified script's line of a mebibyte would take minutes), and no such line is read.
// `work` is the time on a highlighting thread's processor a file may use, `wait` how long after it was asked
// for its lines are ready, whatever holds the threads; the lines after either is spent are plain.
struct Bounds {
    std::size_t line_bytes = 4096;
    std::chrono::milliseconds work{400};
    std::chrono::milliseconds wait{1000};
};

// Bounds for a caller that wants the whole text and no page waiting (tools, tests): lines over the bound are
// plain still, the rest may take a minute.
inline constexpr Bounds kUnhurried{.work = std::chrono::minutes(1), .wait = std::chrono::minutes(1)};

// The text cut into display lines at each line feed, each without its line feed and one carriage return
// before it; a text ending in a line feed has a last, empty line and an empty text has one empty line.
// Each line is HTML: "&", "<" and ">" escaped (quotes kept), and with a syntax every stretch whose format
// maps to a class wrapped in <span class="voskarn-syntax-...">, each such stretch (and each between them) without a
// carriage return at its end, so a last line ending in a lone one loses it too. One parser state runs through the whole
// text, so constructs spanning lines keep their class. With a syntax the lines are made on the highlighting
// threads under `bounds`, and this waits for them (not for an I/O thread: pages await `highlighted`, under the
// pages' Bounds); a definition that cannot be loaded shows the text plain.
std::vector<std::string> html_lines(const Syntax* syntax, std::string_view text, Bounds bounds = kUnhurried);

// A file's lines (as html_lines), with the name of its syntax ("" without one, and when its definition cannot
// be loaded or the file never had a turn before it was shown plain).
struct Highlighted {
    std::string language;
    std::vector<std::string> lines;
    // Whether a bound made lines of a file with a syntax plain.
    bool cut = false;
};

// The file's syntax found (find_syntax) and its lines made on the highlighting threads, under `bounds`, for
// `client` (the page's client address): the threads give their turns to the files of clients with fewer files
// on them first. `stop` (the reader has gone) makes the lines not yet made plain. `done` is called once with the
// result, on a highlighting thread or on the one that keeps the waits (a file the threads have no place for, or
// one whose place went to another client's, comes back plain at once), or on the caller's own when the threads
// could not be started.
void highlight_file(std::string file_name, std::string text, std::string client, std::stop_token stop,
                    std::function<void(Highlighted)> done, Bounds bounds = {});

// highlight_file for a coroutine: it waits without holding a thread, and resumes on its own executor.
boost::asio::awaitable<Highlighted> highlighted(std::string file_name, std::string text, std::string client, std::stop_token stop);

// The threads that highlight: a quarter of the processors, at least two and at most eight.
unsigned highlight_threads();

// How many files the highlighting threads hold or have waiting, in all and of one client; a file asked for
// beyond either comes back plain at once, except one beyond `files` alone of a client holding less than its
// part of them (`files` divided among the clients on the threads, its own among them): it takes the place of
// the file of the client holding most whose wait ends first, and that file comes back at once, plain from
// where it was.
struct QueueBounds {
    std::size_t files = 0;
    std::size_t per_client = 0;
};
QueueBounds queue_bounds();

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
