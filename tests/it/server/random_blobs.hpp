#pragma once
// Blobs of pseudo-random hex digits for generated histories whose packs barely delta, as fast-import stream
// text: the same blobs for the same state.
#include <cstdint>
#include <string>

namespace random_blobs {

// A blob of `bytes` digits and a newline, marked `mark`; `x` is the generator's state, carried on.
inline std::string blob(int mark, std::size_t bytes, std::uint64_t& x) {
    std::string body;
    body.reserve(bytes + 1);
    while (body.size() < bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        body.push_back("0123456789abcdef"[x & 15]);
    }
    body.push_back('\n');
    return "blob\nmark :" + std::to_string(mark) + "\ndata " + std::to_string(body.size()) + "\n" + body + "\n";
}

}  // namespace random_blobs
