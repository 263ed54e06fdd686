#pragma once
// Minimal UTF-8 stepping for character counts and slicing. Malformed bytes count as one character each, so
// nothing here can loop forever or read past the end.

#include <cstddef>
#include <string_view>

namespace tmpl::utf8 {

inline std::size_t seq_len(std::string_view s, std::size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

inline std::size_t count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += seq_len(s, i)) ++n;
    return n;
}

// Byte offset of the character numbered `chars` (or the size when the text is shorter).
inline std::size_t offset_of(std::string_view s, std::size_t chars) {
    std::size_t i = 0;
    while (chars > 0 && i < s.size()) {
        i += seq_len(s, i);
        --chars;
    }
    return i;
}

}  // namespace tmpl::utf8
