#pragma once
// SipHash-1-3 with a 128-bit key: a fast keyed hash for values that outside input can choose.
#include <cstdint>
#include <string_view>

namespace base::siphash {

std::uint64_t hash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace base::siphash
