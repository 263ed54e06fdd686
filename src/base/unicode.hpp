#pragma once
// UTF-8 helpers shared by every face. Text from outside may be any bytes; these give one answer for all.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::unicode {

bool is_valid_utf8(std::string_view bytes);

// Text a request may carry into the system: valid UTF-8 without NUL, which no stored text can hold.
bool is_readable_text(std::string_view bytes);

// Each maximal ill-formed subsequence becomes U+FFFD (the WHATWG decoder's rule).
std::string to_valid_utf8(std::string_view bytes);

// Strips Unicode White_Space from both ends (the input must be valid UTF-8).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Number of Unicode scalar values (the input must be valid UTF-8).
std::size_t scalar_count(std::string_view text);

// Full Unicode lower-casing, locale-independent.
std::string to_lower(std::string_view text);

// Only A-Z change.
std::string ascii_lower(std::string_view text);

bool is_white_space(char32_t c);

}  // namespace base::unicode
