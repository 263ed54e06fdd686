#!/usr/bin/env bash
# Installs the packages of the JavaScript suites (tests/node) exactly as package-lock.json pins them. A stamp
# holding the lock file's digest skips the install while node_modules already matches the lock.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/tests/node
stamp=$dir/node_modules/.voskarn-lock.sha256
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
echo "$want" > "$stamp"
