#pragma once
// Named steps where a suite holds the server still or makes it fail there, as an exception from below would (a
// blocking task that throws, a library out of memory). One mechanism for every layer, read from the environment
// once, at the first step reached, in one shape:
//
//   VOSKARN_TEST_HOLD=<step>=<action>[,<step>=<action>...]
//
// where the action `throw` throws std::runtime_error the first time the step is reached, and never again, and
// any other action is a path: the step creates `<path>.reached` and waits for a shared flock of `<path>`, which
// the suite holds exclusively for as long as it needs the step held. Every hold is bounded: past
// VOSKARN_TEST_HOLD_BOUND seconds (120 unless set) the step goes on and says so at warn, so that a variable left
// set slows a server down and never hangs it. The older names are read as the same shape: VOSKARN_TEST_FAULT=<step>
// as `<step>=throw`, VOSKARN_REF_TX_HOLD=<ref step>:<path> as `ref-tx-<ref step>=<path>`.
//
// A suite that runs the code in its own process sets a Hook instead, called at every step reached.
// Unarmed, as in every real run, a step costs one atomic load.
#include <functional>
#include <string_view>

namespace base::test_hold {

// Holds, throws or calls the hook, as armed for `step`. A hold blocks its thread: a step on an I/O thread
// asks armed() first and holds on the blocking pool.
void at(std::string_view step);

// Whether anything is armed for `step` (a hold, a fault, a hook).
bool armed(std::string_view step);

// Calls `hook` at every step reached in this process instead of what the environment arms, until destroyed.
class Hook {
public:
    explicit Hook(std::function<void(std::string_view)> hook);
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
};

}  // namespace base::test_hold
