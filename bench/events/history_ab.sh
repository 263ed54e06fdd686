#!/usr/bin/env bash
# A user's history on this build beside other builds, in one run (history_hidden_bench.cpp says what it
# measures): builds this tree's benchmark and server, starts a private PostgreSQL cluster, migrates one template
# database per build with that build's own voskarn-adm and runs the benchmark over all of them.
#
#   bash bench/events/history_ab.sh [seconds per case] [name=<build dir> ...]
#   bash bench/events/history_ab.sh 2 ceee2d4=/work/base-ceee2d4/build d8f3294=/work/base-d8f3294/build
#   SHAPES=small bash bench/events/history_ab.sh ...   (some of the shapes: small, private, deleted)
#
# A build dir holds bin/voskarn-server and bin/voskarn-adm.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VOSKARN_BUILD_DIR:-$root/build}
secs=${1:-3}
shift || true
if [ "${VOSKARN_BENCH_NO_BUILD:-0}" != 1 ]; then
  VOSKARN_BUILD_DIR=$build VOSKARN_CMAKE_ARGS="-DVOSKARN_BUILD_BENCH=ON" VOSKARN_JOBS=${VOSKARN_JOBS:-3} \
    bash "$root/scripts/build.sh" --target bench_event_history_hidden voskarn-server voskarn-adm
fi
# shellcheck source=bench/lib/cluster.sh
source "$root/bench/lib/cluster.sh"
others=""
for named in "$@"; do
  name=${named%%=*} dir=$(realpath "${named#*=}")
  bash "$root/scripts/migrate-db.sh" "$dir/bin/voskarn-adm" "$pg/voskarn_template_$name" >/dev/null
  others="$others $name=$dir/bin/voskarn-server:voskarn_template_$name"
done
VOSKARN_BENCH_BUILDS="${others# }" "$build/bench/events/bench_event_history_hidden" "$secs" ${SHAPES:+"$SHAPES"}
