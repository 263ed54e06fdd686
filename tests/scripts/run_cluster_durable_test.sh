#!/usr/bin/env bash
# The cluster the run command starts keeps what it committed: fsync, synchronous_commit and full_page_writes
# are on for a new cluster, for one an earlier start left running without them, and for one that was last
# started without them and stopped. Each start is the run command's own call of scripts/pg-cluster.sh; the
# unsafe ones are made as the test run makes its cluster.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
work=$(mktemp -d /tmp/voskarn-run-cluster.XXXXXX)
chmod 755 "$work"
dir=$work/pg
cleanup() { bash scripts/pg-cluster.sh stop "$dir"; rm -rf "$work"; }
trap cleanup EXIT
port=$(bash scripts/free-port.sh)

run_start() { env -u VOSKARN_PG_FAST bash scripts/pg-cluster.sh start "$dir" "$port"; }
fast_start() { VOSKARN_PG_FAST=1 bash scripts/pg-cluster.sh start "$dir" "$port"; }
settings() {
  local out=""
  for name in fsync synchronous_commit full_page_writes; do
    out+="$name=$("$pgbin/psql" -h 127.0.0.1 -p "$port" -U postgres -d postgres -XAtc "show $name") "
  done
  echo "${out% }"
}

status=0
expect() {
  local what=$1 want=$2 have
  have=$(settings)
  if [ "$have" = "$want" ]; then
    echo "ok: $what: $have"
  else
    echo "FAIL: $what: $have, want $want"
    status=1
  fi
}
durable="fsync=on synchronous_commit=on full_page_writes=on"

run_start
expect "a new cluster" "$durable"

bash scripts/pg-cluster.sh stop "$dir"
fast_start
expect "the test run's cluster" "fsync=off synchronous_commit=off full_page_writes=off"
# Still running without fsync when the run command starts again.
run_start
expect "restarted from a running unsafe server" "$durable"

bash scripts/pg-cluster.sh stop "$dir"
fast_start
bash scripts/pg-cluster.sh stop "$dir"
run_start
expect "started after an unsafe run was stopped" "$durable"
# A second start of a durable server leaves it as it is.
pid=$(head -n 1 "$dir/data/postmaster.pid")
run_start
[ "$(head -n 1 "$dir/data/postmaster.pid")" = "$pid" ] || { echo "FAIL: a durable server was restarted"; status=1; }
expect "started again while running" "$durable"
exit "$status"
