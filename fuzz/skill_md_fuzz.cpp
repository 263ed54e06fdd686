// Arbitrary bytes as a SKILL.md document: a document or a refusal, never a crash; an accepted document's
// name and description are text the database can hold, and its canonical text is accepted again as the same
// document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.hpp"
#include "db/skill.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = models::skill::parse_document(text);
    if (!doc) return 0;
    if (!base::unicode::is_readable_text(doc->name) || !base::unicode::is_readable_text(doc->description)) __builtin_trap();
    auto again = models::skill::parse_document(doc->content);
    if (!again || again->name != doc->name || again->description != doc->description || again->body != doc->body ||
        again->content != doc->content)
        __builtin_trap();
    return 0;
}
