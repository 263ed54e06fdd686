#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) in build-fuzz/ with address and undefined-behaviour checks
# and runs each for a bounded time: scripts/fuzz.sh [seconds per target, default 600] [target...].
# Not part of the test run. Corpora grow in build-fuzz/corpus-<target>, seeded from fuzz/seeds/<name>;
# a crash leaves its input in build-fuzz/ and makes the script fail.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-600}
shift || true
out=${VOSKARN_FUZZ_DIR:-$root/build-fuzz}
jobs=${VOSKARN_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/voskarn-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=1
bash "$root/scripts/install-deps.sh" fuzz
if [ ! -f "$out/build.ninja" ]; then
  cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSKARN_FUZZ=ON >/dev/null
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
cmake --build "$out" -j "$jobs" --target "${targets[@]}"
status=0
for target in "${targets[@]}"; do
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  dirs=("$corpus")
  seeds="$root/fuzz/seeds/${target%_fuzz}"
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "== $target for ${secs}s"
  (cd "$out" && ASAN_OPTIONS=detect_leaks=1 "./fuzz/$target" -max_total_time="$secs" -max_len=65536 -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 "${dirs[@]}") || status=1
done
exit $status
