#!/usr/bin/env bash
# Names the cases the last ctest run of each build tree given failed, each with the end of its output, so that
# a run whose log keeps only its last lines (a CI report) still says which case of an earlier run failed and how.
# Prints nothing for a tree whose last run failed nothing (test.sh clears the list before each run).
set -euo pipefail
for tree in "$@"; do
  failed="$tree/Testing/Temporary/LastTestsFailed.log"
  log="$tree/Testing/Temporary/LastTest.log"
  [ -s "$failed" ] || continue
  echo "== failed in $(basename "$tree"):"
  # Each line is "<number>:<case>".
  head -n 8 "$failed" | cut -d: -f2- | while read -r name; do
    echo "-- $name, the end of its output:"
    [ -f "$log" ] || continue
    awk -v want="Testing: $name" '
      !on && length($0) >= length(want) && substr($0, length($0) - length(want) + 1) == want { on = 1; next }
      on && /^<end of output>$/ { exit }
      on { print }' "$log" | tail -n 25
  done
  total=$(wc -l < "$failed")
  [ "$total" -le 8 ] || echo "-- and $((total - 8)) more (see $failed)"
done
