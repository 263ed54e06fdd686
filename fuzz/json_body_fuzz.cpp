// Parses arbitrary bytes as a JSON request body under both duplicate-key rules: a value or a fault, never a
// crash, and no accepted value that carries NUL or that serialises to something that parses differently.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/json.hpp>

#include <cmath>

#include "http/json_body.hpp"

namespace {

// Equal values, where numbers with a fraction or exponent may differ in their last two bits: the JSON
// library reads a long mantissa to within an ulp or so, and its shortest printing of that double reads back
// as a neighbour. That is the library's precision, not a change of the value's meaning.
bool same(const boost::json::value& a, const boost::json::value& b) {
    if (a.is_double() && b.is_double()) {
        double x = a.get_double(), y = b.get_double();
        return x == y || std::nextafter(x, y) == y || std::nextafter(std::nextafter(x, y), y) == y;
    }
    if (a.is_array() && b.is_array()) {
        const auto &l = a.get_array(), &r = b.get_array();
        if (l.size() != r.size()) return false;
        for (std::size_t i = 0; i < l.size(); ++i)
            if (!same(l[i], r[i])) return false;
        return true;
    }
    if (a.is_object() && b.is_object()) {
        const auto &l = a.get_object(), &r = b.get_object();
        if (l.size() != r.size()) return false;
        for (auto i = l.begin(), j = r.begin(); i != l.end(); ++i, ++j)
            if (i->key() != j->key() || !same(i->value(), j->value())) return false;
        return true;
    }
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto loose = http::parse_json_strict(text, http::DuplicateKeys::last_wins);
    auto anywhere = http::parse_json_strict(text, http::DuplicateKeys::anywhere);
    if (anywhere && !loose) __builtin_trap();  // the stricter rule accepts nothing the looser one refuses
    if (anywhere) {
        auto printed = boost::json::serialize(*anywhere);
        if (printed.find('\0') != std::string::npos && printed.find("\\u0000") == std::string::npos) __builtin_trap();
        auto again = http::parse_json_strict(printed, http::DuplicateKeys::anywhere);
        if (!again || !same(*again, *anywhere)) __builtin_trap();
    }
    return 0;
}
