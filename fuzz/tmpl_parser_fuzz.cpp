// Parses arbitrary bytes as a template: the parser must answer with a template or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tmpl/ast.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view source(reinterpret_cast<const char*>(data), size);
    auto html = tmpl::parse_template("fuzz.html", source, true);
    auto text = tmpl::parse_template("fuzz.txt", source, false);
    if (html.has_value() != text.has_value()) __builtin_trap();  // escaping must not change what parses
    return 0;
}
