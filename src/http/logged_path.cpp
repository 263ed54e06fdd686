#include "http/logged_path.hpp"

namespace http {

std::string logged_path(std::string_view target, std::span<const std::string> hidden) {
    for (const auto& prefix : hidden)
        if (target.starts_with(prefix)) return prefix + "*";
    return std::string(target);
}

}  // namespace http
