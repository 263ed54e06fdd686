#pragma once
// The dotenv reader behind -E/--env: NAME=value lines, optional "export", "#" comments, bare, single-quoted
// (literal) and double-quoted (escapes) values that may span lines, $NAME and ${NAME} substitution outside
// single quotes. Variables already set (to valid UTF-8) keep their value; within a file the first
// assignment of a name wins.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::dotenv {

struct Error {
    std::string message;
    std::vector<std::string> causes;
    // The message and its causes joined by ": ".
    std::string display() const;
};

// The file named by the first -E FILE, -EFILE, --env FILE or --env=FILE of the arguments (after the
// program name); the scan does not stop at "--". nullopt when none names a file.
std::optional<std::string> find_env_arg(const std::vector<std::string>& args);

using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
using Apply = std::function<std::expected<void, Error>(const std::string& name, const std::string& value)>;

// Reads `content` and calls `apply` for each assignment in order; substitutions ask `lookup` first, then
// earlier assignments of the same text. Stops at the first error.
std::expected<void, Error> parse(std::string_view content, const Lookup& lookup, const Apply& apply);

// Loads `path` into the process environment.
std::expected<void, Error> load_file(const std::string& path);

bool valid_utf8(std::string_view s);

}  // namespace base::dotenv
