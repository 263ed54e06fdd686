#include "face/session_age.hpp"

#include <charconv>
#include <optional>
#include <string>

namespace face::session_age {

namespace {

std::optional<std::int64_t> read_integer(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return n;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void stamp(http::Session& s, std::int64_t generation, std::chrono::system_clock::time_point now) {
    s.insert(std::string(kSignedInAt), std::to_string(unix_seconds(now)));
    s.insert(std::string(kGeneration), std::to_string(generation));
}

void stamp(http::Session& s, std::int64_t generation) { stamp(s, generation, std::chrono::system_clock::now()); }

bool is_current(const http::Session& s, std::int64_t generation, std::chrono::seconds lifetime,
                std::chrono::system_clock::time_point now) {
    auto issued = read_integer(s.get(kSignedInAt));
    if (!issued) return false;
    if (unix_seconds(now) - *issued >= lifetime.count()) return false;
    auto made_under = s.get(kGeneration) ? read_integer(s.get(kGeneration)) : std::optional<std::int64_t>(0);
    return made_under && *made_under == generation;
}

bool is_current(const http::Session& s, std::int64_t generation, std::chrono::seconds lifetime) {
    return is_current(s, generation, lifetime, std::chrono::system_clock::now());
}

}  // namespace face::session_age
