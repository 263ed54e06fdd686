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

}  // namespace base::base64
