/*
 * Draws bytes from OpenSSL and maps them to letters and digits by rejection; a failed draw leaves
 * either function as an exception.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace base::random {

std::string bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("random source failed");
    return out;
}

std::string alnum(std::size_t n) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        // Twice the need is drawn because some bytes are rejected; the outer loop draws again if
        // too few remain.
        for (unsigned char b : bytes(n * 2)) {
            if (b >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
            out += kChars[b % 62];
            if (out.size() == n) break;
        }
    }
    return out;
}

}  // namespace base::random
