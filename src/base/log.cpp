/*
 * Passes a finished line straight to the sinks of spdlog's default logger, so that each line can
 * carry its own target. The level is tested against the logger first and again by each sink, and a
 * line that fails is reported outside the log.
 */
#include "base/log.hpp"

#include <cstdio>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace base::log {

bool enabled(spdlog::level::level_enum level) { return spdlog::default_logger_raw()->should_log(level); }

void write_line(const Site& site, spdlog::level::level_enum level, std::string_view text) {
    auto* logger = spdlog::default_logger_raw();
    // The line carries its target where a logger's name would stand, so one logger serves every target.
    spdlog::details::log_msg msg(spdlog::source_loc{site.file, site.line, nullptr},
                                 spdlog::string_view_t(site.target.data(), site.target.size()), level,
                                 spdlog::string_view_t(text.data(), text.size()));
    // Calling the sinks directly bypasses the logger's own flushing, so its flush level is applied
    // here.
    const bool flush = level >= logger->flush_level();
    for (const auto& sink : logger->sinks()) {
        if (!sink->should_log(level)) continue;
        sink->log(msg);
        if (flush) sink->flush();
    }
}

void report_failure(const Site& site, const char* what) {
    // The target's length goes along as the precision of %.*s, since a string_view need not end in
    // NUL.
    std::fprintf(stderr, "log line of %.*s %s:%d not written: %s\n", static_cast<int>(site.target.size()), site.target.data(), site.file,
                 site.line, what);
}

}  // namespace base::log
