#!/usr/bin/env bash
# Fails when a JavaScript test file writes to the database itself: an SQL `insert into`, `update ... set`
# or `delete from` in a .mjs, .js or .ts file under tests/ other than the harness (tests/js/harness.mjs),
# which makes accounts and tokens through the site and keeps the few states no face can make. A row written
# beside the system skips its rules (a reserved username, say) and its events, so a test seeded that way can
# pass on a site no person could reach. The tree to look at is the repository, or the folder given as $1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -gt 0 ]; then root=$1; fi
cd "$root"

writes='\binsert[[:space:]]+into\b|\bupdate[[:space:]]+[a-z_."]+[[:space:]]+set\b|\bdelete[[:space:]]+from\b'
files=$(find tests -name node_modules -prune -o -type f \( -name '*.mjs' -o -name '*.js' -o -name '*.ts' \) -print \
  | grep -v '^tests/js/harness\.mjs$' | sort)
found=$(echo "$files" | xargs -r grep -n -i -E "$writes" || true)
if [ -n "$found" ]; then
  echo "JavaScript tests write to the database outside tests/js/harness.mjs; make the state through the site (the harness's" >&2
  echo "accounts, tokens and REST client), or, for a state no face can make, in a harness function that says why:" >&2
  echo "$found" >&2
  exit 1
fi
