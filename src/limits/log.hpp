#pragma once
// The rate limiter logs under its module targets ("voskarn_limits", "voskarn_limits::cache",
// "voskarn_limits::subject"), falling back to the default logger where no target logger is installed.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace limits {

inline std::shared_ptr<spdlog::logger> target_log(const std::string& target) {
    auto log = spdlog::get(target);
    return log ? log : spdlog::default_logger();
}

}  // namespace limits
