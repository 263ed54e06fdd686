/*
 * Writes a sign-in's issue time, generation and id into the session as text, and later reads them
 * back to decide whether the session still counts. `stamp` writes the three keys; `is_current`
 * reads them through the same readers that are open to other callers. Each reader turns unreadable
 * text into none, and `is_current` answers false on none.
 */
#include "face/session_age.hpp"

#include <charconv>
#include <string>

namespace face::session_age {

namespace {

// The whole text must be one integer: "12x", " 12" and a number past 64 bits all give none.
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

bool stamp(http::Session& s, std::int64_t generation, std::chrono::system_clock::time_point now) {
    s.insert(std::string(kSignedInAt), std::to_string(unix_seconds(now)));
    s.insert(std::string(kGeneration), std::to_string(generation));
    auto id = base::uuid::new_v4();
    if (!id) {
        // An id left from an earlier sign-in must go, or the session could pass `is_current` with
        // the new time and the old id.
        s.remove(kSessionId);
        return false;
    }
    s.insert(std::string(kSessionId), id->to_string());
    return true;
}

bool stamp(http::Session& s, std::int64_t generation) { return stamp(s, generation, std::chrono::system_clock::now()); }

std::optional<base::uuid::Uuid> session_id(const http::Session& s) {
    auto text = s.get(kSessionId);
    if (!text) return std::nullopt;
    auto id = base::uuid::parse(*text);
    if (!id) return std::nullopt;
    return *id;
}

std::optional<std::int64_t> generation(const http::Session& s) {
    // An absent generation means 0, while text that is present but unreadable gives none, which
    // `is_current` refuses.
    if (!s.get(kGeneration)) return 0;
    return read_integer(s.get(kGeneration));
}

std::optional<std::chrono::sys_seconds> signed_in_at(const http::Session& s) {
    auto issued = read_integer(s.get(kSignedInAt));
    if (!issued) return std::nullopt;
    return std::chrono::sys_seconds(std::chrono::seconds(*issued));
}

bool is_current(const http::Session& s, const models::user::SessionUser& found, std::chrono::seconds lifetime,
                std::chrono::system_clock::time_point now) {
    if (found.session_ended || !session_id(s)) return false;
    auto issued = read_integer(s.get(kSignedInAt));
    if (!issued) return false;
    // With a lifetime of 3600, an age of 3599 seconds passes and 3600 does not.
    if (unix_seconds(now) - *issued >= lifetime.count()) return false;
    auto made_under = generation(s);
    return made_under && *made_under == found.session_generation;
}

bool is_current(const http::Session& s, const models::user::SessionUser& found, std::chrono::seconds lifetime) {
    return is_current(s, found, lifetime, std::chrono::system_clock::now());
}

}  // namespace face::session_age
