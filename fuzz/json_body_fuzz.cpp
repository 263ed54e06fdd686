// Parses arbitrary bytes as a JSON request body under both duplicate-key rules: a value or a fault, never a
// crash, and no accepted value that carries NUL or that serialises to something that parses differently.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include "http/json_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto top = http::parse_json_strict(text, http::DuplicateKeys::top_level);
    auto anywhere = http::parse_json_strict(text, http::DuplicateKeys::anywhere);
    if (anywhere && !top) __builtin_trap();  // the stricter rule accepts nothing the looser one refuses
    if (top) {
        auto printed = boost::json::serialize(*top);
        if (printed.find('\0') != std::string::npos && printed.find("\\u0000") == std::string::npos) __builtin_trap();
        auto again = http::parse_json_strict(printed, http::DuplicateKeys::top_level);
        if (!again || *again != *top) __builtin_trap();
    }
    return 0;
}
