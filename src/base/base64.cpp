/*
 * Converts between bytes and padded base64 text. Encoding takes three bytes at a time and pads the
 * tail. For decoding, decoded_size does the whole validation and computes the output length;
 * decode calls it first and then reads the table without further checks. Both directions share one
 * alphabet, from which the reverse table is built at compile time.
 */
#include "base/base64.hpp"

#include <array>

namespace base::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts the alphabet: 'A' gives 0, '/' gives 63, and bytes outside it, '=' included, give -1.
constexpr std::array<int, 256> make_table() {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char c) {
    return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}
}  // namespace

std::string encode(std::string_view in) {
    std::string out;
    // Rounds up to whole groups: 4 input bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // Where char is signed, a byte such as 0xff would sign-extend over the higher bits without
        // the uint8_t casts.
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        // One leftover byte fills two symbols, the second ending in four zero bits: "M" (0x4d)
        // becomes "TQ==".
        std::uint32_t v = std::uint8_t(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string encode(const std::vector<std::uint8_t>& bytes) {
    return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::expected<std::size_t, Fault> decoded_size(std::string_view in) {
    // Symbols first: anything outside the alphabet, or "=" before the trailing padding, is refused where it
    // stands.
    std::size_t data_len = in.size();
    while (data_len > 0 && in[data_len - 1] == '=') --data_len;
    std::size_t pad = in.size() - data_len;
    for (std::size_t i = 0; i < data_len; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (kTable[c] < 0) return std::unexpected(Fault{Fault::Kind::Symbol, invalid_symbol(i, c)});
    }
    std::size_t rem = data_len % 4;
    // A lone leftover symbol carries six bits, too few for a byte.
    if (rem == 1) return std::unexpected(Fault{Fault::Kind::Length, "Invalid input length."});
    std::size_t want_pad = rem == 0 ? 0 : 4 - rem;
    // Padding is mandatory and exact: "TQ" and "TQ=" both fail here, as does a lone "=".
    if (pad != want_pad) return std::unexpected(Fault{Fault::Kind::Padding, "Invalid padding"});
    std::size_t i = data_len - rem;
    // Two leftover symbols hold 12 bits for one byte, so the low four must be zero: "TQ==" passes,
    // "TR==" is refused. With three symbols the spare bits are the low two.
    if (rem == 2 && (kTable[(unsigned char)in[i + 1]] & 0x0f))
        return std::unexpected(Fault{Fault::Kind::LastSymbol, "Invalid last symbol " + std::to_string((unsigned char)in[i + 1]) +
                                                                  ", offset " + std::to_string(i + 1) + "."});
    if (rem == 3 && (kTable[(unsigned char)in[i + 2]] & 0x03))
        return std::unexpected(Fault{Fault::Kind::LastSymbol, "Invalid last symbol " + std::to_string((unsigned char)in[i + 2]) +
                                                                  ", offset " + std::to_string(i + 2) + "."});
    // Seven data symbols give 7 / 4 * 3 + 2 = 5 bytes; empty input gives 0.
    return data_len / 4 * 3 + (rem == 0 ? 0 : rem - 1);
}

std::expected<std::string, std::string> decode(std::string_view in) {
    auto size = decoded_size(in);
    if (!size) return std::unexpected(std::move(size.error().text));
    std::size_t data_len = in.size();
    while (data_len > 0 && in[data_len - 1] == '=') --data_len;
    const std::size_t rem = data_len % 4;
    std::string out;
    out.reserve(*size);
    std::size_t i = 0;
    for (; i + 4 <= data_len; i += 4) {
        // Each lookup is 0 to 63 here, because decoded_size has already refused the symbols that
        // map to -1.
        std::uint32_t v = (kTable[(unsigned char)in[i]] << 18) | (kTable[(unsigned char)in[i + 1]] << 12) |
                          (kTable[(unsigned char)in[i + 2]] << 6) | kTable[(unsigned char)in[i + 3]];
        out += char(v >> 16);
        out += char((v >> 8) & 0xff);
        out += char(v & 0xff);
    }
    if (rem == 2) {
        // The bits of the last symbol that are dropped here were checked to be zero, so nothing is
        // lost.
        int a = kTable[(unsigned char)in[i]], b = kTable[(unsigned char)in[i + 1]];
        out += char((a << 2) | (b >> 4));
    } else if (rem == 3) {
        int a = kTable[(unsigned char)in[i]], b = kTable[(unsigned char)in[i + 1]], c = kTable[(unsigned char)in[i + 2]];
        out += char((a << 2) | (b >> 4));
        out += char(((b & 0x0f) << 4) | (c >> 2));
    }
    return out;
}

}  // namespace base::base64
