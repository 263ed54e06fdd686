#pragma once
// Hexadecimal text of bytes, and the value of one digit for readers of hexadecimal fields.
#include <string>
#include <string_view>

namespace base::hex {

enum class Case { lower, upper };

// Two digits per byte, high nibble first.
std::string encode(std::string_view bytes, Case letters = Case::lower);
void encode_to(std::string& out, std::string_view bytes, Case letters = Case::lower);

// 0-15 for a digit of either case, -1 for anything else.
constexpr int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace base::hex
