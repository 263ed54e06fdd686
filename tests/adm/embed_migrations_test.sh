#!/usr/bin/env bash
# The build refuses a set of migrations that skips a version or lacks a down script, and takes a whole set.
set -euo pipefail
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
embed() { cmake -DMIGRATIONS_DIR="$dir/m" -DOUT="$dir/out.cpp" -P "$script" >"$dir/log" 2>&1; }
layout() {
  rm -rf "$dir/m"; mkdir "$dir/m"
  for f in "$@"; do : >"$dir/m/$f"; done
}
refused() {
  local want=$1; shift
  layout "$@"
  if embed; then echo "accepted: $*"; exit 1; fi
  grep -q "$want" "$dir/log" || { echo "wrong refusal for $*:"; cat "$dir/log"; exit 1; }
}
refused "migration 2 is missing" 0001_a.up.sql 0001_a.down.sql 0003_c.up.sql 0003_c.down.sql
refused "migration 1 is missing" 0002_b.up.sql 0002_b.down.sql
refused "needs an up and a down" 0001_a.up.sql 0001_a.down.sql 0002_b.up.sql
refused "needs an up and a down" 0001_a.up.sql 0001_a.down.sql 0002_b.down.sql
layout 0001_a.up.sql 0001_a.down.sql 0002_b.up.sql 0002_b.down.sql
embed || { cat "$dir/log"; exit 1; }
grep -q '{2, "b", Kind::Down' "$dir/out.cpp"
echo "embedding checks passed"
