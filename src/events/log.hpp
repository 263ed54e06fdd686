#pragma once
// Warnings of event publication, under the target operators filter on.
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace events_server {

inline constexpr std::string_view kLogTarget = "voskarn_events_server";

// "<target>: <message> <fields>", the fields formatted from `fields_fmt`.
template <class... A>
void log_warn(std::string_view message, fmt::format_string<A...> fields_fmt, A&&... fields) {
    spdlog::warn("{}: {} {}", kLogTarget, message, fmt::format(fields_fmt, std::forward<A>(fields)...));
}

}  // namespace events_server
