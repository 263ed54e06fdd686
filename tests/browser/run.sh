#!/usr/bin/env bash
# Runs the browser scenarios (node's test runner) against the built voskarn-server given as $1. Needs the
# test cluster of scripts/test.sh, Debian's chromium and this directory's packages (installed here with
# npm ci when missing).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export VOSKARN_SERVER=${1:?usage: run.sh <voskarn-server>}
command -v chromium >/dev/null || { echo "chromium is not installed (scripts/install-deps.sh installs it)" >&2; exit 1; }
bash "$root/scripts/npm-ci.sh" "$here"
bash "$root/scripts/build-assets.sh"
cd "$here"
# Each scenario file drives its own server and Chromium; at most four at once (fewer on a smaller machine), so
# a loaded machine (ctest runs the other suites beside this one) does not stretch a page's answer past the
# scenarios' waits.
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
exec node --test --test-concurrency="$jobs" ./*.test.mjs
