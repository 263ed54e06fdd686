/*
 * Finds an image's dimensions by trying one reader per format on the leading bytes, without
 * decoding any pixels. Each reader checks its own signature and the length it needs before it
 * reads a field, and gives nothing when either fails, so the next can try. The byte helpers check
 * no bounds and rely on those tests.
 */
#include "web/repo/explorer/image_size.hpp"

namespace web::repo::explorer {

namespace {

// The casts matter because `char` may be signed: a byte of 0xFF would otherwise widen to -1 and
// spoil the other bits. Bytes 01 02 give 258 here and 513 in `le16`.
std::uint32_t be16(std::string_view b, std::size_t at) {
    return (static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t le24(std::string_view b, std::size_t at) { return le16(b, at) | (static_cast<std::uint8_t>(b[at + 2]) << 16); }

using Size = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

Size png(std::string_view b) {
    // 24 bytes reach the end of the height: signature 8, chunk length 4, chunk type 4, width 4,
    // height 4.
    if (b.size() < 24 || b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || b.substr(12, 4) != "IHDR") return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{be32(b, 16), be32(b, 20)};
}

Size gif(std::string_view b) {
    if (b.size() < 10 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return std::nullopt;
    return std::pair<std::uint64_t, std::uint64_t>{le16(b, 6), le16(b, 8)};
}

Size jpeg(std::string_view b) {
    if (b.size() < 4 || static_cast<std::uint8_t>(b[0]) != 0xFF || static_cast<std::uint8_t>(b[1]) != 0xD8) return std::nullopt;
    std::size_t at = 2;
    // Walks from segment to segment, needing four bytes each time for the marker and its length.
    while (at + 4 <= b.size()) {
        if (static_cast<std::uint8_t>(b[at]) != 0xFF) return std::nullopt;
        std::uint8_t marker = static_cast<std::uint8_t>(b[at + 1]);
        // Fill bytes may precede a marker; moving by one lets the last 0xFF pair with the real
        // marker code.
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        // These markers stand alone, with no length field to skip by.
        if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        std::uint32_t length = be16(b, at + 2);
        // C4, C8 and CC lie in the frame range but do not start a frame, so they are skipped by
        // length.
        bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (at + 9 > b.size()) return std::nullopt;
            // The height is stored before the width, hence the swapped offsets.
            return std::pair<std::uint64_t, std::uint64_t>{be16(b, at + 7), be16(b, at + 5)};
        }
        if (length < 2) return std::nullopt;
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // leads to 20. The test above for less than 2 refuses a length that could not cover
        // itself.
        at += 2 + length;
    }
    return std::nullopt;
}

Size webp(std::string_view b) {
    // 30 bytes cover the furthest read of the three chunk kinds, byte 29.
    if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return std::nullopt;
    std::string_view chunk = b.substr(12, 4);
    if (chunk == "VP8 ") {
        if (static_cast<std::uint8_t>(b[23]) != 0x9D || static_cast<std::uint8_t>(b[24]) != 0x01 ||
            static_cast<std::uint8_t>(b[25]) != 0x2A)
            return std::nullopt;
        // The low 14 bits are the size; the upper two hold a scaling hint and are masked off.
        return std::pair<std::uint64_t, std::uint64_t>{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    }
    if (chunk == "VP8L") {
        if (static_cast<std::uint8_t>(b[20]) != 0x2F) return std::nullopt;
        // The top byte is widened to unsigned before its shift, which could otherwise reach the
        // sign bit of an `int`.
        std::uint32_t bits = static_cast<std::uint8_t>(b[21]) | (static_cast<std::uint8_t>(b[22]) << 8) |
                             (static_cast<std::uint8_t>(b[23]) << 16) |
                             (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[24])) << 24);
        // Both sizes are stored less one, in 14 bits each: 0xC4063 holds 99 and 49, so the image
        // is 100 by 50.
        return std::pair<std::uint64_t, std::uint64_t>{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8X") return std::pair<std::uint64_t, std::uint64_t>{le24(b, 24) + 1, le24(b, 27) + 1};
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> image_size(std::string_view bytes) {
    // A quick way out for input too short for any reader to succeed on; the signatures exclude one
    // another, so the order of the attempts does not change the result.
    if (bytes.size() < 12) return std::nullopt;
    if (auto s = png(bytes)) return s;
    if (auto s = gif(bytes)) return s;
    if (auto s = jpeg(bytes)) return s;
    return webp(bytes);
}

}  // namespace web::repo::explorer
