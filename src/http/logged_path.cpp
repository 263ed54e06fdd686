#include "http/logged_path.hpp"

namespace http {

namespace {

// Where the path of a request target begins: at once in the origin form ("/p?q"), after the scheme and the
// authority in the absolute form ("http://host/p"); none in the other forms.
std::size_t path_start(std::string_view target) {
    if (target.starts_with('/')) return 0;
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::string_view::npos;
    return target.find('/', scheme_end + 3);
}

}  // namespace

std::string logged_path(std::string_view target, std::span<const std::string> hidden) {
    const std::size_t at = path_start(target);
    if (at == std::string_view::npos) return std::string(target);
    const std::string_view path = target.substr(at);
    for (const auto& prefix : hidden)
        if (path.starts_with(prefix)) return std::string(target.substr(0, at)) + prefix + "*";
    return std::string(target);
}

}  // namespace http
