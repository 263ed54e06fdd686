#!/usr/bin/env bash
# The C++ suites again in a build with AddressSanitizer (leak checks on) and UndefinedBehaviorSanitizer,
# against a private cluster of their own. The sanitizer tree builds no benchmarks and no fuzz targets and
# shares the compiler cache. Arguments go to ctest, as with scripts/test.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
export LSAN_OPTIONS=suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
VOSKARN_BUILD_DIR=$root/build-asan VOSKARN_CMAKE_ARGS="-DVOSKARN_SANITIZE=ON -DVOSKARN_BUILD_BENCH=OFF" \
    exec bash "$root/scripts/test.sh" "$@"
