/*
 * Strips ASCII and UTF-8 encoded whitespace from the ends of a string by narrowing the view, so
 * nothing is copied and the result lives only as long as the caller's buffer.
 */
#include "git/protocol/text.hpp"

namespace git::protocol {

namespace {
// UTF-8 forms of the White_Space characters beyond ASCII.
constexpr std::string_view kWideSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                            "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
                                            "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                            "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Bytes from 0x80 up never match, whether char is signed or not.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f); }
}  // namespace

std::string_view trim_trailing_ws(std::string_view s) {
    while (!s.empty()) {
        if (ascii_space(s.back())) {
            s.remove_suffix(1);
            continue;
        }
        bool cut = false;
        // Each entry begins with a lead byte, so in valid UTF-8 a match is one whole character:
        // "a\xC2\xA0 " loses the space, then both bytes, and stops at "a".
        for (auto w : kWideSpaces)
            if (s.ends_with(w)) {
                s.remove_suffix(w.size());
                cut = true;
                break;
            }
        if (!cut) break;
    }
    return s;
}

std::string_view trim_ws(std::string_view s) {
    s = trim_trailing_ws(s);
    // All-whitespace input is already empty here.
    while (!s.empty()) {
        if (ascii_space(s.front())) {
            s.remove_prefix(1);
            continue;
        }
        bool cut = false;
        for (auto w : kWideSpaces)
            if (s.starts_with(w)) {
                s.remove_prefix(w.size());
                cut = true;
                break;
            }
        if (!cut) break;
    }
    return s;
}

}  // namespace git::protocol
