#include "base/csrf_settings.hpp"

#include "base/random.hpp"

#include <algorithm>

namespace base {

CsrfSettings CsrfSettings::generate() {
    CsrfSettings s;
    s.salt = random::alnum(32);
    std::array<std::uint8_t, 64> k;
    auto r = random::bytes(64);
    std::copy(r.begin(), r.end(), k.begin());
    s.key = k;
    return s;
}

}  // namespace base
