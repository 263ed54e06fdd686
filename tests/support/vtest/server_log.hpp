#pragma once
// Reading a test server's log (`ServerProcess::output`): one line per event, "<time>Z <LEVEL> <target>: <text>".
#include <string>
#include <string_view>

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

}  // namespace vtest
