/*
 * Mixes the key into four words of state, runs one round for each 8-byte block, then one for a
 * closing block and three more to finish. No state outlives a call.
 */
#include "base/siphash.hpp"

#include <cstring>

namespace base::siphash {
namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Byte-wise reading needs no alignment and gives the same value on every host; n is at most 8.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace

std::uint64_t hash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
    State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
    auto* p = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t len = data.size();
    std::size_t whole = len & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m = load_le(p + i, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // At most 7 bytes are left over, so the top byte is free for the length modulo 256: 11 bytes
    // give 3 tail bytes and 0x0B on top. A multiple of 8 still gets this block.
    std::uint64_t last = load_le(p + whole, len - whole) | (static_cast<std::uint64_t>(len & 0xFF) << 56);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xFF;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace base::siphash
