#pragma once
// Strict standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding exactly as an encoder writes it, no white
// space, unused low bits of the last symbol zero).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace base::base64 {

std::string encode(std::string_view bytes);
std::string encode(const std::vector<std::uint8_t>& bytes);

// The error text names the fault: "Invalid symbol 45, offset 3.", "Invalid input length.",
// "Invalid last symbol 66, offset 86.", "Invalid padding".
std::expected<std::string, std::string> decode(std::string_view text);

// What is wrong with a text, as a kind a caller can tell apart and decode's words for it.
struct Fault {
    enum class Kind { Symbol, Length, Padding, LastSymbol };
    Kind kind;
    std::string text;
};

// The length `text` decodes to, or decode's error for it. Once it answers a length, every slice of `text` whose
// length is a multiple of four decodes on its own to its part of the bytes (the last slice with the padding).
std::expected<std::size_t, Fault> decoded_size(std::string_view text);

}  // namespace base::base64
