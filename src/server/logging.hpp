#pragma once
// Process-wide logging: one text line per event on standard output, filtered by VOSKARN_LOG (comma-separated
// directives such as "warn" or "voskarn::git=debug"; "warn" when unset or invalid, nothing when empty),
// colour unless NO_COLOR is set to non-empty text.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace server {

struct LogFilter {
    // Level names as spdlog knows them ("trace" ... "off"); `fallback` applies to targets without a directive.
    std::string fallback = "off";
    // A directive's target covers itself and the module paths inside it ("voskarn::limits" covers
    // "voskarn::limits::subject", not "voskarn::limits_x"); the longest one that covers a target decides.
    // A line's target is the module path of its statement (base/log.hpp).
    std::map<std::string, std::string> targets;

    // The level name that applies to `target`.
    const std::string& level_for(std::string_view target) const;
};

// nullopt when any directive is invalid.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// Reads VOSKARN_LOG and NO_COLOR and installs the logger.
void install_logging();

// Whether the installed filter lets a line of `target` at `level` ("warn", "err") through: for the lines
// written beside the logger (the process's ends, told from a signal handler).
bool passes(std::string_view target, std::string_view level);

}  // namespace server
