#include "server/logging.hpp"

#include "base/dotenv.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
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

// Lets through what the filter allows for the logging target; the loggers themselves stop only what no
// directive could let through, so a message below every directive costs no formatting.
class FilterSink final : public spdlog::sinks::sink {
public:
    FilterSink(LogFilter filter, std::shared_ptr<spdlog::sinks::sink> inner) : filter_(std::move(filter)), inner_(std::move(inner)) {}
    void log(const spdlog::details::log_msg& msg) override {
        auto name = msg.logger_name;
        if (msg.level >= spdlog::level::from_str(filter_.level_for(std::string_view(name.data(), name.size())))) inner_->log(msg);
    }
    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> f) override { inner_->set_formatter(std::move(f)); }

private:
    LogFilter filter_;
    std::shared_ptr<spdlog::sinks::sink> inner_;
};

// The filter installed last, for passes(); nothing passes before one is installed.
LogFilter g_installed{"off", {}};

}  // namespace

const std::string& LogFilter::level_for(std::string_view target) const {
    const std::string* best = &fallback;
    std::size_t best_len = 0;
    bool found = false;
    for (const auto& [t, level] : targets) {
        // A module covers the modules inside it, never one whose name merely begins alike ("voskarn::git" is
        // not "voskarn::git_http").
        bool covers = target.starts_with(t) && (target.size() == t.size() || target.substr(t.size()).starts_with("::"));
        if (covers && (!found || t.size() > best_len)) {
            best = &level;
            best_len = t.size();
            found = true;
        }
    }
    return *best;
}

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

    auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colour ? spdlog::color_mode::always : spdlog::color_mode::never);

    // Every logger, also those made later for a target, passes messages at the most verbose level any
    // directive names; the sink then applies the filter to the message's target.
    auto most_verbose = spdlog::level::from_str(filter.fallback);
    for (const auto& [t, l] : filter.targets) most_verbose = std::min(most_verbose, spdlog::level::from_str(l));
    g_installed = filter;
    auto logger = std::make_shared<spdlog::logger>("voskarn", std::make_shared<FilterSink>(std::move(filter), out));
    logger->set_level(most_verbose);
    spdlog::set_default_logger(logger);
    spdlog::set_level(most_verbose);
    // The registry's formatter, not only the sink's: loggers registered later for their targets are given
    // the registry's formatter, which would otherwise be spdlog's own layout.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<LevelFlag>('*').add_flag<SourceFlag>('&');
    formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n:%& %v");
    spdlog::set_formatter(std::move(formatter));
    spdlog::flush_on(spdlog::level::trace);
}

bool passes(std::string_view target, std::string_view level) {
    return spdlog::level::from_str(std::string(level)) >= spdlog::level::from_str(g_installed.level_for(target));
}

}  // namespace server
