#pragma once
// Log statements. Each line names, as its target, the module path of the code that logs it, derived at compile
// time from the statement's source path (src/git/pack/writer.cpp logs as "voskarn::git::pack::writer"), and
// the source file and line of the statement; the process's filter (VOSKARN_LOG) selects lines by that target.
//
//   VOSKARN_WARN("could not store an event: {}", why);
//
// The lines go to the sinks of the default logger, which the server's start-up installs; before that, and in
// the tests and the administration program, they go to spdlog's own default. Header-only: the layers that may
// reach nothing else of base (runtime, highlight) log through it too.
#include <cstddef>
#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

namespace base::log {

// Where a log statement stands. `file` is NUL-terminated (a tail of the compiler's own path text).
struct Site {
    std::string_view target;
    const char* file = "";
    int line = 0;
};

// The target and the shown path of a source file, as the compiler names it (absolute, or relative to the
// build directory): the path from its last "src/" folder on; a file outside src/ logs as "voskarn" and shows
// its path whole.
template <std::size_t N>
struct SiteText {
    char target[N]{};
    std::size_t target_size = 0;
    std::size_t file_at = 0;
};

template <std::size_t N>
consteval SiteText<2 * N + 16> site_text(const char (&path)[N]) {
    SiteText<2 * N + 16> out;
    const std::size_t size = N - 1;
    std::size_t src = size;
    for (std::size_t i = 0; i + 4 <= size; ++i)
        if (path[i] == 's' && path[i + 1] == 'r' && path[i + 2] == 'c' && path[i + 3] == '/' && (i == 0 || path[i - 1] == '/')) src = i;
    auto put = [&out](char c) { out.target[out.target_size++] = c; };
    for (char c : std::string_view("voskarn")) put(c);
    if (src == size) return out;
    out.file_at = src;
    std::size_t end = size;
    for (std::size_t i = src + 4; i < size; ++i) {
        if (path[i] == '/') end = size;
        else if (path[i] == '.' && end == size) end = i;
    }
    put(':');
    put(':');
    for (std::size_t i = src + 4; i < end; ++i) {
        if (path[i] == '/') {
            put(':');
            put(':');
        } else {
            put(path[i]);
        }
    }
    return out;
}

// Whether a line at `level` can pass the installed filter for any target; below that nothing is formatted.
inline bool enabled(spdlog::level::level_enum level) { return spdlog::default_logger_raw()->should_log(level); }

// Hands one formatted line to the default logger's sinks, which filter it by its target: the line carries its
// target where a logger's name would stand, so one logger serves every target.
inline void write_line(const Site& site, spdlog::level::level_enum level, std::string_view text) {
    auto* logger = spdlog::default_logger_raw();
    spdlog::details::log_msg msg(spdlog::source_loc{site.file, site.line, nullptr},
                                 spdlog::string_view_t(site.target.data(), site.target.size()), level,
                                 spdlog::string_view_t(text.data(), text.size()));
    const bool flush = level >= logger->flush_level();
    for (const auto& sink : logger->sinks()) {
        if (!sink->should_log(level)) continue;
        sink->log(msg);
        if (flush) sink->flush();
    }
}

// A line that could not be formatted or written is reported on standard error; it never stops the caller.
inline void report_failure(const Site& site, const char* what) {
    std::fprintf(stderr, "log line of %.*s %s:%d not written: %s\n", static_cast<int>(site.target.size()), site.target.data(), site.file,
                 site.line, what);
}

template <class... A>
void write(const Site& site, spdlog::level::level_enum level, fmt::format_string<A...> format, A&&... args) {
    if (!enabled(level)) return;
    try {
        write_line(site, level, fmt::format(format, std::forward<A>(args)...));
    } catch (const std::exception& e) { report_failure(site, e.what()); } catch (...) {
        report_failure(site, "unknown exception");
    }
}

}  // namespace base::log

// The site of the statement it stands in, computed once at compile time.
#define VOSKARN_LOG_SITE                                                                                                             \
    ([]() -> const ::base::log::Site& {                                                                                              \
        static constexpr auto voskarn_log_text = ::base::log::site_text(__FILE__);                                                   \
        static constexpr ::base::log::Site voskarn_log_site{std::string_view(voskarn_log_text.target, voskarn_log_text.target_size), \
                                                            __FILE__ + voskarn_log_text.file_at, __LINE__};                          \
        return voskarn_log_site;                                                                                                     \
    }())

#define VOSKARN_TRACE(...) ::base::log::write(VOSKARN_LOG_SITE, ::spdlog::level::trace, __VA_ARGS__)
#define VOSKARN_DEBUG(...) ::base::log::write(VOSKARN_LOG_SITE, ::spdlog::level::debug, __VA_ARGS__)
#define VOSKARN_INFO(...) ::base::log::write(VOSKARN_LOG_SITE, ::spdlog::level::info, __VA_ARGS__)
#define VOSKARN_WARN(...) ::base::log::write(VOSKARN_LOG_SITE, ::spdlog::level::warn, __VA_ARGS__)
#define VOSKARN_ERROR(...) ::base::log::write(VOSKARN_LOG_SITE, ::spdlog::level::err, __VA_ARGS__)
