#pragma once
// The texts a write is sent with to show where the bounds of its title and body are judged: a short pair, a
// title one past its bound and a body one past its bound. A write refused for another reason answers all three
// alike; one that passes every other check refuses the last two.
#include <string>
#include <vector>

#include "core/validation.hpp"

namespace apitest {

struct SentTexts {
    std::string title, body;
};

inline std::vector<SentTexts> short_and_past_their_bounds() {
    namespace limit = core::validation::text_limit;
    return {{"t", "b"}, {std::string(limit::kTitle + 1, 't'), "b"}, {"t", std::string(limit::kBody + 1, 'b')}};
}

}  // namespace apitest
