#pragma once
// Named steps where the suites make the server fail as an exception from below would (a blocking task that
// throws, a library that runs out of memory): the step named by the environment's VOSKARN_TEST_FAULT at the
// process's start throws there the first time it is reached, and never again. Unset, as in every real run, each step costs one
// comparison with an empty name.
#include <string_view>

namespace ops::test_faults {

// Throws std::runtime_error when `step` is the step named.
void at(std::string_view step);

}  // namespace ops::test_faults
