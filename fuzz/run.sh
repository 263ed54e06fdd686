#!/usr/bin/env bash
# Builds the libFuzzer targets (template parser, Markdown choice rendering) with address and undefined-behaviour
# checks and runs each for a bounded time: fuzz/run.sh [seconds per target, default 600]. Not part of the
# test run. The engine needs C++23 library parts that the installed clang cannot compile, so the targets are
# built with g++ (trace-pc coverage through fuzz/coverage_shim.cpp) and linked with clang's libFuzzer runtime.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-600}
out=${VOSKARN_FUZZ_DIR:-$root/build-fuzz}
mkdir -p "$out/obj"
runtime=$(clang -print-file-name=libclang_rt.fuzzer-x86_64.a)
[ -f "$runtime" ] || { echo "libFuzzer runtime not found (install clang)"; exit 1; }

flags="-std=c++23 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -I$root/src"
export flags out
g++ $flags -c "$root/fuzz/coverage_shim.cpp" -o "$out/obj/coverage_shim.o"
sources=("$root"/src/tmpl/*.cpp "$root/src/web/markdown_choice.cpp" "$root/src/base/unicode.cpp"
         "$root/fuzz/tmpl_parser_fuzz.cpp" "$root/fuzz/markdown_choice_fuzz.cpp")
printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -I{} sh -c \
    'g++ $flags -fsanitize-coverage=trace-pc -c "{}" -o "$out/obj/$(basename "{}" .cpp).o"'
tmpl_objs=()
for f in "$root"/src/tmpl/*.cpp; do tmpl_objs+=("$out/obj/$(basename "$f" .cpp).o"); done
icu=$(pkg-config --libs icu-uc icu-i18n)
link() {  # the shim's hook must win over the runtime's refusing one
    g++ $flags "$out/obj/coverage_shim.o" "$@" "$runtime" -Wl,-z,muldefs -lboost_json -lfmt $icu -lpthread
}
link "$out/obj/tmpl_parser_fuzz.o" "${tmpl_objs[@]}" -o "$out/tmpl_parser_fuzz"
link "$out/obj/markdown_choice_fuzz.o" "$out/obj/markdown_choice.o" "$out/obj/unicode.o" "${tmpl_objs[@]}" \
    -lcmark-gfm-extensions -lcmark-gfm -o "$out/markdown_choice_fuzz"

status=0
for target in tmpl_parser_fuzz markdown_choice_fuzz; do
    corpus="$out/corpus-$target"
    mkdir -p "$corpus"
    seeds="$root/fuzz/seeds/${target%_fuzz}"
    dirs=("$corpus")
    [ -d "$seeds" ] && dirs+=("$seeds")
    echo "== $target for ${secs}s"
    (cd "$out" && "./$target" -max_total_time="$secs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 "${dirs[@]}") ||
        status=1
done
exit $status
