#!/usr/bin/env bash
# Names the cases the last ctest run of each build tree given failed, each with what failed inside it and the end
# of its output, so that a run whose log keeps only its last lines (a CI report) still says which case of an
# earlier run failed and how. A case that runs many subtests (the browser and Node suites, the one-process run)
# fails in its middle: the failing subtests' own reports (TAP "not ok" blocks with the server log printed after
# them, gtest "Failure" lines) are printed before the end of the output, which only counts them.
# Prints nothing for a tree whose last run failed nothing (test.sh clears the list before each run).
set -euo pipefail
for tree in "$@"; do
  failed="$tree/Testing/Temporary/LastTestsFailed.log"
  log="$tree/Testing/Temporary/LastTest.log"
  [ -s "$failed" ] || continue
  echo "== failed in $(basename "$tree"):"
  # Each line is "<number>:<case>".
  head -n 8 "$failed" | cut -d: -f2- | while read -r name; do
    [ -f "$log" ] || { echo "-- $name"; continue; }
    output=$(awk -v want="Testing: $name" '
      !on && length($0) >= length(want) && substr($0, length($0) - length(want) + 1) == want { on = 1; next }
      on && /^<end of output>$/ { exit }
      on { print }' "$log")
    inside=$(printf '%s\n' "$output" | awk '
      # A TAP failure: the "not ok" line, its indented report, then any "# " lines that follow it (the harness
      # prints the server log there), up to the next subtest.
      /^ *not ok / { on = 1; taken = 0 }
      on && /^ *(ok |# Subtest:)/ { on = 0 }
      on && taken < 80 { print; taken++ }
      # A gtest failure: the line that names it and the few that say what was expected.
      /: Failure$/ { gt = 8 }
      gt > 0 { print; gt-- }
      /^\[  FAILED  \] / { print }' | head -n 200)
    if [ -n "$inside" ]; then
      echo "-- $name, what failed inside it:"
      printf '%s\n' "$inside"
    fi
    echo "-- $name, the end of its output:"
    printf '%s\n' "$output" | tail -n 25
  done
  total=$(wc -l < "$failed")
  [ "$total" -le 8 ] || echo "-- and $((total - 8)) more (see $failed)"
done
