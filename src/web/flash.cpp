#include "web/flash.hpp"

#include <algorithm>

#include "web/session.hpp"

namespace web::flash {

namespace {
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
}

std::string bounded(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    if (limit < kEllipsis.size()) return std::string();
    std::size_t cut = limit - kEllipsis.size();
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + std::string(kEllipsis);
}

void set_flash(http::Session& s, std::string key, std::string_view message) {
    s.remove(key);
    const std::size_t used = s.serialize().size();
    // The key, its quotes, colon and comma; escapes in the message may take up to six bytes a character, so
    // the room is counted on the escaped form.
    const std::size_t overhead = key.size() + 6;
    std::size_t room = used + overhead >= kSessionBudget ? 0 : kSessionBudget - used - overhead;
    std::string text = bounded(message, std::min(room, kMaxMessage));
    http::Session probe = s;
    probe.insert(key, text);
    while (!text.empty() && probe.serialize().size() > kSessionBudget) {
        text = bounded(text, text.size() / 2);
        probe.insert(key, text);
    }
    session::insert_value(s, std::move(key), std::move(text));
}

std::optional<std::string> take_flash(http::Session& s, std::string_view key) { return session::remove_value(s, key); }

}  // namespace web::flash
