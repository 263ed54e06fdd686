// Renders arbitrary bytes as Markdown with choice blocks: no crash, no raw tag from the input, no stand-in
// text in the output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/markdown_choice.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string html = web::markdown_choice::render_markdown_with_choices(text);
    if (html.find("<script") != std::string::npos) __builtin_trap();
    if (html.find("VOSKARNCHOICEPLACEHOLDER") != std::string::npos && text.find("VOSKARNCHOICEPLACEHOLDER") == std::string_view::npos)
        __builtin_trap();
    return 0;
}
