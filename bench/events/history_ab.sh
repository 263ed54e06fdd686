#!/usr/bin/env bash
# A user's history on this build beside other builds, in one run: builds this tree's benchmarks and server,
# starts a private PostgreSQL cluster, migrates one template database per build with that build's own
# voskarn-adm, then runs the small site in alternating rounds (history_small_bench.cpp) and the shapes with
# many hidden repositories (history_hidden_bench.cpp) over all of them.
#
#   bash bench/events/history_ab.sh [seconds per case] [name=<build dir> ...]
#   bash bench/events/history_ab.sh 1 ceee2d4=/work/base-ceee2d4/build 4eeaa26=/work/base-4eeaa26/build
#   SHAPES=small bash bench/events/history_ab.sh ...   (some of the shapes: small, private, deleted)
#   ROUNDS=7 ...                                       (rounds of the small site, default 5)
#   STATEMENTS=50 ROUNDS=0 SHAPES=small ...            (the small site's statements a request, from pg_stat_statements)
#   TRACK=all STATEMENTS=50 ...                        (with the statements run inside the SQL functions)
#   VOSKARN_BENCH_PIN_SERVERS=0-3 VOSKARN_BENCH_PIN_DATABASE=4-5 VOSKARN_BENCH_PIN_CLIENT=6 ...
#                                                      (every server, database session and the client on those CPUs)
#   ... same=/work/base-b4f2179/build again=/work/base-b4f2179/build   (one build twice: the bench's own spread)
#
# A build dir holds bin/voskarn-server and bin/voskarn-adm.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VOSKARN_BUILD_DIR:-$root/build}
secs=${1:-3}
shift || true
shapes=${SHAPES:-small,private,deleted}
if [ "${VOSKARN_BENCH_NO_BUILD:-0}" != 1 ]; then
  VOSKARN_BUILD_DIR=$build VOSKARN_CMAKE_ARGS="-DVOSKARN_BUILD_BENCH=ON" VOSKARN_JOBS=${VOSKARN_JOBS:-3} \
    bash "$root/scripts/build.sh" --target bench_event_history_hidden bench_event_history_small voskarn-server voskarn-adm
fi
# shellcheck source=bench/lib/cluster.sh
source "$root/bench/lib/cluster.sh"
if [ -n "${STATEMENTS:-}" ]; then
  # The module's own settings are known only once it is loaded: a restart for each.
  psql -XqAt "$pg/postgres" -c "alter system set shared_preload_libraries = 'pg_stat_statements'"
  bash "$root/scripts/pg-cluster.sh" stop "$pgdir"
  bash "$root/scripts/pg-cluster.sh" start "$pgdir" "$port"
  psql -XqAt "$pg/postgres" -c "alter system set pg_stat_statements.track_planning = on" \
    -c "alter system set pg_stat_statements.track = '${TRACK:-top}'" -c "select pg_reload_conf()" >/dev/null
  export VOSKARN_BENCH_STATEMENTS=$STATEMENTS
fi
others=""
for named in "$@"; do
  name=${named%%=*} dir=$(realpath "${named#*=}")
  bash "$root/scripts/migrate-db.sh" "$dir/bin/voskarn-adm" "$pg/voskarn_template_$name" >/dev/null
  others="$others $name=$dir/bin/voskarn-server:voskarn_template_$name"
done
export VOSKARN_BENCH_BUILDS="${others# }"
case ",$shapes," in *,small,*) "$build/bench/events/bench_event_history_small" "$secs" "${ROUNDS:-5}" ;; esac
hidden=$(echo ",$shapes," | sed 's/,small,/,/; s/^,//; s/,$//')
if [ -n "$hidden" ]; then "$build/bench/events/bench_event_history_hidden" "$secs" "$hidden"; fi
