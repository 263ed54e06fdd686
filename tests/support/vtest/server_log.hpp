#pragma once
// Reading a test server's log (`ServerProcess::output`): one line per event, "<time>Z <LEVEL> <target>: <text>".
#include <string>
#include <string_view>
#include <vector>

namespace vtest {

// The lines of a server's output logged at `level` ("ERROR", "WARN", ...), which the log right-aligns in five
// characters.
inline std::string lines_at(const std::string& output, std::string_view level) {
    const std::string mark = "Z " + std::string(level.size() < 5 ? 5 - level.size() : 0, ' ') + std::string(level) + " ";
    std::string out;
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t nl = output.find('\n', at);
        const std::string_view line = std::string_view(output).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? output.size() : nl + 1;
        // The level follows the time, the line's first word.
        const std::size_t z = line.find(mark);
        if (z != std::string_view::npos && line.find(' ') == z + 1) out.append(line).push_back('\n');
    }
    return out;
}

// The lines of a server's output logged at ERROR level, which is kept for the server's own faults: a refusal
// of a caller's input or rights logs lower.
inline std::string error_lines(const std::string& output) { return lines_at(output, "ERROR"); }

// One line of a server's log: "<time>Z <LEVEL> <target>: <file>:<line>: <text>".
struct LogLine {
    std::string level;   // "ERROR", "WARN", "INFO", ...
    std::string target;  // the logging module, "voskarn::git_http::receive_pack"
    std::string text;    // the message and its fields, as the statement wrote them
};

// The lines of a server's output, in order; a line that is not a log line (a continued message) is skipped.
inline std::vector<LogLine> log_lines(const std::string& output) {
    std::vector<LogLine> out;
    std::size_t at = 0;
    while (at < output.size()) {
        const std::size_t nl = output.find('\n', at);
        std::string_view line = std::string_view(output).substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? output.size() : nl + 1;
        const std::size_t time_end = line.find("Z ");
        if (time_end == std::string_view::npos || line.find(' ') != time_end + 1) continue;
        line.remove_prefix(time_end + 2);
        while (line.starts_with(' ')) line.remove_prefix(1);
        const std::size_t level_end = line.find(' ');
        const std::size_t target_end = line.find(": ", level_end);
        if (level_end == std::string_view::npos || target_end == std::string_view::npos) continue;
        LogLine l{std::string(line.substr(0, level_end)), std::string(line.substr(level_end + 1, target_end - level_end - 1)), {}};
        line.remove_prefix(target_end + 2);
        // The statement's "file:line: " stands before the text.
        const std::size_t source_end = line.find(": ");
        if (source_end == std::string_view::npos) continue;
        l.text = std::string(line.substr(source_end + 2));
        out.push_back(std::move(l));
    }
    return out;
}

// Whether `text` is `pattern` whole, each "*" of the pattern standing for any run of characters.
inline bool fits(std::string_view text, std::string_view pattern) {
    const std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return text == pattern;
    if (!text.starts_with(pattern.substr(0, star))) return false;
    text.remove_prefix(star);
    pattern.remove_prefix(star + 1);
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
        if (fits(text.substr(skip), pattern)) return true;
    return false;
}

// The lines of `output`, each as "<LEVEL> <target>: <text>", that fit `pattern` (see `fits`) whole.
inline std::vector<std::string> lines_fitting(const std::string& output, std::string_view pattern) {
    std::vector<std::string> out;
    for (const auto& l : log_lines(output)) {
        std::string line = l.level + " " + l.target + ": " + l.text;
        if (fits(line, pattern)) out.push_back(std::move(line));
    }
    return out;
}

}  // namespace vtest
