#pragma once
// Byte sizes: "1048576", "10 MiB", "1.5 KiB", "10MB" (units compared without regard to letter case; the
// product saturates at the largest 64-bit value).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base::byte_size {

// The refusal text begins "couldn't parse " and names the value.
std::expected<std::uint64_t, std::string> parse(std::string_view text);

}  // namespace base::byte_size
