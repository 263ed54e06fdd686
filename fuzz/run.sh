#!/usr/bin/env bash
# Builds the libFuzzer targets (template parser, Markdown choice rendering) with address and undefined-behaviour
# checks and runs each for a bounded time: fuzz/run.sh [seconds per target, default 600]. Not part of the
# test run. The engine needs C++23 library parts that the installed clang cannot compile, so the targets are
# built with g++ and its trace-pc coverage, which clang's libFuzzer runtime reads.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-600}
out=${VOSKARN_FUZZ_DIR:-$root/build-fuzz}
mkdir -p "$out"
runtime=$(clang -print-file-name=libclang_rt.fuzzer-x86_64.a)
[ -f "$runtime" ] || { echo "libFuzzer runtime not found (install clang)"; exit 1; }

flags=(-std=c++23 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -I"$root/src")
cover=(-fsanitize-coverage=trace-pc)
icu=$(pkg-config --libs icu-uc icu-i18n)

tmpl_src=("$root"/src/tmpl/*.cpp)

g++ "${flags[@]}" "${cover[@]}" "$root/fuzz/tmpl_parser_fuzz.cpp" "${tmpl_src[@]}" \
    "$runtime" -lboost_json -lfmt $icu -lpthread -o "$out/tmpl_parser_fuzz"
g++ "${flags[@]}" "${cover[@]}" "$root/fuzz/markdown_choice_fuzz.cpp" "$root/src/web/markdown_choice.cpp" \
    "$root/src/base/unicode.cpp" "${tmpl_src[@]}" \
    "$runtime" -lcmark-gfm-extensions -lcmark-gfm -lboost_json -lfmt $icu -lpthread -o "$out/markdown_choice_fuzz"

status=0
for target in tmpl_parser_fuzz markdown_choice_fuzz; do
    corpus="$out/corpus-$target"
    mkdir -p "$corpus"
    seeds="$root/fuzz/seeds/${target%_fuzz}"
    echo "== $target for ${secs}s"
    dirs=("$corpus")
    [ -d "$seeds" ] && dirs+=("$seeds")
    (cd "$out" && "./$target" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 "${dirs[@]}") ||
        status=1
done
exit $status
