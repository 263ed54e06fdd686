/*
 * Throws a runtime error at one step chosen by an environment variable, which is read once and
 * kept for the life of the process.
 */
#include "ops/test_faults.hpp"

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace ops::test_faults {

namespace {

const std::string& named() {
    static const std::string step = [] {
        const char* v = std::getenv("VOSKARN_TEST_FAULT");
        return std::string(v ? v : "");
    }();
    return step;
}

}  // namespace

void at(std::string_view step) {
    const std::string& armed = named();
    if (armed.empty() || armed != step) return;
    static std::atomic<bool> fired{false};
    // Of several threads arriving together, exchange lets just one see false and throw.
    if (!fired.exchange(true)) throw std::runtime_error("a fault made at the step " + armed);
}

}  // namespace ops::test_faults
