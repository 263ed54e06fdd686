#pragma once
// UUID values and their texts. Every face reads UUIDs with the same parser so that a bad value gets the same
// fault description everywhere.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base::uuid {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

    bool is_nil() const;
    // 36 characters, lower-case hexadecimal in 8-4-4-4-12 groups.
    std::string to_string() const;
    // The same text appended to `out`.
    void append_to(std::string& out) const;
    // 32 lower-case hexadecimal digits without hyphens.
    std::string to_simple() const;
};

// Accepts 32 digits, the hyphenated form, the hyphenated form in braces and "urn:uuid:" + hyphenated form,
// digits in either case, nothing trimmed. The error is the description of the first fault, e.g.
// "invalid length: expected length 32 for simple format, found 31".
std::expected<Uuid, std::string> parse(std::string_view text);

// A random version-4 UUID from the operating system's secure random source; fails only when that source
// cannot deliver.
std::expected<Uuid, std::string> new_v4();

}  // namespace base::uuid
