#include "base/file_name.hpp"

#include "base/unicode.hpp"

namespace base::file_name {

std::string readable(std::string_view name) {
    const std::string text = unicode::is_valid_utf8(name) ? std::string(name) : unicode::to_valid_utf8(name);
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) continue;
        // U+0080-U+009F, the second block of control characters, in UTF-8.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        kept += text[i];
    }
    std::string_view trimmed = unicode::trim(kept);
    if (trimmed.empty()) return std::string(kFallback);
    return std::string(trimmed);
}

}  // namespace base::file_name
