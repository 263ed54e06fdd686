// g++ cannot emit the coverage that libFuzzer reads, and libFuzzer refuses g++'s trace-pc hook. This hook
// (linked ahead of libFuzzer's own) folds each calling address into a counter table that libFuzzer watches,
// which is enough feedback to steer the inputs. Built without instrumentation itself.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* start, const std::uintptr_t* stop);

namespace {
constexpr std::size_t kCounters = 1 << 16;
std::uint8_t counters[kCounters];
std::uintptr_t pcs[kCounters * 2];  // (pc, flags) pairs; the index is the only identity libFuzzer needs
__attribute__((constructor)) void register_counters() {
    for (std::size_t i = 0; i < kCounters; ++i) pcs[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
}
}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++counters[(pc ^ (pc >> 16)) & (kCounters - 1)];
}
