#include "git/protocol/text.hpp"

namespace git::protocol {

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t sequence_length(std::string_view s, size_t i) {
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if ((c >> 5) == 6) { n = 2; cp = c & 0x1f; }
    else if ((c >> 4) == 14) { n = 3; cp = c & 0x0f; }
    else if ((c >> 3) == 30) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = s[i + k];
        if ((d >> 6) != 2) return 0;
        cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr uint32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}
}  // namespace

bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t n = sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = sequence_length(s, i);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

namespace {
// UTF-8 forms of the White_Space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }
}  // namespace

std::string_view trim_trailing_ws(std::string_view s) {
    while (!s.empty()) {
        if (ascii_space(s.back())) { s.remove_suffix(1); continue; }
        bool cut = false;
        for (auto w : kWideSpaces)
            if (s.ends_with(w)) { s.remove_suffix(w.size()); cut = true; break; }
        if (!cut) break;
    }
    return s;
}

std::string_view trim_ws(std::string_view s) {
    s = trim_trailing_ws(s);
    while (!s.empty()) {
        if (ascii_space(s.front())) { s.remove_prefix(1); continue; }
        bool cut = false;
        for (auto w : kWideSpaces)
            if (s.starts_with(w)) { s.remove_prefix(w.size()); cut = true; break; }
        if (!cut) break;
    }
    return s;
}

}  // namespace git::protocol
