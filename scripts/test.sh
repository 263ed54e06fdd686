#!/usr/bin/env bash
# Installs what is missing (Debian packages, the pinned packages of the JavaScript suites), builds, starts one
# private PostgreSQL cluster, migrates a template database, runs every test suite in parallel and stops the
# cluster. Then (unless VOSKARN_TEST_SANITIZE=off) it runs the C++ suites again, in a second build tree
# (build-asan) with AddressSanitizer (leak checks on) and UndefinedBehaviorSanitizer, against the same
# cluster. Arguments go to ctest in both runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# The two build trees and the suites' files take about 8 GB; a disk that runs out midway fails the build with
# the compiler's "No space left on device", and this line says what there was at the start.
echo "== disk free for the build and the suites: $(df -h --output=avail "$root" | tail -1 | tr -d ' ')"
bash scripts/install-deps.sh
bash scripts/node-deps.sh
# The benchmarks build with the suites (a tree configured here takes them), so a change that breaks one shows.
VOSKARN_CMAKE_ARGS="${VOSKARN_CMAKE_ARGS:-} -DVOSKARN_BUILD_BENCH=ON" bash scripts/build.sh
build=${VOSKARN_BUILD_DIR:-$root/build}
sanitize=${VOSKARN_TEST_SANITIZE:-on}
asan=${VOSKARN_ASAN_BUILD_DIR:-$root/build-asan}
if [ "$sanitize" != off ]; then
  # The sanitizer tree builds the libraries, programs and suites only (no benchmarks, no fuzz targets); its
  # warnings stay warnings (see build.sh).
  VOSKARN_BUILD_DIR=$asan VOSKARN_CMAKE_ARGS="-DVOSKARN_SANITIZE=ON -DVOSKARN_BUILD_BENCH=OFF" bash scripts/build.sh
fi

pgdir=$(mktemp -d /tmp/voskarn-test-pg.XXXXXX)
chmod 755 "$pgdir"
cleanup() { bash "$root/scripts/pg-cluster.sh" stop "$pgdir"; rm -rf "$pgdir"; }
trap cleanup EXIT
port=$(bash scripts/free-port.sh)
# A throw-away cluster: speed over durability.
VOSKARN_PG_FAST=1 bash scripts/pg-cluster.sh start "$pgdir" "$port"

export VOSKARN_TEST_PG_URL="postgresql://postgres@127.0.0.1:$port/postgres"
export VOSKARN_TEST_TEMPLATE_DB=voskarn_template
bash scripts/migrate-db.sh "$build/bin/voskarn-adm" "postgresql://postgres@127.0.0.1:$port/$VOSKARN_TEST_TEMPLATE_DB"

jobs=${VOSKARN_TEST_JOBS:-$(( $(nproc) * 2 ))}
status=0
# ctest leaves a run's list of failed cases in place when the next run fails none; each run starts without it.
rm -f "$build/Testing/Temporary/LastTestsFailed.log" "$asan/Testing/Temporary/LastTestsFailed.log"
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 900 "$@" || status=$?

if [ "$sanitize" != off ]; then
  echo "== the C++ suites with AddressSanitizer and UndefinedBehaviorSanitizer"
  # The programs the suites start (server, voskarn-adm) inherit these. A report ends the program that made it.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
  export LSAN_OPTIONS=suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  # The browser and Node suites drive the same server code the plain run already judged; the whole-binary
  # runs repeat the cases the per-case runs just ran. A case that bounds the server's resident memory cannot
  # be judged here: the sanitizer holds freed memory back in its quarantine (256 MiB) to catch late uses.
  ctest --test-dir "$asan" -j "$jobs" --output-on-failure --timeout 900 -LE '^(browser|node|one-process)$' \
    -E '^ApiUploadLarge\.FiftyMebibytesStreamThroughWithoutBeingHeld$' "$@" || status=$?
fi
# Last, so that a log cut to its end still names what failed in the plain run before the sanitizer run.
[ "$status" -eq 0 ] || bash scripts/ctest-failures.sh "$build" "$asan" || true
exit "$status"
