// Arbitrary bytes as a URL, a path segment and a query string or form: the codecs answer a value or a
// refusal, never crash, and whatever the strict form reader accepts is text the database can hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.hpp"
#include "base/url.hpp"
#include "http/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = base::url::parse(text)) {
        auto printed = url->to_string();
        auto again = base::url::parse(printed);
        if (!again || again->to_string() != printed) __builtin_trap();  // a parsed URL prints to a fixed point
    }
    static const auto base = base::url::parse("https://forge.example/a/b/c?q=1");
    (void)base::url::join(*base, text);
    (void)base::url::percent_decode(text);
    (void)base::url::percent_decode_strict(text);
    auto lenient = base::url::form_parse(text);
    auto again = base::url::form_parse(base::url::form_serialize(lenient));
    if (again != lenient) __builtin_trap();  // serialised pairs read back as the same pairs
    (void)http::Params::parse(text);
    if (auto params = http::Params::read(text))
        for (const auto& [key, value] : params->pairs())
            if (!base::unicode::is_readable_text(key) || !base::unicode::is_readable_text(value)) __builtin_trap();
    return 0;
}
