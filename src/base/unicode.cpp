/*
 * Checks, repairs, trims, counts and lower-cases UTF-8 held in byte strings. Validation, repair
 * and trimming step through the text with one decoder, so they agree on which bytes are well
 * formed and differ only in what they do when it reports a failure. Trimming returns views into
 * the caller's text, which must outlive them; repair and lower-casing build new strings. The
 * white-space test and full lower-casing rest on ICU.
 */
#include "base/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace base::unicode {
namespace {

// Decodes one scalar at `pos`; returns its length, or 0 with `bad` set to the length of the maximal
// ill-formed subsequence to replace.
std::size_t decode(std::string_view s, std::size_t pos, char32_t& out, std::size_t& bad) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    if (c < 0x80) {
        out = c;
        return 1;
    }
    std::size_t need;
    char32_t cp;
    // These bounds are for the first continuation byte: after 0xE0 and 0xF0 they shut out overlong
    // forms, after 0xED surrogates, after 0xF4 values past U+10FFFF. The loop then widens them
    // again.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) break;
        unsigned char n = b(pos + i);
        if (n < lo || n > hi) break;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (n & 0x3F);
    }
    // The byte that broke the sequence is not counted, so it is read afresh: E2 82 41 stops at `i`
    // = 2, and 41 survives as "A" after one replacement.
    if (i <= need) {
        bad = i;
        return 0;
    }
    out = cp;
    return need + 1;
}

// Length of the valid scalar ending at `end` (exclusive), scanning back over continuation bytes.
std::size_t last_scalar_start(std::string_view s, std::size_t end) {
    // Needs `end` > 0. It looks at no more than four bytes, the longest scalar, and proves nothing
    // about them: the caller must still decode at the index returned.
    std::size_t p = end - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    return p;
}

}  // namespace

bool is_readable_text(std::string_view s) { return s.find('\0') == std::string_view::npos && is_valid_utf8(s); }

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        // Most text is ASCII, always valid: eight bytes without a high bit are passed at once.
        if (s.size() - pos >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        char32_t c;
        std::size_t bad = 0;
        std::size_t n = decode(s, pos, c, bad);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c;
        std::size_t bad = 0;
        std::size_t n = decode(s, pos, c, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1 after a failure, so the loop always moves on.
            pos += bad;
        } else {
            out.append(s.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_start(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t c;
        std::size_t bad = 0;
        std::size_t n = decode(s, pos, c, bad);
        if (n == 0 || !is_white_space(c)) break;
        pos += n;
    }
    return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = last_scalar_start(s, end);
        char32_t c;
        std::size_t bad = 0;
        std::size_t n = decode(s, start, c, bad);
        // The scalar must fill the bytes up to `end` exactly. In "a" followed by a stray 0x80 the
        // start found is "a", one byte long where two are needed, so trimming stops.
        if (n != end - start || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::size_t scalar_count(std::string_view s) {
    std::size_t count = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string to_lower(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the machine's settings, such as Turkish
    // rules for "I".
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace base::unicode
