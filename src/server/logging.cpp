#include "server/logging.hpp"

#include "base/dotenv.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>

namespace server {

namespace {

std::optional<std::string> level_name(std::string_view s) {
    std::string l;
    for (char c : s) l += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (l == "trace" || l == "debug" || l == "info" || l == "off") return l;
    if (l == "warn" || l == "warning") return std::string("warn");
    if (l == "error") return std::string("err");
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
    return true;
}

// The level right-aligned in five characters: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
        auto n = names[static_cast<int>(msg.level)];
        dest.append(n.data(), n.data() + n.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// " file:line:" when the statement's source is known.
class SourceFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        if (msg.source.empty()) return;
        std::string s = std::string(" ") + msg.source.filename + ":" + std::to_string(msg.source.line) + ":";
        dest.append(s.data(), s.data() + s.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SourceFlag>(); }
};

}  // namespace

std::optional<LogFilter> parse_log_filter(std::string_view text) {
    LogFilter f;
    std::size_t i = 0;
    while (i <= text.size()) {
        auto j = text.find(',', i);
        auto d = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
        while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
        if (!d.empty()) {
            auto eq = d.find('=');
            if (eq == std::string_view::npos) {
                if (auto l = level_name(d)) f.fallback = *l;
                else if (valid_target(d)) f.targets[std::string(d)] = "trace";
                else return std::nullopt;
            } else {
                auto target = d.substr(0, eq);
                auto l = level_name(d.substr(eq + 1));
                if (!l || !valid_target(target)) return std::nullopt;
                f.targets[std::string(target)] = *l;
            }
        }
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return f;
}

void install_logging() {
    LogFilter filter;
    filter.fallback = "warn";
    if (const char* v = std::getenv("VOSKARN_LOG"); v && base::dotenv::valid_utf8(v)) {
        if (auto f = parse_log_filter(v)) filter = *f;
        else filter = LogFilter{"warn", {}};
        if (*v == '\0') filter = LogFilter{"off", {}};
    }
    const char* nc = std::getenv("NO_COLOR");
    bool colour = !(nc && *nc && base::dotenv::valid_utf8(nc));

    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').add_flag<SourceFlag>('&');
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n:%& %v");
    sink->set_formatter(std::move(formatter));
    auto logger = std::make_shared<spdlog::logger>("voskarn", sink);
    spdlog::set_default_logger(logger);

    spdlog::details::registry::log_levels levels;
    for (const auto& [t, l] : filter.targets) levels[t] = spdlog::level::from_str(l);
    auto fallback = spdlog::level::from_str(filter.fallback);
    // The default logger's target is "voskarn": a directive for it (or for a target below it) sets its level.
    if (auto it = filter.targets.find("voskarn"); it != filter.targets.end()) logger->set_level(spdlog::level::from_str(it->second));
    else logger->set_level(fallback);
    spdlog::details::registry::instance().set_levels(std::move(levels), &fallback);
    if (auto it = filter.targets.find("voskarn"); it != filter.targets.end()) logger->set_level(spdlog::level::from_str(it->second));
    spdlog::flush_on(spdlog::level::trace);
}

}  // namespace server
