#!/usr/bin/env bash
# Builds a web benchmark ($2: bench_web_frame by default, or bench_web_profile, bench_web_staff, bench_web_repos, bench_web_uploads) in build-bench, starts a
# private PostgreSQL cluster with a migrated template database (as scripts/test.sh does) and runs the
# benchmark for $1 seconds per case (default 10).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-bench
VOSKARN_BUILD_DIR=$build VOSKARN_CMAKE_ARGS="-DVOSKARN_BUILD_BENCH=ON" VOSKARN_JOBS=${VOSKARN_JOBS:-3} bash "$root/scripts/build.sh" --target "${2:-bench_web_frame}" voskarn-server voskarn-adm
pgdir=$(mktemp -d /tmp/voskarn-bench-pg.XXXXXX)
chmod 755 "$pgdir"
cleanup() { bash "$root/scripts/pg-cluster.sh" stop "$pgdir"; rm -rf "$pgdir"; }
trap cleanup EXIT
port=$(bash "$root/scripts/free-port.sh")
bash "$root/scripts/pg-cluster.sh" start "$pgdir" "$port"
export VOSKARN_TEST_PG_URL="postgresql://postgres@127.0.0.1:$port/postgres"
export VOSKARN_TEST_TEMPLATE_DB=voskarn_template
bash "$root/scripts/migrate-db.sh" "$build/bin/voskarn-adm" "postgresql://postgres@127.0.0.1:$port/$VOSKARN_TEST_TEMPLATE_DB"
"$build/bench/web/${2:-bench_web_frame}" "${1:-10}"
