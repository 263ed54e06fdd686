#include "base/hex.hpp"

namespace base::hex {

void encode_to(std::string& out, std::string_view bytes, Case letters) {
    const char* digits = letters == Case::lower ? "0123456789abcdef" : "0123456789ABCDEF";
    const std::size_t at = out.size();
    out.resize(at + bytes.size() * 2);
    char* p = out.data() + at;
    for (unsigned char c : bytes) {
        *p++ = digits[c >> 4];
        *p++ = digits[c & 0xF];
    }
}

std::string encode(std::string_view bytes, Case letters) {
    std::string out;
    encode_to(out, bytes, letters);
    return out;
}

}  // namespace base::hex
