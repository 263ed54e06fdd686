/*
 * Turns UUID texts into 16 bytes and back, and draws random ones. The parser strips an optional
 * frame, checks every remaining character, then checks lengths, and only then converts digit
 * pairs, so the conversion needs no error path. Writing and parsing share one table of group
 * lengths, which keeps the hyphenated layout the same in both directions.
 */
#include "base/uuid.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/hex.hpp"

namespace base::uuid {
namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    // Bytes from 0xF8 up fail the first test and reach this line, where they count as 1, like a
    // continuation byte does at the end.
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// Counted in hexadecimal digits, 32 in total; each is even, so append_to can halve it to get whole
// bytes.
constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};

}  // namespace

bool Uuid::is_nil() const {
    for (auto b : bytes)
        if (b != 0) return false;
    return true;
}

std::string Uuid::to_simple() const { return hex::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); }

void Uuid::append_to(std::string& s) const {
    // Every record's answer writes its identifiers: the 36 characters are written in place, in one growth.
    static constexpr char digits[] = "0123456789abcdef";
    const std::size_t start = s.size();
    s.resize(start + 36);
    char* p = s.data() + start;
    // Runs on across the groups and is not reset: they cover bytes 0-3, 4-5, 6-7, 8-9 and 10-15.
    std::size_t at = 0;
    for (std::size_t g = 0; g < kGroupLengths.size(); ++g) {
        if (g > 0) *p++ = '-';
        for (std::size_t end = at + kGroupLengths[g] / 2; at < end; ++at) {
            *p++ = digits[bytes[at] >> 4];
            *p++ = digits[bytes[at] & 0xF];
        }
    }
}

std::string Uuid::to_string() const {
    std::string s;
    s.reserve(36);
    append_to(s);
    return s;
}

std::expected<Uuid, std::string> parse(std::string_view text) {
    std::size_t offset = 0;
    std::string_view body = text;
    // A framed text must be hyphenated: 32 bare digits in braces go to the group check and fail
    // with "expected 5, found 1".
    bool framed = false;
    constexpr std::string_view urn = "urn:uuid:";
    if (body.starts_with(urn)) {
        body.remove_prefix(urn.size());
        offset = urn.size();
        framed = true;
    } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, body.size() - 2);
        offset = 1;
        framed = true;
    }

    std::size_t hyphens = 0;
    // Characters are judged before any length, so a short text holding a bad character is reported
    // for the character.
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '-') {
            ++hyphens;
            continue;
        }
        if (base::hex::digit_value(c) < 0) {
            // The message quotes the whole UTF-8 character, cut at the end of the text, and gives
            // its byte position counted from 1 in the unstripped text.
            std::size_t len = std::min(utf8_length(static_cast<unsigned char>(c)), body.size() - i);
            return std::unexpected(
                fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
                            body.substr(i, len), offset + i + 1));
        }
    }

    std::string digits;
    if (hyphens == 0 && !framed) {
        if (body.size() != 32)
            return std::unexpected(fmt::format("invalid length: expected length 32 for simple format, found {}", text.size()));
        digits = body;
    } else {
        // Exactly four hyphens guarantee that each find below succeeds for the first four groups.
        if (hyphens != 4) return std::unexpected(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
        std::size_t start = 0;
        for (std::size_t g = 0; g < 5; ++g) {
            std::size_t end = g < 4 ? body.find('-', start) : body.size();
            std::size_t len = end - start;
            if (len != kGroupLengths[g])
                return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLengths[g], len));
            digits += body.substr(start, len);
            start = end + 1;
        }
    }

    Uuid u;
    // Both branches leave exactly 32 valid digits here; "a7" gives 10 << 4 | 7 = 167.
    for (std::size_t i = 0; i < 16; ++i)
        u.bytes[i] = static_cast<std::uint8_t>(base::hex::digit_value(digits[2 * i]) << 4 | base::hex::digit_value(digits[2 * i + 1]));
    return u;
}

std::expected<Uuid, std::string> new_v4() {
    Uuid u;
    if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) return std::unexpected(std::string("random source unavailable"));
    // The version goes into the high half of byte 6 (0xAB becomes 0x4B) and the variant into the
    // top two bits of byte 8 (0xFF becomes 0xBF); the other 122 bits stay random.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    return u;
}

}  // namespace base::uuid
