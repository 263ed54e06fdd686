#include "base/hex.hpp"

namespace base::hex {

void encode_to(std::string& out, std::string_view bytes, Case letters) {
    const char* digits = letters == Case::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    out.reserve(out.size() + bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
}

std::string encode(std::string_view bytes, Case letters) {
    std::string out;
    encode_to(out, bytes, letters);
    return out;
}

}  // namespace base::hex
