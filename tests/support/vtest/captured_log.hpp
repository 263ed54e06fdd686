#pragma once
// The log lines written while it lives, through a default logger that keeps them ("<level> <text>", the level
// as spdlog names it: "info", "warning", "error"; `kWithTarget` puts the line's target between the two); the
// logger before it is put back at its end. For code that logs through the default logger in the test's own
// process.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace vtest {

class CapturedLog {
public:
    static constexpr const char* kWithTarget = "%l %n %v";
    explicit CapturedLog(const char* pattern = "%l %v")
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), before_(spdlog::default_logger()) {
        auto logger = std::make_shared<spdlog::logger>("captured", sink_);
        logger->set_level(spdlog::level::trace);
        logger->set_pattern(pattern);
        spdlog::set_default_logger(logger);
    }
    ~CapturedLog() { spdlog::set_default_logger(before_); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    std::vector<std::string> lines() const {
        auto out = sink_->last_formatted();
        for (auto& line : out)
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> before_;
};

}  // namespace vtest
