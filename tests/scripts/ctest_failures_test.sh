#!/usr/bin/env bash
# scripts/ctest-failures.sh, given a build tree whose last ctest run failed a case that runs many subtests,
# names the failing subtest with its report and the server log after it (not only the counts at the end of the
# output), names a failed gtest assertion with what it expected, and leaves out the cases that passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/voskarn-ctest-failures.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/Testing/Temporary"
printf '%s\n' "12:Browser.FramePages" "40:PushCore.Something" > "$work/Testing/Temporary/LastTestsFailed.log"
{
  echo "11/40 Testing: Passing.Case"
  echo "ok 1 - quiet subtest that passed"
  echo "<end of output>"
  echo "12/40 Testing: Browser.FramePages"
  echo "# Subtest: first"
  echo "ok 1 - first"
  echo "# Subtest: the thread with a file"
  echo "not ok 2 - the thread with a file"
  echo "  ---"
  echo "  error: |-"
  echo "    page.waitForURL: Timeout exceeded."
  echo "  ..."
  echo "# --- voskarn-server log (threads) ---"
  echo "# Listening on 127.0.0.1:1"
  echo "# --- end of log (threads) ---"
  echo "# Subtest: third"
  echo "ok 3 - third"
  for i in $(seq 1 40); do echo "# filler line $i"; done
  echo "# fail 1"
  echo "<end of output>"
  echo "40/40 Testing: PushCore.Something"
  echo "[ RUN      ] PushCore.Something"
  echo "tests/git/push_test.cpp:10: Failure"
  echo "Expected equality of these values:"
  echo "  moved"
  echo "[  FAILED  ] PushCore.Something (5 ms)"
  echo "<end of output>"
} > "$work/Testing/Temporary/LastTest.log"
out=$(bash "$root/scripts/ctest-failures.sh" "$work")
status=0
expect() { grep -qF -- "$1" <<<"$out" || { echo "missing: $1"; status=1; }; }
refuse() { ! grep -qF -- "$1" <<<"$out" || { echo "unexpected: $1"; status=1; }; }
expect "not ok 2 - the thread with a file"
expect "page.waitForURL: Timeout exceeded."
expect "# Listening on 127.0.0.1:1"
expect "tests/git/push_test.cpp:10: Failure"
expect "Expected equality of these values:"
expect "# fail 1"
refuse "ok 3 - third"
refuse "quiet subtest that passed"
[ "$status" -eq 0 ] || printf '%s\n' "$out"
exit "$status"
