#!/usr/bin/env bash
# Builds a web benchmark ($2: bench_web_frame by default, or any other bench_web_* target of bench/web) in build-bench, starts a
# private PostgreSQL cluster with a migrated template database (as scripts/test.sh does) and runs the
# benchmark for $1 seconds per case (default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-bench
VOSKARN_BUILD_DIR=$build VOSKARN_CMAKE_ARGS="-DVOSKARN_BUILD_BENCH=ON" VOSKARN_JOBS=${VOSKARN_JOBS:-3} bash "$root/scripts/build.sh" --target "${2:-bench_web_frame}" voskarn-server voskarn-adm
# shellcheck source=bench/lib/cluster.sh
source "$root/bench/lib/cluster.sh"
"$build/bench/web/${2:-bench_web_frame}" "${1:-10}"
