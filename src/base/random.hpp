#pragma once
// Random bytes and tokens from the system's cryptographic source.
#include <cstddef>
#include <string>

namespace base::random {

// Throws when the random source fails: nothing secret may be made from a weak draw.
std::string bytes(std::size_t n);
// n characters drawn uniformly from the 62 ASCII letters and digits.
std::string alnum(std::size_t n);

}  // namespace base::random
